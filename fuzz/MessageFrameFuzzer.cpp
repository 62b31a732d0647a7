// TMessageObject::LoadFromBuffer (and Parse) over any bytes, as a frame cut from the wire or read
// from an offline file: never reads past the buffer, and whatever fields come out serialise into
// a frame that parses back to the same fields.

#include <cstring>

#include "FuzzSeeds.h"
#include "MessageTypes.h"
#include "TMessageObject.h"

namespace {

bool SameWireFields(const TMessageObject& a, const TMessageObject& b) {
  return a.MsgType == b.MsgType && a.FromCode == b.FromCode && a.ToCode == b.ToCode &&
         a.Content == b.Content && a.ResultCode == b.ResultCode &&
         std::memcmp(&a.SendTime, &b.SendTime, sizeof a.SendTime) == 0 &&
         a.ExtraBlock == b.ExtraBlock;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TMessageObject message;
  message.LoadFromBuffer(data, size);
  // A string never takes more bytes than the buffer holds.
  FUZZ_CHECK(message.FromCode.size() + message.ToCode.size() + message.Content.size() <= size);

  message.Serialize();
  const std::size_t strings =
      message.FromCode.size() + message.ToCode.size() + message.Content.size();
  FUZZ_CHECK(message.FrameSize() ==
             TMessageObject::kLengthFieldSize + TMessageObject::kMinFrameLength + strings);
  FUZZ_CHECK(TMessageObject::ReadFrameLength(message.FrameData()) ==
             static_cast<std::int32_t>(TMessageObject::kMinFrameLength + strings));
  TMessageObject again;
  again.LoadFromBuffer(message.FrameData(), message.FrameSize());
  FUZZ_CHECK(SameWireFields(message, again));
  return 0;
}

std::vector<std::string> FuzzSeeds() {
  std::vector<std::string> seeds;
  auto add = [&](std::uint8_t type, const std::string& from, const std::string& to,
                 const std::string& content) {
    TMessageObject message;
    message.MsgType = type;
    message.FromCode = from;
    message.ToCode = to;
    message.Content = content;
    message.SendTime = 45000.5;
    message.ExtraBlock[0] = 12;
    message.Serialize();
    seeds.push_back(AsSeed(message.FrameData(), message.FrameSize()));
  };
  add(mtLogin, "10001", "secret", "");
  add(mtChat, "10001", "10002", "\xC4\xE3\xBA\xC3");  // GBK text
  add(mtPresence, "*", "", "10001\r\n10002\r\n");
  add(mtRegister, "10003", "", "\x01UserCode=10003\x01UserPass=pw");
  add(mtChangePassword, "10001", "secret", "new secret");
  add(mtUpdateProfile, "10001", "", "\x01UserName=N\x01UserFace=1.bmp");
  add(mtLogin, "10001", "secret", "\x01ReplayAck=1");
  add(mtReplayAck, "*", "", "12");
  add(mtChatNotKept, "10001", "10002", "not kept");
  add(mtHeartbeat, "", "", "");
  // A frame cut short, and one whose block claims more than 32 bytes.
  seeds.push_back(seeds[1].substr(0, 20));
  std::string longBlock = seeds[0];
  const std::int32_t forty = 40;
  std::memcpy(longBlock.data() + longBlock.size() - 36, &forty, 4);
  longBlock.append(8, '\x55');
  seeds.push_back(longBlock);
  return seeds;
}
