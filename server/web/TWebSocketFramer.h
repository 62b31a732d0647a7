#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The WebSocket frames (RFC 6455) of one connection, server side, on memory buffers: the
// bytes the client sent go in (Take), whole events come out (Next) one at a time, and frames
// for the client are made by Encode.
//
//   byte 0: FIN, RSV1..3, opcode      byte 1: MASK, length 0..125 | 126 (+2 bytes) | 127 (+8)
//   then the 4-byte mask (clients must mask), then the payload
//
// Client frames must be masked and use no reserved bit or opcode (else close 1002); control
// frames are whole and at most 125 bytes (1002); a message may come in fragments, with
// control frames between them; binary messages are refused (1003); a text message must be
// UTF-8 (1007) and at most MaxMessage bytes (1009, known as soon as a frame header says so).
// A whole frame is kept until its last byte is in, so a connection holds at most about
// twice MaxMessage. Not thread safe.
//
// The frame-level API of a WebSocket library would still leave reassembly, these checks and
// the limits to us; a header is a few bytes to decode, so the framer is our own.
class TWebSocketFramer {
 public:
  enum class TOpcode : std::uint8_t {
    Continuation = 0,
    Text = 1,
    Binary = 2,
    Close = 8,
    Ping = 9,
    Pong = 10,
  };
  // Close codes this side sends.
  static constexpr std::uint16_t kNormal = 1000;
  static constexpr std::uint16_t kProtocolError = 1002;
  static constexpr std::uint16_t kUnsupportedData = 1003;
  static constexpr std::uint16_t kBadData = 1007;
  static constexpr std::uint16_t kTooBig = 1009;

  struct TEvent {
    enum class TKind {
      None,     // more bytes are needed
      Message,  // a whole text message, in Payload
      Ping,     // Payload: to send back in a pong
      Close,    // the client closes; Code (0 when it gave none) and Payload (its reason)
      Error,    // the client broke the protocol: close with Code; nothing more is read
    };
    TKind Kind = TKind::None;
    std::uint16_t Code = 0;
    std::string Payload;
  };

  explicit TWebSocketFramer(std::size_t maxMessage) : MaxMessage(maxMessage) {}

  void SetMaxMessage(std::size_t maxMessage) { MaxMessage = maxMessage; }
  // Appends bytes received.
  void Take(std::string_view bytes) { In.append(bytes); }
  // The next event the bytes taken make; None until more come. After an Error, always None.
  TEvent Next();
  // Bytes held: frames not whole yet and a message still in fragments.
  std::size_t HeldBytes() const { return In.size() + Fragments.size(); }

  // Appends one unmasked, unfragmented server frame.
  static void Encode(TOpcode opcode, std::string_view payload, std::string& out);
  // Appends a close frame with code and reason.
  static void EncodeClose(std::uint16_t code, std::string_view reason, std::string& out);
  // Whether text is well-formed UTF-8 (no overlong forms, surrogates or code points past
  // U+10FFFF).
  static bool IsUtf8(std::string_view text);

 private:
  TEvent Fail(std::uint16_t code);

  std::size_t MaxMessage;
  std::string In;
  std::size_t InStart = 0;  // bytes of In already taken as frames
  std::string Fragments;    // a text message arriving in fragments
  bool InMessage = false;
  bool Failed = false;
};
