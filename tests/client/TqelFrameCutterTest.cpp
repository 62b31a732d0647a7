// TqelFrameCutter on raw bytes: frames cut whatever the chunking, and a length out of bounds
// breaks the stream for good.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "TqelFrameCutter.h"

namespace {

// Sets ExtraBlock[0] to 0xAB so the tests can check that the extra block survives cutting.
std::vector<std::uint8_t> Frame(std::uint8_t type, const std::string& from, const std::string& to,
                                const std::string& content) {
  TMessageObject message;
  message.MsgType = type;
  message.FromCode = from;
  message.ToCode = to;
  message.Content = content;
  message.ExtraBlock[0] = 0xAB;
  message.Serialize();
  return message.FrameBuffer;
}

// Only the four bytes of a length prefix, in host byte order, with no frame after them.
std::vector<std::uint8_t> LengthOnly(std::int32_t length) {
  std::vector<std::uint8_t> bytes(4);
  std::memcpy(bytes.data(), &length, 4);
  return bytes;
}

TEST(TqelFrameCutterTest, CutsFramesWhateverTheChunks) {
  std::vector<std::uint8_t> stream;
  for (const auto& frame : {Frame(2, "10001", "10002", "hi"), Frame(4, "*", "", "1\r\n2\r\n"),
                            Frame(6, "", "", std::string(3000, 'x'))})
    stream.insert(stream.end(), frame.begin(), frame.end());
  // Chunks of 1, 7 and 62 bytes split headers and bodies across Append calls, and the whole stream
  // in one chunk gives all three frames at once.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{62}, stream.size()}) {
    SCOPED_TRACE(chunk);
    TqelFrameCutter cutter;
    std::vector<std::unique_ptr<TMessageObject>> messages;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      cutter.Append(stream.data() + at, std::min(chunk, stream.size() - at));
      // Drains every complete frame after each Append, since one chunk can finish several frames.
      while (auto message = cutter.Next())
        messages.push_back(std::move(message));
    }
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0]->Content, "hi");
    EXPECT_EQ(messages[0]->ExtraBlock[0], 0xAB);
    EXPECT_EQ(messages[1]->Content, "1\r\n2\r\n");
    EXPECT_EQ(messages[2]->Content.size(), 3000u);
    EXPECT_FALSE(cutter.IsBroken());
  }
}

TEST(TqelFrameCutterTest, LengthOutOfBoundsBreaksTheStream) {
  // Each length here is expected to break the cutter, including zero, negative values and anything
  // above kMaxFrameLength.
  const std::int32_t bad[] = {57, 0, -1, INT_MIN, TqelFrameCutter::kMaxFrameLength + 1, INT_MAX};
  for (const std::int32_t length : bad) {
    SCOPED_TRACE(length);
    TqelFrameCutter cutter;
    auto bytes = LengthOnly(length);
    const auto good = Frame(2, "1", "2", "after");
    // A good frame follows the bad length, so the test shows the cutter does not skip ahead and
    // recover.
    bytes.insert(bytes.end(), good.begin(), good.end());
    cutter.Append(bytes.data(), bytes.size());
    EXPECT_EQ(cutter.Next(), nullptr);
    EXPECT_TRUE(cutter.IsBroken());
    // Nothing after the bad length is ever cut, also from later bytes.
    cutter.Append(good.data(), good.size());
    EXPECT_EQ(cutter.Next(), nullptr);
  }
}

TEST(TqelFrameCutterTest, LargestFrameIsCutAndPartialFramesWait) {
  // With empty codes, this content makes the serialized frame exactly kMaxFrameLength long, the
  // largest length still accepted.
  const std::size_t content = TqelFrameCutter::kMaxFrameLength - TMessageObject::kMinFrameLength;
  const auto largest = Frame(2, "", "", std::string(content, 'y'));
  TqelFrameCutter cutter;
  // One byte short, the frame must wait without counting as broken; the final byte on the next
  // Append completes it.
  cutter.Append(largest.data(), largest.size() - 1);
  EXPECT_EQ(cutter.Next(), nullptr);
  EXPECT_FALSE(cutter.IsBroken());
  cutter.Append(largest.data() + largest.size() - 1, 1);
  const auto message = cutter.Next();
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->Content.size(), content);
}

}  // namespace
