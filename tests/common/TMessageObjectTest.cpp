/*
 * Checks TMessageObject's frame codec: Serialize builds a buffer read back through FrameData and
 * FrameSize, and LoadFromBuffer fills the public fields from raw bytes. A frame is a 4-byte length
 * counting the bytes after it, then a type byte, then three strings each with a 4-byte length in
 * front, then a result byte, an 8-byte double time, and a length-prefixed block of which 32 bytes
 * are kept. The helpers build frames byte by byte, so the tests can give LoadFromBuffer short,
 * negative or oversized lengths and check that it reads only the bytes present.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "TMessageObject.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends v in host byte order; the literal frames here are little-endian, so they line up with it
// only on a little-endian host.
void Append32(Bytes& out, std::int32_t v) {
  out.resize(out.size() + 4);
  std::memcpy(out.data() + out.size() - 4, &v, 4);
}

void AppendText(Bytes& out, const char* text) {
  out.insert(out.end(), text, text + std::strlen(text));
}

// The 74-byte frame of a chat from 10001 to 10002 saying "hi" at 1899-12-31 12:00.
Bytes WorkedExampleFrame() {
  // 0x46 is 70, the 74-byte total less the 4 length bytes themselves; then type 2 and the 4-byte
  // length 5 of the first string.
  Bytes f = {0x46, 0, 0, 0, 0x02, 5, 0, 0, 0};
  AppendText(f, "10001");
  Append32(f, 5);
  AppendText(f, "10002");
  Append32(f, 2);
  AppendText(f, "hi");
  // Result byte 0.
  f.push_back(0x00);
  // 1.5 as an IEEE double is 0x3FF8000000000000, written low byte first.
  const Bytes time = {0, 0, 0, 0, 0, 0, 0xf8, 0x3f};
  f.insert(f.end(), time.begin(), time.end());
  // Block length 32, followed by a zero-filled block.
  Append32(f, 32);
  f.insert(f.end(), 32, 0);
  return f;
}

TMessageObject Parsed(const Bytes& frame) {
  TMessageObject m;
  m.LoadFromBuffer(frame.data(), frame.size());
  return m;
}

}  // namespace

TEST(TMessageObject, NewMessageHasEmptyFieldsAndZeroBlock) {
  TMessageObject m;
  EXPECT_FALSE(m.Sender.IsValid());
  EXPECT_EQ(m.MsgType, 0);
  EXPECT_EQ(m.ResultCode, 0);
  EXPECT_GT(m.SendTime, 40000.0);  // some time after 2009
  for (auto b : m.ExtraBlock)
    EXPECT_EQ(b, 0);
  m.Serialize();
  // 4 length + 1 type + 3 × 4 string lengths + 1 result + 8 time + 4 block length + 32 block = 62;
  // the length field holds 62 − 4 = 58.
  ASSERT_EQ(m.FrameSize(), 62u);
  EXPECT_EQ(TMessageObject::ReadFrameLength(m.FrameData()), 58);
}

TEST(TMessageObject, WorkedExampleByteForByte) {
  TMessageObject m;
  m.MsgType = 2;
  m.FromCode = "10001";
  m.ToCode = "10002";
  m.Content = "hi";
  m.SendTime = 1.5;
  m.Serialize();
  const Bytes expected = WorkedExampleFrame();
  ASSERT_EQ(m.FrameSize(), 74u);
  EXPECT_EQ(Bytes(m.FrameData(), m.FrameData() + m.FrameSize()), expected);

  TMessageObject back = Parsed(expected);
  EXPECT_EQ(back.MsgType, 2);
  EXPECT_EQ(back.FromCode, "10001");
  EXPECT_EQ(back.ToCode, "10002");
  EXPECT_EQ(back.Content, "hi");
  EXPECT_EQ(back.ResultCode, 0);
  EXPECT_EQ(back.SendTime, 1.5);
}

TEST(TMessageObject, RoundTripKeepsEveryFieldBitForBit) {
  TMessageObject m;
  m.MsgType = 7;
  m.FromCode = std::string("\xd5\xc5\xc8\xfd", 4);  // GBK bytes stay as they are
  // The embedded NUL survives because strings travel with a length in front, not a terminator.
  m.ToCode = std::string("a\0b", 3);
  m.Content = std::string(5000, '\xff');
  m.ResultCode = 254;
  m.SendTime = 45000.123456789;
  for (std::size_t i = 0; i < m.ExtraBlock.size(); ++i)
    m.ExtraBlock[i] = static_cast<std::uint8_t>(i * 7 + 1);
  m.Serialize();
  TMessageObject back = Parsed(Bytes(m.FrameData(), m.FrameData() + m.FrameSize()));
  EXPECT_EQ(back.MsgType, m.MsgType);
  EXPECT_EQ(back.FromCode, m.FromCode);
  EXPECT_EQ(back.ToCode, m.ToCode);
  EXPECT_EQ(back.Content, m.Content);
  EXPECT_EQ(back.ResultCode, m.ResultCode);
  // Compared with memcmp so the check is on the eight stored bytes rather than on floating-point
  // equality.
  EXPECT_EQ(std::memcmp(&back.SendTime, &m.SendTime, 8), 0);
  EXPECT_EQ(back.ExtraBlock, m.ExtraBlock);
  // Serialising the parsed copy must give the first frame back exactly, so nothing is lost or
  // added in either direction.
  back.Serialize();
  EXPECT_EQ(back.FrameBuffer, m.FrameBuffer);
}

TEST(TMessageObject, ZeroAndNegativeLengthsGiveEmptyStrings) {
  for (std::int32_t length : {0, -1}) {
    // The leading length is not checked by the parse; with -1 the reader must consume no string
    // bytes, or the next 4 bytes would not be read as the ToCode length.
    Bytes f = {0x3a, 0, 0, 0, 5};
    Append32(f, length);  // FromCode
    Append32(f, 2);
    AppendText(f, "to");
    Append32(f, length);  // Content
    f.push_back(9);
    f.insert(f.end(), 8, 0);
    Append32(f, 0);
    TMessageObject m;
    // Stale values show that an empty length overwrites a field rather than leaving it as it was.
    m.FromCode = "old";
    m.Content = "old";
    m.LoadFromBuffer(f.data(), f.size());
    SCOPED_TRACE(length);
    EXPECT_EQ(m.FromCode, "");
    EXPECT_EQ(m.ToCode, "to");
    EXPECT_EQ(m.Content, "");
    EXPECT_EQ(m.ResultCode, 9);
  }
}

TEST(TMessageObject, FrameLengthFieldIsIgnoredByParse) {
  Bytes f = WorkedExampleFrame();
  Append32(f, 0);  // trailing bytes beyond the fields
  // 0x7f claims 127 bytes while the frame holds 78, and the fields still come out as in the worked
  // example.
  f[0] = 0x7f;
  TMessageObject m = Parsed(f);
  EXPECT_EQ(m.Content, "hi");
  EXPECT_EQ(m.SendTime, 1.5);
}

TEST(TMessageObject, BlockLengthsFromZeroToAboveThirtyTwo) {
  struct Case {
    std::int32_t declared;
    std::size_t present;
    std::uint8_t expectFirst;  // ExtraBlock[0] afterwards
    std::uint8_t expectLast;   // ExtraBlock[31] afterwards
  };
  // Before parsing every ExtraBlock byte is 0xAA; supplied bytes are 0x11.
  const Case cases[] = {
      {0, 0, 0xAA, 0xAA},      // length 0 leaves the block unchanged
      {32, 32, 0x11, 0x11},    // a whole block replaces it
      {4, 4, 0x11, 0xAA},      // a short block leaves the rest as it was
      {40, 40, 0x11, 0x11},    // above 32: the block is filled, nothing beyond is written
      {1000, 10, 0x11, 0xAA},  // declared beyond the frame: only the bytes present
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    // Three empty strings, result 0 and a zero time, then the case's block length and its bytes.
    Bytes f = {0x3a, 0, 0, 0, 2};
    Append32(f, 0);
    Append32(f, 0);
    Append32(f, 0);
    f.push_back(0);
    f.insert(f.end(), 8, 0);
    Append32(f, c.declared);
    f.insert(f.end(), c.present, 0x11);
    TMessageObject m;
    m.ExtraBlock.fill(0xAA);
    m.LoadFromBuffer(f.data(), f.size());
    EXPECT_EQ(m.ExtraBlock.front(), c.expectFirst);
    EXPECT_EQ(m.ExtraBlock.back(), c.expectLast);
    m.Serialize();
    EXPECT_EQ(m.FrameSize(), 62u);  // always written back as a 32-byte block
  }
}

TEST(TMessageObject, StringLongerThanFrameTakesOnlyBytesPresent) {
  Bytes f = {0x3a, 0, 0, 0, 2};
  // The length claims far more than the 3 bytes that follow; FromCode gets those, and the later
  // fields find nothing left.
  Append32(f, 0x7fffffff);
  AppendText(f, "abc");
  TMessageObject m;
  m.LoadFromBuffer(f.data(), f.size());
  EXPECT_EQ(m.FromCode, "abc");
  EXPECT_EQ(m.ToCode, "");
  EXPECT_EQ(m.Content, "");
}

TEST(TMessageObject, TruncatedFramesNeverReadPastTheEnd) {
  // Every prefix of a valid frame parses without reading beyond it (ASan checks the reads).
  TMessageObject source;
  source.MsgType = 2;
  source.FromCode = "10001";
  source.Content = "hello";
  source.Serialize();
  // n runs from 0, the empty buffer, up to the whole frame inclusive.
  for (std::size_t n = 0; n <= source.FrameSize(); ++n) {
    // Each prefix gets its own heap buffer, so a read beyond n leaves the allocation instead of
    // landing in the rest of the source frame.
    Bytes prefix(source.FrameData(), source.FrameData() + n);
    TMessageObject m;
    m.LoadFromBuffer(prefix.data(), prefix.size());
  }
}

TEST(TMessageObject, ParseLeavesSenderAlone) {
  const Bytes f = WorkedExampleFrame();
  TMessageObject m;
  // Sender and SenderCode are not part of the frame, so a parse must keep what was set here.
  m.Sender = {17, 42};
  m.SenderCode = "10001";
  m.LoadFromBuffer(f.data(), f.size());
  EXPECT_EQ(m.Sender, (TConnectionId{17, 42}));
  EXPECT_EQ(m.SenderCode, "10001");
}
