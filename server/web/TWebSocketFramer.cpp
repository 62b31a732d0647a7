/*
 * Turns the bytes a client sent into WebSocket events and makes the server's frames. Take appends
 * to In; Next reads whole frames starting at the InStart offset. It answers pings, skips pongs,
 * joins fragments into Fragments until FIN and validates close frames and UTF-8. Nothing is
 * consumed until a frame is whole, so a partial frame simply waits for more bytes. Fail frees both
 * buffers and latches Failed, so every later Next returns None. Encode, EncodeClose and IsUtf8 are
 * static and do not touch this state.
 */
#include "TWebSocketFramer.h"

namespace {

bool IsControl(std::uint8_t opcode) {
  return (opcode & 0x8) != 0;
}

}  // namespace

TWebSocketFramer::TEvent TWebSocketFramer::Fail(std::uint16_t code) {
  Failed = true;
  // Swapping with an empty string releases the buffers' memory, which clear() alone might keep.
  std::string().swap(In);
  std::string().swap(Fragments);
  InStart = 0;
  TEvent event;
  event.Kind = TEvent::TKind::Error;
  event.Code = code;
  return event;
}

TWebSocketFramer::TEvent TWebSocketFramer::Next() {
  for (;;) {
    if (Failed)
      return {};
    const std::string_view bytes = std::string_view(In).substr(InStart);
    // The consumed prefix of In is erased only here, once the unread part is under two bytes,
    // rather than after every frame.
    if (bytes.size() < 2) {
      if (InStart != 0) {
        In.erase(0, InStart);
        InStart = 0;
      }
      return {};
    }
    const auto first = static_cast<std::uint8_t>(bytes[0]);
    const auto second = static_cast<std::uint8_t>(bytes[1]);
    const bool fin = (first & 0x80) != 0;
    const std::uint8_t opcode = first & 0x0F;
    // Any RSV bit set is refused, since no extension is in use.
    if ((first & 0x70) != 0)
      return Fail(kProtocolError);  // no extension was agreed
    if ((second & 0x80) == 0)
      return Fail(kProtocolError);  // a client's frame must be masked
    if (opcode != 0 && opcode != 1 && opcode != 2 && opcode != 8 && opcode != 9 && opcode != 10)
      return Fail(kProtocolError);
    // Example: a second byte of 0xFE has the mask bit set and a length of 126, so the real length
    // is the next two bytes and the header is 4 bytes before the mask.
    std::uint64_t length = second & 0x7F;
    std::size_t header = 2;
    if (length == 126) {
      if (bytes.size() < 4)
        return {};
      length = (std::uint64_t{static_cast<std::uint8_t>(bytes[2])} << 8) |
               static_cast<std::uint8_t>(bytes[3]);
      header = 4;
    } else if (length == 127) {
      if (bytes.size() < 10)
        return {};
      length = 0;
      for (int i = 2; i < 10; ++i)
        length = (length << 8) | static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(i)]);
      // A 64-bit length must have its top bit clear.
      if ((length >> 63) != 0)
        return Fail(kProtocolError);
      header = 10;
    }
    if (IsControl(opcode)) {
      if (!fin || length > 125)
        return Fail(kProtocolError);
    } else {
      if (opcode == 0 && !InMessage)
        return Fail(kProtocolError);  // a continuation of nothing
      if (opcode != 0 && InMessage)
        return Fail(kProtocolError);  // a new message inside a fragmented one
      // Known from the header: refused before its payload takes any memory.
      if (length > MaxMessage || Fragments.size() + length > MaxMessage)
        return Fail(kTooBig);
    }
    header += 4;  // the mask
    // This is written as a difference so that header + length cannot overflow with a 64-bit
    // length.
    if (bytes.size() < header || bytes.size() - header < length)
      return {};
    const char* mask = bytes.data() + header - 4;
    std::string payload(bytes.substr(header, static_cast<std::size_t>(length)));
    for (std::size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    InStart += header + static_cast<std::size_t>(length);
    // When In is used up exactly, it is emptied at once and needs no erase later.
    if (InStart == In.size()) {
      In.clear();
      InStart = 0;
    }

    TEvent event;
    switch (static_cast<TOpcode>(opcode)) {
      case TOpcode::Ping:
        event.Kind = TEvent::TKind::Ping;
        event.Payload = std::move(payload);
        return event;
      case TOpcode::Pong:
        // Pongs are dropped and the loop goes on to the next frame in the buffer.
        continue;  // an answer to nothing we asked
      case TOpcode::Close:
        // An empty close payload is allowed and gives Code 0 and no reason; a 1-byte payload
        // cannot hold a code, so it is refused.
        if (payload.size() == 1)
          return Fail(kProtocolError);
        if (payload.size() >= 2) {
          event.Code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                                  static_cast<std::uint8_t>(payload[1]));
          // Only codes in these ranges are accepted from a client; anything else, such as 1005 or
          // 2000, fails with 1002.
          const bool known = (event.Code >= 1000 && event.Code <= 1003) ||
                             (event.Code >= 1007 && event.Code <= 1011) ||
                             (event.Code >= 3000 && event.Code <= 4999);
          if (!known)
            return Fail(kProtocolError);
          payload.erase(0, 2);
          if (!IsUtf8(payload))
            return Fail(kBadData);
        }
        event.Kind = TEvent::TKind::Close;
        event.Payload = std::move(payload);
        return event;
      case TOpcode::Binary:
      case TOpcode::Text:
      case TOpcode::Continuation:
        // A binary frame can only get here as the first frame of a message, since the earlier
        // InMessage checks refuse a continuation of nothing.
        if (opcode == static_cast<std::uint8_t>(TOpcode::Binary))
          return Fail(kUnsupportedData);
        // A non-final fragment is buffered and the loop continues. Control frames between
        // fragments are still handled, because they do not touch InMessage.
        if (!fin) {
          InMessage = true;
          Fragments += payload;
          continue;
        }
        if (InMessage) {
          Fragments += payload;
          payload = std::move(Fragments);
          // The moved-from string's contents are unspecified, so it is cleared explicitly before
          // the next message.
          Fragments.clear();
          InMessage = false;
        }
        // UTF-8 is checked only on the joined message, so a character split across two fragments
        // is accepted.
        if (!IsUtf8(payload))
          return Fail(kBadData);
        event.Kind = TEvent::TKind::Message;
        event.Payload = std::move(payload);
        return event;
    }
  }
}

