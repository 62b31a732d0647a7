#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// One WebSocket frame as a client sends it: masked unless told otherwise, with fin and the
// reserved bits as given, and the shortest length form.
inline std::string WebSocketClientFrame(std::uint8_t opcode, std::string_view payload,
                                        bool fin = true, bool masked = true,
                                        std::uint8_t reserved = 0) {
  std::string frame;
  frame.push_back(static_cast<char>((fin ? 0x80 : 0) | ((reserved & 7) << 4) | (opcode & 0xF)));
  const std::uint8_t maskBit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(maskBit | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    frame.push_back(static_cast<char>(maskBit | 126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    frame.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      frame.push_back(static_cast<char>((std::uint64_t{payload.size()} >> shift) & 0xFF));
  }
  if (!masked)
    return frame.append(payload);
  const char mask[4] = {'\x12', '\x34', '\x56', '\x78'};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return frame;
}
