#include "TSuperTcpCommand.h"

#include "TMessagePool.h"

namespace {

std::size_t FrameSizeAt(const std::vector<std::uint8_t>& buffer, std::size_t offset) {
  return TMessageObject::kLengthFieldSize +
         static_cast<std::size_t>(TMessageObject::ReadFrameLength(&buffer[offset]));
}

constexpr std::size_t kTakenAtOnce = 16;

template <class T>
void RoomForOneMore(std::vector<T>& values) {
  if (values.size() == values.capacity())
    values.reserve(values.size() * 2 + 16);
}

}  // namespace

TSuperTcpCommand::TAppended TSuperTcpCommand::Append(const std::uint8_t* bytes, std::size_t count,
                                                     std::int32_t maxFrameLength) {
  TAppended result;
  // Dropping the cut prefix copies what follows it, so it waits until the prefix is most of
  // the buffer: a cutter that lags behind does not make every receive copy the backlog.
  if (FrameStart != 0 && FrameStart * 2 >= Buffer.size()) {
    Buffer.erase(Buffer.begin(), Buffer.begin() + static_cast<std::ptrdiff_t>(FrameStart));
    UncheckedHeader -= FrameStart;
    CompleteEnd -= FrameStart;
    FrameStart = 0;
  }
  Buffer.insert(Buffer.end(), bytes, bytes + count);
  // Each length is checked the moment its 4 bytes are in, before any frame behind it can be
  // cut: a bad one is never used to size a cut, and Buffer never waits for a frame that is
  // too large to be accepted.
  while (UncheckedHeader + TMessageObject::kLengthFieldSize <= Buffer.size()) {
    const std::int32_t frameLength = TMessageObject::ReadFrameLength(&Buffer[UncheckedHeader]);
    if (frameLength < TMessageObject::kMinFrameLength || frameLength > maxFrameLength) {
      result.Ok = false;
      return result;
    }
    UncheckedHeader += TMessageObject::kLengthFieldSize + static_cast<std::size_t>(frameLength);
  }
  while (CompleteEnd < UncheckedHeader &&
         CompleteEnd + TMessageObject::kLengthFieldSize <= Buffer.size()) {
    const std::size_t frameSize = FrameSizeAt(Buffer, CompleteEnd);
    if (Buffer.size() - CompleteEnd < frameSize)
      break;
    CompleteEnd += frameSize;
    ++result.CompletedFrames;
    result.CompletedBytes += frameSize;
  }
  return result;
}

std::size_t TSuperTcpCommand::CutInto(const TOrigin& origin, TMessageObject& message) {
  const std::size_t frameSize = FrameSizeAt(Buffer, FrameStart);
  message.Sender = origin.Sender;
  message.SenderCode = origin.LoginCode;
  // A field a malformed frame does not reach keeps its value, so it must not be what a pooled
  // message held before: that came from whichever connection last used it.
  message.MsgType = 0;
  message.ResultCode = 0;
  message.SendTime = 0;
  message.ExtraBlock.fill(0);
  message.FromCode.clear();
  message.ToCode.clear();
  message.Content.clear();
  message.FrameBuffer.clear();
  try {
    message.LoadFromBuffer(&Buffer[FrameStart], frameSize);
  } catch (...) {
    // Out of memory while filling it: the frame is still consumed and the message, as far
    // as it got, still goes to the handlers.
  }
  FrameStart += frameSize;
  if (FrameStart == Buffer.size()) {
    UncheckedHeader -= FrameStart;
    FrameStart = 0;
    CompleteEnd = 0;
    Buffer.clear();
    if (Buffer.capacity() > kKeptCapacity)
      std::vector<std::uint8_t>().swap(Buffer);
  }
  return frameSize;
}

std::unique_ptr<TMessageObject> TSuperTcpCommand::ExtractMessage(const TOrigin& origin) {
  if (FrameStart >= CompleteEnd)
    return nullptr;
  auto message = std::make_unique<TMessageObject>();
  CutInto(origin, *message);
  return message;
}

std::size_t TSuperTcpCommand::ExtractMessages(const TOrigin& origin, TMessagePool& pool,
                                              std::vector<std::unique_ptr<TMessageObject>>& out,
                                              std::size_t maxFrames, bool& more,
                                              std::vector<std::uint32_t>* sizes) {
  more = false;
  if (FrameStart >= CompleteEnd)
    return 0;
  // Kept messages are taken from the pool a few at a time, and those not used go back: one
  // hold of its lock per few frames instead of one per frame.
  thread_local std::vector<std::unique_ptr<TMessageObject>> spare;
  struct TGiveBack {
    TMessagePool& Pool;
    ~TGiveBack() {
      if (!spare.empty())
        Pool.Give(spare);
    }
  } giveBack{pool};
  std::size_t cut = 0;
  for (std::size_t frames = 0; FrameStart < CompleteEnd; ++frames) {
    if (frames == maxFrames) {
      more = true;
      break;
    }
    if (spare.empty()) {
      // As many as there are frames to cut, up to a few: taking more would mean a second
      // hold of the lock to give them back.
      std::size_t wanted = 0;
      for (std::size_t at = FrameStart;
           at < CompleteEnd && wanted < kTakenAtOnce && wanted < maxFrames - frames;
           at += FrameSizeAt(Buffer, at))
        ++wanted;
      pool.TakeSome(wanted, spare);
    }
    std::unique_ptr<TMessageObject> message;
    if (spare.empty()) {
      message = std::make_unique<TMessageObject>();
    } else {
      message = std::move(spare.back());
      spare.pop_back();
    }
    // Room first: running out of memory then leaves the frame uncut, not lost.
    RoomForOneMore(out);
    if (sizes != nullptr)
      RoomForOneMore(*sizes);
    const std::size_t size = CutInto(origin, *message);
    cut += size;
    out.push_back(std::move(message));
    if (sizes != nullptr)
      sizes->push_back(static_cast<std::uint32_t>(size));
  }
  return cut;
}
