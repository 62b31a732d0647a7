#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "TMessageObject.h"

// Cuts the byte stream from the server into messages. No sockets: bytes in, messages out.
// A FrameLength below 58 or above kMaxFrameLength breaks the stream for good (the connection
// has to be closed); nothing after it is cut. One thread at a time.
class TqelFrameCutter {
 public:
  static constexpr std::int32_t kMaxFrameLength = TMessageObject::kMaxFrameLength;

  void Append(const std::uint8_t* bytes, std::size_t count);
  // The next whole frame, parsed; null when none is complete or the stream is broken.
  std::unique_ptr<TMessageObject> Next();
  bool IsBroken() const { return Broken; }
  // Forgets everything: a new connection.
  void Reset();

 private:
  std::vector<std::uint8_t> Buffer;
  // Bytes of Buffer already cut; dropped on the next Append.
  std::size_t Consumed = 0;
  bool Broken = false;
};
