/*
 * Collects received bytes in Buffer and cuts length-prefixed frames from its front. Next reads the
 * length field at Consumed and checks it against the bounds. It returns a parsed frame only once
 * all of it has arrived, then advances Consumed. Append drops the consumed bytes before adding new
 * ones, so Next never moves memory. After a bad length sets Broken, Append and Next do nothing
 * until Reset.
 */
#include "TqelFrameCutter.h"

void TqelFrameCutter::Append(const std::uint8_t* bytes, std::size_t count) {
  if (Broken || count == 0)
    return;
  if (Consumed != 0) {
    Buffer.erase(Buffer.begin(), Buffer.begin() + static_cast<std::ptrdiff_t>(Consumed));
    Consumed = 0;
  }
  Buffer.insert(Buffer.end(), bytes, bytes + count);
}

std::unique_ptr<TMessageObject> TqelFrameCutter::Next() {
  const std::size_t available = Buffer.size() - Consumed;
  if (Broken || available < TMessageObject::kLengthFieldSize)
    return nullptr;
  const std::int32_t length = TMessageObject::ReadFrameLength(Buffer.data() + Consumed);
  if (length < TMessageObject::kMinFrameLength || length > kMaxFrameLength) {
    Broken = true;
    Buffer.clear();
    Consumed = 0;
    return nullptr;
  }
  const std::size_t frameSize = TMessageObject::kLengthFieldSize + static_cast<std::size_t>(length);
  if (available < frameSize)
    return nullptr;
  auto message = std::make_unique<TMessageObject>();
  message->LoadFromBuffer(Buffer.data() + Consumed, frameSize);
  Consumed += frameSize;
  return message;
}

void TqelFrameCutter::Reset() {
  Buffer.clear();
  Consumed = 0;
  Broken = false;
}
