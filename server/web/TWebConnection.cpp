/*
 * Carries one web client from its HTTP request into a WebSocket session. FromClient gathers bytes
 * in Head until a whole head is there. TakeRequest then either answers with a file or an error and
 * moves to Finished, or completes the upgrade and moves to Open. From then on bytes go to Framer,
 * and TakeFrames turns messages into engine frames through TWebFrameCodec. FromEngine works the
 * other way: it cuts Wire into length-prefixed engine frames and sends each one as a JSON text
 * message. State decides which path runs; once Finished, all input is ignored.
 */
#include "TWebConnection.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "TMessageObject.h"
#include "TStaticFiles.h"
#include "TWebFrameCodec.h"

namespace {

constexpr std::string_view kWebSocketPath = "/ws";
// The fixed value the WebSocket handshake appends to the client's key before hashing.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// See FromClient.
constexpr std::size_t kMaxOwnAnswers = 256 * 1024;
// These two values are compared in FromEngine to find the first accepted login.
constexpr std::uint8_t kLogin = 0;
constexpr std::uint8_t kAccepted = 2;

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "host:port" of an authority, with the port the scheme implies when it names none.
std::string WithPort(std::string_view authority, std::string_view defaultPort) {
  // The port colon must come after any ']', so an IPv6 literal's own colons are not taken as a
  // port. Example: "[::1]" becomes "[::1]:80", while "Example.org:8080" stays as it is, in lower
  // case.
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket))
    return Lower(authority);
  return Lower(authority) + ":" + std::string(defaultPort);
}

}  // namespace

TWebConnection::TWebConnection(const TSettings& settings)
    : Settings(settings), Framer(settings.MaxMessageBeforeLogin) {}

