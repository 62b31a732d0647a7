#include "TSuperTcpCommand.h"

#include <mutex>

#include "TSuperTcpPeer.h"

namespace {

// Clears Busy on every way out of ExtractMessage, so a failed cut never leaves the peer
// looking busy to the task threads for ever.
class TBusyScope {
 public:
  explicit TBusyScope(std::atomic<bool>& busy) : Busy(busy) { Busy.store(true); }
  ~TBusyScope() { Busy.store(false); }
  TBusyScope(const TBusyScope&) = delete;
  TBusyScope& operator=(const TBusyScope&) = delete;

 private:
  std::atomic<bool>& Busy;
};

}  // namespace

TSuperTcpCommand::TSuperTcpCommand(TSuperTcpPeer& peer) : Peer(peer) {}

bool TSuperTcpCommand::Append(const std::uint8_t* bytes, std::size_t count,
                              std::int32_t maxFrameLength) {
  std::lock_guard<std::mutex> lock(Peer.Lock);
  if (FrameStart != 0) {
    Buffer.erase(Buffer.begin(), Buffer.begin() + static_cast<std::ptrdiff_t>(FrameStart));
    UncheckedHeader -= FrameStart;
    FrameStart = 0;
  }
  Buffer.insert(Buffer.end(), bytes, bytes + count);
  // Each length is checked the moment its 4 bytes are in, before any frame behind it can be
  // cut: a bad one is never used to size a cut, and Buffer never waits for a frame that is
  // too large to be accepted.
  while (UncheckedHeader + TMessageObject::kLengthFieldSize <= Buffer.size()) {
    const std::int32_t frameLength = TMessageObject::ReadFrameLength(&Buffer[UncheckedHeader]);
    if (frameLength < TMessageObject::kMinFrameLength || frameLength > maxFrameLength) {
      return false;
    }
    UncheckedHeader += TMessageObject::kLengthFieldSize + static_cast<std::size_t>(frameLength);
  }
  return true;
}

std::unique_ptr<TMessageObject> TSuperTcpCommand::ExtractMessage() {
  std::lock_guard<std::mutex> lock(Peer.Lock);
  if (BufferedSize() < TMessageObject::kLengthFieldSize)
    return nullptr;
  TBusyScope busy(Busy);
  if (UncheckedHeader <= FrameStart)
    return nullptr;  // rejected length: the loop ends us
  const std::int32_t frameLength = TMessageObject::ReadFrameLength(&Buffer[FrameStart]);
  const std::size_t frameSize =
      TMessageObject::kLengthFieldSize + static_cast<std::size_t>(frameLength);
  if (BufferedSize() < frameSize)
    return nullptr;

  auto message = std::make_unique<TMessageObject>();
  message->PeerSlot = Peer.Slot;
  message->SessionId = Peer.SessionId;
  try {
    message->LoadFromBuffer(&Buffer[FrameStart], frameSize);
  } catch (...) {
    // Out of memory while filling it: the frame is still consumed and the message, as far
    // as it got, still goes to the handlers.
  }

  FrameStart += frameSize;
  if (FrameStart == Buffer.size()) {
    UncheckedHeader -= FrameStart;
    FrameStart = 0;
    Buffer.clear();
    if (Buffer.capacity() > kKeptCapacity)
      std::vector<std::uint8_t>().swap(Buffer);
  }
  return message;
}
