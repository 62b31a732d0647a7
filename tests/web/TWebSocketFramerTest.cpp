// The WebSocket frames of a client, on bytes: what is let through, what closes and with which
// code, and the bound on a message.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TWebSocketFramer.h"
#include "WebSocketClientFrame.h"

namespace {

using TKind = TWebSocketFramer::TEvent::TKind;

// A client frame: masked unless told otherwise.
std::string Frame(std::uint8_t opcode, const std::string& payload, bool fin = true,
                  bool masked = true, std::uint8_t reserved = 0) {
  return WebSocketClientFrame(opcode, payload, fin, masked, reserved);
}

std::string CloseFrame(std::uint16_t code, const std::string& reason = "") {
  std::string payload;
  // The close code goes first, high byte then low byte, so 1000 becomes the two bytes 0x03 and
  // 0xE8 before the reason text.
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  return Frame(8, payload + reason);
}

// Every event the bytes make, fed one byte at a time when byteByByte.
std::vector<TWebSocketFramer::TEvent> Events(const std::string& bytes, bool byteByByte = false,
                                             std::size_t maxMessage = 1 << 20) {
  // Every call builds a fresh framer, so no buffered bytes or half-built message carry over from
  // one test case to the next.
  TWebSocketFramer framer(maxMessage);
  std::vector<TWebSocketFramer::TEvent> events;
  auto drain = [&] {
    // Next returns an event of kind None once no complete event is buffered, so this loop stops
    // only after all ready events have been collected.
    for (TWebSocketFramer::TEvent event; (event = framer.Next()).Kind != TKind::None;)
      events.push_back(std::move(event));
  };
  if (byteByByte) {
    for (const char c : bytes) {
      // Feeding one byte at a time forces every header, length and payload to arrive split, which
      // tests that the framer buffers partial frames correctly.
      framer.Take(std::string(1, c));
      drain();
    }
  } else {
    framer.Take(bytes);
    drain();
  }
  return events;
}

TEST(TWebSocketFramerTest, MessagesInOnePieceOrFragmentsWithControlFramesBetween) {
  // 70000 is more than 65535, so the frame needs the 64-bit extended length form.
  const std::string big(70000, 'x');  // a 64-bit length
  const std::string bytes = Frame(1, "{\"type\":12}") + Frame(1, "你", false) + Frame(9, "p1") +
                            Frame(0, "好", false) + Frame(10, "ignored") + Frame(0, "!") +
                            Frame(1, big) + CloseFrame(1000, "bye");
  for (const bool byteByByte : {false, true}) {
    const auto events = Events(bytes, byteByByte);
    // Eight frames give five events: the pong with opcode 10 gives none, and the three text
    // fragments join into one message.
    ASSERT_EQ(events.size(), 5u) << byteByByte;
    EXPECT_EQ(events[0].Kind, TKind::Message);
    EXPECT_EQ(events[0].Payload, "{\"type\":12}");
    // The ping arrives between the fragments and comes out before the message it interrupted.
    EXPECT_EQ(events[1].Kind, TKind::Ping);
    EXPECT_EQ(events[1].Payload, "p1");
    EXPECT_EQ(events[2].Kind, TKind::Message);
    // Each Chinese character is sent whole in its own fragment, and the joined payload holds the
    // two characters and the exclamation mark.
    EXPECT_EQ(events[2].Payload, "你好!");
    EXPECT_EQ(events[3].Payload, big);
    EXPECT_EQ(events[4].Kind, TKind::Close);
    EXPECT_EQ(events[4].Code, 1000);
    EXPECT_EQ(events[4].Payload, "bye");
  }
}

TEST(TWebSocketFramerTest, ProtocolFaultsCloseWithTheirCode) {
  const struct {
    const char* Name;
    std::string Bytes;
    std::uint16_t Code;
  } cases[] = {
      {"unmasked", Frame(1, "{}", true, false), 1002},
      {"reserved bit", Frame(1, "{}", true, true, 4), 1002},
      {"unknown opcode", Frame(3, "{}"), 1002},
      {"control frame over 125 bytes", Frame(9, std::string(126, 'p')), 1002},
      {"fragmented control frame", Frame(9, "p", false), 1002},
      {"continuation of nothing", Frame(0, "x"), 1002},
      {"new message inside a fragmented one", Frame(1, "a", false) + Frame(1, "b"), 1002},
      {"close with one byte", Frame(8, "x"), 1002},
      {"close with a reserved code", CloseFrame(1005), 1002},
      {"binary message", Frame(2, "{}"), 1003},
      {"text not UTF-8", Frame(1, "\xC0\xAF"), 1007},
      {"UTF-8 cut between fragments and never finished", Frame(1, "\xE4", false) + Frame(0, "x"),
       1007},
      {"surrogate in UTF-8", Frame(1, "\xED\xA0\x80"), 1007},
      {"close reason not UTF-8", CloseFrame(1000, "\xFF"), 1007},
      {"message over the cap", Frame(1, std::string(1025, 'x')), 1009},
      {"fragments over the cap",
       Frame(1, std::string(600, 'x'), false) + Frame(0, std::string(600, 'x')), 1009},
  };
  for (const auto& c : cases) {
    // The cap here is 1024, and a valid frame is added after each fault to check that reading
    // stops at the first error.
    const auto events = Events(c.Bytes + Frame(1, "after"), false, 1024);
    ASSERT_EQ(events.size(), 1u) << c.Name;  // and nothing after it is read
    EXPECT_EQ(events[0].Kind, TKind::Error) << c.Name;
    EXPECT_EQ(events[0].Code, c.Code) << c.Name;
  }
}

TEST(TWebSocketFramerTest, TooBigIsKnownFromTheHeaderAlone) {
  TWebSocketFramer framer(1024);
  // Only the header of a frame announcing 1 GiB: refused before any of it arrives.
  std::string header = Frame(1, "").substr(0, 1);
  // This sets the mask bit together with 127, the marker that an 8-byte length follows.
  header += static_cast<char>(0x80 | 127);
  header += std::string("\x00\x00\x00\x00\x40\x00\x00\x00", 8);
  framer.Take(header);
  const auto event = framer.Next();
  EXPECT_EQ(event.Kind, TKind::Error);
  EXPECT_EQ(event.Code, 1009);
  // The frame is refused as soon as its length is read, and the framer keeps none of the bytes it
  // was given.
  EXPECT_EQ(framer.HeldBytes(), 0u);
}

TEST(TWebSocketFramerTest, ServerFramesAreUnmaskedWithTheShortestLength) {
  const struct {
    std::size_t Size;
    std::string Header;
  } cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7D"},
      {126, std::string("\x81\x7E\x00\x7E", 4)},
      {65535, "\x81\x7E\xFF\xFF"},
      {65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    std::string out;
    // Encode appends to out, and server frames carry no mask. The output should therefore be
    // exactly the header plus the payload, with the length field growing at 126 and 65536 bytes.
    TWebSocketFramer::Encode(TWebSocketFramer::TOpcode::Text, std::string(c.Size, 'a'), out);
    EXPECT_EQ(out.substr(0, c.Header.size()), c.Header) << c.Size;
    EXPECT_EQ(out.size(), c.Header.size() + c.Size);
  }
  std::string close;
  // The close payload is only the two-byte code 1009, since the reason is empty.
  TWebSocketFramer::EncodeClose(1009, "", close);
  EXPECT_EQ(close, std::string("\x88\x02\x03\xF1", 4));
}

}  // namespace