// Hashes key plus the fixed value with SHA-1 and encodes the 20-byte digest in Base64: 28
// characters, plus the NUL that EVP_EncodeBlock writes.
std::string TWebConnection::AcceptKey(std::string_view key) {
  std::string text(key);
  text += kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

void TWebConnection::FromClient(std::string_view bytes, std::size_t unsent, std::string& toEngine,
                                std::string& toClient) {
  switch (State) {
    case TPhase::Finished:
      return;
    case TPhase::Request: {
      // Only as much as the cap allows is kept: a longer head is refused, whatever follows.
      const std::size_t room = Settings.MaxHeadBytes + 1 - Head.size();
      Head.append(bytes.substr(0, room));
      if (THttpRequestHead::EndOf(Head) == 0 && Head.size() <= Settings.MaxHeadBytes)
        return;
      // Bytes past room are added back only when the head has already ended within the bytes kept.
      if (bytes.size() > room && THttpRequestHead::EndOf(Head) != 0) {
        // Frames the client sent right behind its upgrade: kept for the framer below.
        Head.append(bytes.substr(room));
      }
      TakeRequest(unsent, toEngine, toClient);
      return;
    }
    case TPhase::Open:
      Framer.Take(bytes);
      TakeFrames(unsent, toEngine, toClient);
      return;
  }
}

// Every answer closes the connection. Swapping with an empty string frees the memory of Head.
void TWebConnection::Answer(int status, std::string_view reason, std::string_view type,
                            std::string_view body, std::string& toClient) {
  toClient += "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  toClient += "Content-Type: " + std::string(type) + "\r\n";
  toClient += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  toClient += "Cache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\n";
  toClient += "Connection: close\r\n\r\n";
  toClient.append(body);
  State = TPhase::Finished;
  std::string().swap(Head);
}

// A request without Origin is let through. A configured list needs an exact match (any letter
// case). Otherwise the origin must match Host for the same scheme.
bool TWebConnection::OriginAllowed(const THttpRequestHead& request) const {
  const std::string* origin = request.Field("Origin");
  if (origin == nullptr)
    return true;
  if (!Settings.AllowedOrigins.empty()) {
    for (const std::string& allowed : Settings.AllowedOrigins) {
      if (THttpRequestHead::EqualIgnoringCase(allowed, *origin))
        return true;
    }
    return false;
  }
  const std::string* host = request.Field("Host");
  if (host == nullptr)
    return false;
  const std::string lowered = Lower(*origin);
  std::string_view authority = lowered;
  std::string_view port;
  if (authority.starts_with("http://")) {
    authority.remove_prefix(7);
    port = "80";
  } else if (authority.starts_with("https://")) {
    authority.remove_prefix(8);
    port = "443";
  } else {
    return false;  // "null" and the like: no page of ours
  }
  // The page is ours only when it came over the same scheme this port speaks.
  if ((port == "443") != Settings.Tls)
    return false;
  return WithPort(authority, port) == WithPort(*host, Settings.Tls ? "443" : "80");
}

void TWebConnection::TakeRequest(std::size_t unsent, std::string& toEngine, std::string& toClient) {
  const std::size_t end = THttpRequestHead::EndOf(Head);
  // end > MaxHeadBytes covers a head that ended, but only beyond the cap.
  if (end == 0 || end > Settings.MaxHeadBytes) {
    Answer(431, "Request Header Fields Too Large", "text/plain; charset=utf-8",
           "request head too large\n", toClient);
    return;
  }
  THttpRequestHead request;
  if (!request.Parse(std::string_view(Head).substr(0, end))) {
    Answer(400, "Bad Request", "text/plain; charset=utf-8", "bad request\n", toClient);
    return;
  }
  // HEAD is accepted for files only; the upgrade below still requires GET.
  if (request.Method() != "GET" && request.Method() != "HEAD") {
    Answer(405, "Method Not Allowed", "text/plain; charset=utf-8", "method not allowed\n",
           toClient);
    return;
  }
  if (request.Path() != kWebSocketPath) {
    const TStaticFiles::TFile* file = TStaticFiles::Find(request.Path());
    if (file == nullptr) {
      Answer(404, "Not Found", "text/plain; charset=utf-8", "not found\n", toClient);
      return;
    }
    const std::string_view body(reinterpret_cast<const char*>(file->Bytes), file->Size);
    Answer(200, "OK", TStaticFiles::ContentTypeOf(file->Path), body, toClient);
    // HEAD drops the body but keeps the file's Content-Length.
    if (request.Method() == "HEAD")
      toClient.resize(toClient.size() - body.size());
    return;
  }

  const std::string* key = request.Field("Sec-WebSocket-Key");
  const std::string* version = request.Field("Sec-WebSocket-Version");
  if (request.Method() != "GET" || !request.FieldHasToken("Upgrade", "websocket") ||
      !request.FieldHasToken("Connection", "upgrade") || key == nullptr || key->size() != 24) {
    Answer(400, "Bad Request", "text/plain; charset=utf-8", "a WebSocket upgrade is expected\n",
           toClient);
    return;
  }
  if (version == nullptr || *version != "13") {
    // This is written without Answer, so it carries the supported version and no body.
    toClient += "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n";
    toClient += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    State = TPhase::Finished;
    std::string().swap(Head);
    return;
  }
  if (!OriginAllowed(request)) {
    Answer(403, "Forbidden", "text/plain; charset=utf-8", "origin not allowed\n", toClient);
    return;
  }
  toClient += "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  toClient += "Sec-WebSocket-Accept: " + AcceptKey(*key) + "\r\n\r\n";
  State = TPhase::Open;
  // Bytes behind the head are passed to the framer in the same call, so frames that arrived with
  // the upgrade are not delayed.
  const std::string early = Head.substr(end);
  std::string().swap(Head);
  if (!early.empty()) {
    Framer.Take(early);
    TakeFrames(unsent, toEngine, toClient);
  }
}

// Sends a close frame and drops any partial engine bytes still held in Wire.
void TWebConnection::Close(std::uint16_t code, std::string& toClient) {
  TWebSocketFramer::EncodeClose(code, "", toClient);
  State = TPhase::Finished;
  std::string().swap(Wire);
}

void TWebConnection::TakeFrames(std::size_t unsent, std::string& toEngine, std::string& toClient) {
  // Stops when the framer has no complete event or when a close moves State away from Open.
  while (State == TPhase::Open) {
    TWebSocketFramer::TEvent event = Framer.Next();
    switch (event.Kind) {
      case TWebSocketFramer::TEvent::TKind::None:
        return;
      case TWebSocketFramer::TEvent::TKind::Error:
        Close(event.Code, toClient);
        return;
      case TWebSocketFramer::TEvent::TKind::Close:
        // The client's close answered with its code, as the protocol has it; then the end.
        Close(event.Code != 0 ? event.Code : TWebSocketFramer::kNormal, toClient);
        return;
      case TWebSocketFramer::TEvent::TKind::Ping:
        // Pongs and local answers are skipped once the bytes not yet sent plus this call's output
        // reach kMaxOwnAnswers. This bounds what a client that sends but never reads can make the
        // server hold.
        if (unsent + toClient.size() < kMaxOwnAnswers)
          TWebSocketFramer::Encode(TWebSocketFramer::TOpcode::Pong, event.Payload, toClient);
        break;
      case TWebSocketFramer::TEvent::TKind::Message: {
        std::string frame;
        std::string answer;
        // Only a Frame result reaches the engine; any other result sends the codec's answer back
        // to the client.
        if (TWebFrameCodec::ToWire(event.Payload, Settings.MaxFrameLength, frame, answer) ==
            TWebFrameCodec::TResult::Frame) {
          toEngine += frame;
        } else if (unsent + toClient.size() < kMaxOwnAnswers) {
          TWebSocketFramer::Encode(TWebSocketFramer::TOpcode::Text, answer, toClient);
        }
        break;
      }
    }
  }
}

void TWebConnection::FromEngine(std::string_view bytes, std::string& toClient) {
  if (State != TPhase::Open)
    return;
  Wire.append(bytes);
  std::size_t at = 0;
  TMessageObject message;
  // Each engine frame is a length field followed by length bytes; an incomplete tail stays in
  // Wire.
  while (Wire.size() - at >= TMessageObject::kLengthFieldSize) {
    const std::int32_t length =
        TMessageObject::ReadFrameLength(reinterpret_cast<const std::uint8_t*>(Wire.data() + at));
    // A length below the minimum drops everything buffered, including later frames.
    if (length < TMessageObject::kMinFrameLength) {
      // The engine writes whole frames only; nothing sensible can follow a broken one.
      Wire.clear();
      at = 0;
      break;
    }
    const std::size_t size = TMessageObject::kLengthFieldSize + static_cast<std::size_t>(length);
    if (Wire.size() - at < size)
      break;
    message.LoadFromBuffer(reinterpret_cast<const std::uint8_t*>(Wire.data() + at), size);
    at += size;
    // The first accepted login raises the framer's limit from MaxMessageBeforeLogin to MaxMessage.
    if (message.MsgType == kLogin && message.ResultCode == kAccepted && !LoggedIn) {
      LoggedIn = true;
      Framer.SetMaxMessage(Settings.MaxMessage);
    }
    TWebSocketFramer::Encode(TWebSocketFramer::TOpcode::Text, TWebFrameCodec::ToJson(message),
                             toClient);
  }
  // The consumed prefix is erased once, after the loop, rather than once for each frame.
  Wire.erase(0, at);
}
