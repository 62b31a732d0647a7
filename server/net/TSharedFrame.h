#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// One serialised frame that many connections send as it is (the presence notice), queued
// by reference rather than copied into each connection's output.
using TSharedFrame = std::shared_ptr<const std::vector<std::uint8_t>>;
