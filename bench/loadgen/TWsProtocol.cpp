/*
 * Encodes the generator's register, login and chat requests as JSON text messages in client
 * WebSocket frames, and turns the server's frames back into load events. Open appends the HTTP
 * upgrade once per connection; Send and the Append methods then add frames straight after it.
 * Consume first waits for the 101 response head, then walks whole frames from client.In at InStart
 * and passes text frames to HandleMessage. Json_ and Frame_ are scratch buffers shared by all
 * clients, so each message is built and appended before the next one starts.
 */
#include "TWsProtocol.h"

#include <cstring>

#include "TJsonValue.h"
#include "TLoadClient.h"
#include "TLoadEvents.h"

namespace {

// Type values (kLogin to kRegister) are compared with a message's "type" and result values
// (kAccepted, kExists) with its "result". The two sets are never mixed, so kChat and kAccepted
// both being 2 is no clash.
constexpr int kLogin = 0;
constexpr int kChat = 2;
constexpr int kPresence = 4;
constexpr int kRegister = 7;
constexpr int kAccepted = 2;
constexpr int kExists = 0;

// Returns -1 when the member is missing or not a number. -1 equals none of the constants above, so
// such a message falls to the default case. The cast drops any fraction: 2.7 reads as 2.
int IntOf(const TJsonValue& value, std::string_view name) {
  const TJsonValue* member = value.Member(name);
  return member != nullptr && member->Number() != nullptr ? static_cast<int>(*member->Number())
                                                          : -1;
}

// The view points into value's storage, so it is valid only while that TJsonValue lives, here the
// local message of HandleMessage.
std::string_view TextOf(const TJsonValue& value, std::string_view name) {
  const TJsonValue* member = value.Member(name);
  return member != nullptr && member->String() != nullptr ? std::string_view(*member->String())
                                                          : std::string_view();
}

}  // namespace

