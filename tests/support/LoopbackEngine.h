#pragma once

#include <cstdint>

#include "TEngineOptions.h"

// An engine on 127.0.0.1, on a port the system chooses, with room for capacity connections.
inline TEngineOptions LoopbackEngine(std::int32_t capacity, std::int32_t port = 0) {
  TEngineOptions options;
  options.BindAddress = "127.0.0.1";
  options.Port = port;
  options.Capacity = capacity;
  return options;
}