void TWebSocketFramer::Encode(TOpcode opcode, std::string_view payload, std::string& out) {
  // The first byte has FIN set and the second byte has no mask bit, as the server's frames are
  // sent whole and unmasked.
  out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  const std::uint64_t length = payload.size();
  if (length < 126) {
    out.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  out.append(payload);
}

void TWebSocketFramer::EncodeClose(std::uint16_t code, std::string_view reason, std::string& out) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  // The reason is cut to 123 bytes, so with the 2-byte code the payload stays within the 125-byte
  // control frame limit.
  payload.append(reason.substr(0, 123));
  Encode(TOpcode::Close, payload, out);
}

bool TWebSocketFramer::IsUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint32_t code;
    // The lead bytes C0, C1 and F5 to FF are refused outright, as are stray continuation bytes 80
    // to BF.
    if (byte >= 0xC2 && byte <= 0xDF) {
      extra = 1;
      code = byte & 0x1F;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      extra = 2;
      code = byte & 0x0F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      extra = 3;
      code = byte & 0x07;
    } else {
      return false;
    }
    // All continuation bytes must be present: the last one sits at i + extra, which must be below
    // size.
    if (i + extra >= text.size())
      return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80)
        return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Example: C3 A9 decodes to 0xE9 and passes. E0 80 80 decodes to 0, an overlong 3-byte form,
    // and fails, as do ED A0 80 (U+D800, a surrogate) and F4 90 80 80 (past U+10FFFF).
    if ((extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}