// Worked sizes: a 10-byte json gives 0x81, 0x8A, four zero mask bytes and the payload, 16 bytes in
// all. A 300-byte json gives 0x81, 0xFE, 0x01, 0x2C, the mask and the payload. Lengths above
// 0xFFFF take the 8-byte form.
void TWsProtocol::AppendText(std::string& out, std::string_view json) {
  out.push_back(static_cast<char>(0x81));
  const std::uint64_t length = json.size();
  if (length < 126) {
    out.push_back(static_cast<char>(0x80 | length));
  } else if (length <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  out.append(4, '\0');  // the mask: XOR with zero leaves the payload as it is
  out.append(json);
}

std::size_t TWsProtocol::CountOnlineCodes(std::string_view json) {
  std::size_t count = 0;
  // The escapes are the four characters backslash r backslash n. Stepping at by 4 keeps matches
  // from overlapping, and text without them yields 0.
  for (std::size_t at = 0; (at = json.find("\\r\\n", at)) != std::string_view::npos; at += 4)
    ++count;
  return count;
}

// Sessions_[&client] creates a default, not-started session on first use. A connection counts as
// new when either its fd or its connect attempt differs, so a reconnect that reuses the same fd
// still gets a fresh upgrade.
void TWsProtocol::Open(TLoadClient& client) {
  TSession& session = Sessions_[&client];
  if (session.Started && session.Fd == client.Fd && session.Attempt == client.ConnectAttempts)
    return;
  session.Started = true;
  session.Fd = client.Fd;
  session.Attempt = client.ConnectAttempts;
  session.AwaitingHead = true;
  client.Out.Append(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
}

void TWsProtocol::Send(TLoadClient& client, std::string_view json) {
  Open(client);
  // AppendText appends, so the reused buffer must be emptied first.
  Frame_.clear();
  AppendText(Frame_, json);
  client.Out.Append(Frame_);
}

void TWsProtocol::AppendRegister(TLoadClient& client, std::string_view code) {
  Json_ = "{\"type\":7,\"from\":";
  TJsonValue::WriteString(code, Json_);
  // The register fields are each prefixed with byte 0x01, and the code serves as user code,
  // password and name.
  std::string fields = "\x01UserCode=" + std::string(code) + "\x01UserPass=" + std::string(code) +
                       "\x01UserName=" + std::string(code) + "\x01UserFace=1\x01GroupCode=1";
  Json_ += ",\"content\":";
  TJsonValue::WriteString(fields, Json_);
  Json_ += '}';
  Send(client, Json_);
}

void TWsProtocol::AppendLogin(TLoadClient& client) {
  Json_ = "{\"type\":0,\"from\":";
  TJsonValue::WriteString(client.Code, Json_);
  Json_ += ",\"to\":";
  TJsonValue::WriteString(client.Code, Json_);
  Json_ += '}';
  Send(client, Json_);
}

void TWsProtocol::AppendChat(TLoadClient& client, std::string_view toCode,
                             std::string_view content) {
  Json_ = "{\"type\":2,\"to\":";
  TJsonValue::WriteString(toCode, Json_);
  Json_ += ",\"content\":";
  TJsonValue::WriteString(content, Json_);
  Json_ += '}';
  Send(client, Json_);
}

bool TWsProtocol::HandleMessage(TLoadClient& client, std::string_view json, TLoadEvents& events) {
  // Presence notices are the bulk of what arrives: counted on the text itself.
  if (json.starts_with("{\"type\":4,")) {
    client.OnlineCount = CountOnlineCodes(json);
    events.OnPresence(client, json.size());
    return true;
  }
  TJsonValue message;
  // Unparseable or non-object text returns false, and Consume then ends the connection.
  if (!TJsonValue::Parse(json, message) || message.Object() == nullptr)
    return false;
  switch (IntOf(message, "type")) {
    case kRegister:
      // An account that already exists counts as registered too, so a run against accounts made
      // earlier still goes on to log in.
      events.OnRegistered(
          client, IntOf(message, "result") == kAccepted || IntOf(message, "result") == kExists);
      break;
    case kLogin:
      if (IntOf(message, "result") == kAccepted) {
        // An accepted login reply is counted like a presence notice and reported as one after the
        // login event.
        client.OnlineCount = CountOnlineCodes(json);
        events.OnLoggedIn(client, true);
        events.OnPresence(client, json.size());
      } else {
        events.OnLoggedIn(client, false);
      }
      break;
    case kChat:
      events.OnChat(client, TextOf(message, "from"), TextOf(message, "content"));
      break;
    case kPresence:
    default:
      break;  // replies the generator never asks for, and error objects
  }
  return true;
}

bool TWsProtocol::Consume(TLoadClient& client, TLoadEvents& events) {
  const auto found = Sessions_.find(&client);
  if (found == Sessions_.end())
    return false;  // bytes before anything was sent
  TSession& session = found->second;
  std::string_view data = std::string_view(client.In).substr(client.InStart);
  std::size_t taken = 0;
  // This runs only once per connection: AwaitingHead is cleared below and set again only by Open.
  if (session.AwaitingHead) {
    const std::size_t end = data.find("\r\n\r\n");
    // While the head is incomplete, waiting goes on only below 8192 bytes. Beyond that, false ends
    // the connection.
    if (end == std::string_view::npos)
      return data.size() < 8192;
    if (!data.starts_with("HTTP/1.1 101"))
      return false;
    session.AwaitingHead = false;
    taken = end + 4;
  }
  bool ok = true;
  // Two bytes are the smallest frame header. A partial frame breaks out with its bytes left in
  // client.In, because InStart moves only by taken.
  while (data.size() - taken >= 2) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data() + taken);
    const std::size_t left = data.size() - taken;
    // The low seven bits hold the length, and 126 or 127 mean a 16-bit or 64-bit length follows.
    // For example, 0x81 0x7E 0x01 0x2C gives length 300 and header 4.
    std::uint64_t length = bytes[1] & 0x7F;
    std::size_t header = 2;
    if (length == 126) {
      if (left < 4)
        break;
      length = (std::uint64_t{bytes[2]} << 8) | bytes[3];
      header = 4;
    } else if (length == 127) {
      if (left < 10)
        break;
      length = 0;
      for (std::size_t i = 2; i < 10; ++i)
        length = (length << 8) | bytes[i];
      header = 10;
    }
    // This is checked before waiting for the payload, so a huge declared length ends the
    // connection at once instead of piling up in client.In.
    if (length > kMaxMessage) {
      ok = false;
      break;
    }
    // left is at least header here (2 from the loop test, 4 or 10 from the checks above), so the
    // subtraction cannot wrap.
    if (left - header < length)
      break;
    const std::string_view payload = data.substr(taken + header, static_cast<std::size_t>(length));
    taken += header + static_cast<std::size_t>(length);
    const std::uint8_t opcode = bytes[0] & 0x0F;
    // Opcode 8 (close) or a text frame HandleMessage rejects ends the connection. Other opcodes
    // are skipped with their payload.
    if (opcode == 8 || (opcode == 1 && !HandleMessage(client, payload, events))) {
      ok = false;
      break;
    }
  }
  // Frames handled before a failure stay consumed.
  client.InStart += taken;
  return ok;
}
