/*
 * Builds and parses the generator's native binary frames. The Append methods fill the reused
 * Outgoing_ message, serialize it and copy the frame into the client's Out. Consume cuts complete
 * length-prefixed frames from In, starting at InStart. It reads presence frames in place and all
 * other frames through Received_, then turns them into TLoadEvents calls.
 */
#include "TQelProtocol.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "MessageTypes.h"
#include "TLoadClient.h"
#include "TLoadEvents.h"

namespace {

// ResultCode values of a reply; a register reply with either value counts as success, so accounts
// that already exist pass.
constexpr std::uint8_t kResultAccepted = 2;
constexpr std::uint8_t kResultExists = 0;

std::size_t CountOnlineCodes(std::string_view onlineText) {
  // Each code is followed by CR LF, the last one too.
  std::size_t count = 0;
  const char* const begin = onlineText.data();
  const char* const end = begin + onlineText.size();
  // Counts each LF that follows a CR, so "100000\r\n100001\r\n" gives 2 and a tail without an LF
  // is not counted. The lf > begin check keeps lf[-1] inside the text.
  for (const char* at = begin; at < end;) {
    const auto* lf = static_cast<const char*>(std::memchr(at, '\n', end - at));
    if (lf == nullptr)
      break;
    if (lf > begin && lf[-1] == '\r')
      ++count;
    at = lf + 1;
  }
  return count;
}

// The Content bytes of one whole frame, read in place. Presence lists of thousands of codes
// arrive many times a second; copying each into a message would cost the generator more
// than the server spends sending it.
std::string_view ContentInPlace(const std::uint8_t* frame, std::size_t size) {
  // Skips the length field and the type byte, then walks three length-prefixed fields and returns
  // the third. A zero or negative length counts as empty, and a length past the frame's end is cut
  // to what remains.
  std::size_t pos = TMessageObject::kLengthFieldSize + 1;  // FrameLength, MsgType
  for (int field = 0; field < 3; ++field) {
    if (size - pos < 4)
      return {};
    const std::int32_t length = TMessageObject::ReadFrameLength(frame + pos);
    pos += 4;
    const std::size_t count =
        length <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(length), size - pos);
    if (field == 2)
      return {reinterpret_cast<const char*>(frame + pos), count};
    pos += count;
  }
  return {};
}

}  // namespace

void TQelProtocol::Append(TLoadClient& client) {
  Outgoing_.Serialize();
  client.Out.Append(Outgoing_.FrameData(), Outgoing_.FrameSize());
}

void TQelProtocol::AppendRegister(TLoadClient& client, std::string_view code) {
  Outgoing_.MsgType = mtRegister;
  Outgoing_.FromCode = code;
  Outgoing_.ToCode.clear();
  Outgoing_.ResultCode = 0;
  std::string& fields = Outgoing_.Content;
  fields.clear();
  const auto field = [&fields](std::string_view name, std::string_view value) {
    fields += kFieldSeparator;
    fields += name;
    fields += '=';
    fields += value;
  };
  field("UserCode", code);
  field("UserPass", code);
  field("UserName", code);
  field("UserFace", "1");
  field("GroupCode", "1");
  Append(client);
}

void TQelProtocol::AppendLogin(TLoadClient& client) {
  Outgoing_.MsgType = mtLogin;
  Outgoing_.FromCode = client.Code;
  Outgoing_.ToCode = client.Code;
  Outgoing_.Content.clear();
  Outgoing_.ResultCode = 0;
  Append(client);
}

void TQelProtocol::AppendChat(TLoadClient& client, std::string_view toCode,
                              std::string_view content) {
  Outgoing_.MsgType = mtChat;
  Outgoing_.FromCode = client.Code;
  Outgoing_.ToCode = toCode;
  Outgoing_.Content = content;
  Outgoing_.ResultCode = 0;
  Append(client);
}

bool TQelProtocol::Consume(TLoadClient& client, TLoadEvents& events) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(client.In.data());
  std::size_t pos = client.InStart;
  const std::size_t size = client.In.size();
  bool ok = true;
  while (size - pos >= TMessageObject::kLengthFieldSize) {
    const std::int32_t length = TMessageObject::ReadFrameLength(data + pos);
    // A length outside the accepted range stops parsing with false and leaves InStart at that
    // frame. An incomplete frame stops parsing without error until more bytes arrive.
    if (length < TMessageObject::kMinFrameLength || length > kMaxFrameLength) {
      ok = false;
      break;
    }
    const std::size_t frameSize =
        TMessageObject::kLengthFieldSize + static_cast<std::size_t>(length);
    if (size - pos < frameSize)
      break;
    // Presence frames bypass LoadFromBuffer; only the code count and the frame size are reported.
    if (data[pos + TMessageObject::kLengthFieldSize] == mtPresence) {
      client.OnlineCount = CountOnlineCodes(ContentInPlace(data + pos, frameSize));
      pos += frameSize;
      events.OnPresence(client, frameSize);
      continue;
    }
    Received_.LoadFromBuffer(data + pos, frameSize);
    pos += frameSize;
    switch (Received_.MsgType) {
      case mtRegister:
        events.OnRegistered(client, Received_.ResultCode == kResultAccepted ||
                                        Received_.ResultCode == kResultExists);
        break;
      case mtLogin:
        // An accepted login carries the online list in its Content, so it also counts as a first
        // presence; OnPresence is called after OnLoggedIn.
        if (Received_.ResultCode == kResultAccepted) {
          client.OnlineCount = CountOnlineCodes(Received_.Content);
          events.OnLoggedIn(client, true);
          events.OnPresence(client, Received_.Content.size());
        } else {
          events.OnLoggedIn(client, false);
        }
        break;
      case mtChat:
        events.OnChat(client, Received_.FromCode, Received_.Content);
        break;
      default:
        break;  // replies the generator never asks for
    }
  }
  // Consumed bytes stay in In; only InStart moves past them.
  client.InStart = pos;
  return ok;
}
