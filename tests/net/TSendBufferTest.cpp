#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TMessageObject.h"
#include "TSendBuffer.h"

namespace {

// Writes everything the buffer holds to one end of a socket pair, reading the other end as it
// goes, and returns what arrived.
std::vector<std::uint8_t> Drain(TSendBuffer& buffer) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
    return {};
  std::vector<std::uint8_t> received;
  std::uint8_t chunk[16384];
  while (!buffer.Empty()) {
    if (buffer.WriteTo(ends[0]) == TSendBuffer::TWriteResult::Failed)
      break;
    const ssize_t count = ::recv(ends[1], chunk, sizeof chunk, MSG_DONTWAIT);
    if (count > 0)
      received.insert(received.end(), chunk, chunk + count);
  }
  ::shutdown(ends[0], SHUT_WR);
  for (ssize_t count; (count = ::recv(ends[1], chunk, sizeof chunk, 0)) > 0;)
    received.insert(received.end(), chunk, chunk + count);
  ::close(ends[0]);
  ::close(ends[1]);
  return received;
}

TMessageObject Chat(const std::string& content) {
  TMessageObject chat;
  chat.MsgType = 2;
  chat.FromCode = "100001";
  chat.ToCode = "100002";
  chat.Content = content;
  chat.SendTime = 46000.5;
  return chat;
}

}  // namespace

// Frames serialised in place, copied runs (one spanning several pieces) and a shared notice,
// queued in every order that changes which piece a frame lands in, leave byte for byte in the
// order queued. Two rounds on one thread: the second reuses the pieces the first gave back.
TEST(TSendBuffer, FramesWrittenInPlaceAndCopiedLeaveInOrderByteForByte) {
  for (int round = 0; round < 2; ++round) {
    TSendBuffer buffer;
    std::vector<std::uint8_t> expected;
    const auto place = [&](const std::string& content) {
      TMessageObject chat = Chat(content);
      chat.WriteFrame(buffer.Extend(chat.WireSize()));
      chat.Serialize();
      expected.insert(expected.end(), chat.FrameData(), chat.FrameData() + chat.FrameSize());
    };
    const auto copy = [&](std::size_t size, std::uint8_t fill) {
      std::vector<std::uint8_t> run(size);
      for (std::size_t i = 0; i < size; ++i)
        run[i] = static_cast<std::uint8_t>(fill + i * 7);
      buffer.Append(run.data(), run.size());
      expected.insert(expected.end(), run.begin(), run.end());
    };
    place("first, in the small first piece " + std::to_string(round));
    place(std::string(1900, 'a'));  // no longer fits the small piece: a new one
    copy(150 * 1024, static_cast<std::uint8_t>(round));      // fills pieces to the brim
    place(std::string(TSendBuffer::kPieceSize - 200, 'b'));  // a frame of nearly a piece
    auto notice = std::make_shared<const std::vector<std::uint8_t>>(300, std::uint8_t{0x5a});
    buffer.SetPresence(notice);
    expected.insert(expected.end(), notice->begin(), notice->end());
    place("after the notice");
    copy(10, 0x30);
    place("last");
    ASSERT_EQ(buffer.Unsent(), expected.size());
    const std::vector<std::uint8_t> received = Drain(buffer);
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "round " << round;
    EXPECT_TRUE(buffer.Empty());
  }
}
