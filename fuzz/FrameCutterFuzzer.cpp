// The engine's frame cutter (TSuperTcpCommand) over any received bytes, split into reads of
// any size: it cuts only frames whose FrameLength is within the cap, each whole and in order,
// and a stream cut whole and in pieces gives the same frames. The first byte of an input sets
// the read size; the rest is the stream.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSeeds.h"
#include "MessageTypes.h"
#include "TMessagePool.h"
#include "TSuperTcpCommand.h"

namespace {

// Small, so frames over the cap are within the fuzzer's reach.
constexpr std::int32_t kMaxFrameLength = 4096;

struct TCut {
  bool Ok = true;
  std::vector<std::string> Frames;  // each cut message serialised again
};

TCut Cut(const std::uint8_t* data, std::size_t size, std::size_t step) {
  TSuperTcpCommand cutter;
  TMessagePool pool;
  TCut cut;
  std::vector<std::unique_ptr<TMessageObject>> messages;
  for (std::size_t at = 0; at < size && cut.Ok; at += step) {
    cut.Ok = cutter.Append(data + at, std::min(step, size - at), kMaxFrameLength).Ok;
    bool more = true;
    while (more) {
      cutter.ExtractMessages({}, pool, messages, 3, more);
      for (auto& message : messages) {
        message->Serialize();
        cut.Frames.push_back(AsSeed(message->FrameData(), message->FrameSize()));
      }
      pool.Give(messages);
    }
  }
  return cut;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::size_t step = data[0] + 1u;
  const TCut whole = Cut(data + 1, size - 1, size);
  const TCut pieces = Cut(data + 1, size - 1, step);
  // A bad length ends the stream however it came in. The frames completed by the read that
  // brought it are not cut (the connection is closed at once), so split into more reads a
  // stream may give more frames before the end, never other ones.
  FUZZ_CHECK(whole.Ok == pieces.Ok);
  FUZZ_CHECK(whole.Frames.size() <= pieces.Frames.size());
  FUZZ_CHECK(std::equal(whole.Frames.begin(), whole.Frames.end(), pieces.Frames.begin()));
  FUZZ_CHECK(!whole.Ok || whole.Frames == pieces.Frames);
  for (const std::string& frame : whole.Frames) {
    const std::int32_t length =
        TMessageObject::ReadFrameLength(reinterpret_cast<const std::uint8_t*>(frame.data()));
    FUZZ_CHECK(length >= TMessageObject::kMinFrameLength && length <= kMaxFrameLength);
  }
  return 0;
}

std::vector<std::string> FuzzSeeds() {
  std::string stream;
  for (const auto& [type, content] :
       std::vector<std::pair<std::uint8_t, std::string>>{{mtLogin, ""},
                                                         {mtChat, "hello"},
                                                         {mtChat, std::string(3000, 'x')},
                                                         {mtUserInfo, "1\n2"}}) {
    TMessageObject message;
    message.MsgType = type;
    message.FromCode = "10001";
    message.ToCode = "10002";
    message.Content = content;
    message.Serialize();
    stream += AsSeed(message.FrameData(), message.FrameSize());
  }
  return {std::string(1, '\x00') + stream, std::string(1, '\x07') + stream,
          std::string(1, '\xFF') + stream, std::string(1, '\x02') + stream.substr(0, 40)};
}
