#include <fcntl.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "TEngineOptions.h"
#include "TMessagePool.h"
#include "TMutexLock.h"
#include "TPeerTable.h"
#include "TSenderHolds.h"
#include "TStallWatch.h"
#include "TSuperTcpPeer.h"
#include "TTestClient.h"
#include "TWriteScheduler.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t kMax = 4096;

const TSuperTcpCommand::TOrigin kOrigin{{3, 77}, "10001"};

// The cutter alone, one receive per Append, so every cut position is chosen by the test.
class TSuperTcpCommandTest : public ::testing::Test {
 protected:
  bool Append(const Bytes& bytes, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    to = std::min(to, bytes.size());
    return Cutter.Append(bytes.data() + from, to - from, kMax).Ok;
  }
  std::size_t Buffered() const { return Cutter.BufferedSize(); }
  std::unique_ptr<TMessageObject> Cut() { return Cutter.ExtractMessage(kOrigin); }

  TSuperTcpCommand Cutter;
};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes Header(std::int32_t frameLength) {
  Bytes bytes(4);
  std::memcpy(bytes.data(), &frameLength, 4);
  return bytes;
}

}  // namespace

TEST_F(TSuperTcpCommandTest, FrameSplitAtEveryPositionGivesOneMessageOnlyAtTheEnd) {
  const Bytes frame = MakeFrame(2, "10001", "10002", "hello");
  for (std::size_t cut = 1; cut < frame.size(); ++cut) {
    SCOPED_TRACE(cut);
    ASSERT_TRUE(Append(frame, 0, cut));
    EXPECT_EQ(Cut(), nullptr);
    EXPECT_EQ(Buffered(), cut);
    ASSERT_TRUE(Append(frame, cut));
    auto message = Cut();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->Content, "hello");
    EXPECT_EQ(message->FrameBuffer, frame);
    EXPECT_EQ(Cut(), nullptr);
    EXPECT_EQ(Buffered(), 0u);
  }
}

TEST_F(TSuperTcpCommandTest, FramesInOneReceiveAreCutInOrderAtTheirExactEnds) {
  const Bytes first = MakeFrame(2, "a", "b", "first");
  const Bytes second = MakeFrame(5, "ccc", "", std::string(300, 'x'));
  const Bytes third = MakeFrame(0, "", "", "");
  ASSERT_TRUE(Append(Concat({first, second, third})));
  for (const Bytes* expected : {&first, &second, &third}) {
    auto message = Cut();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->FrameBuffer, *expected);
  }
  EXPECT_EQ(Cut(), nullptr);
}

TEST_F(TSuperTcpCommandTest, HalfFrameStaysUntilItsRestArrives) {
  const Bytes first = MakeFrame(2, "10001", "10002", "one");
  const Bytes second = MakeFrame(2, "10001", "10002", "two");
  const std::size_t half = second.size() / 2;
  ASSERT_TRUE(Append(Concat({first, Bytes(second.begin(), second.begin() + half)})));
  ASSERT_NE(Cut(), nullptr);
  EXPECT_EQ(Cut(), nullptr);
  EXPECT_EQ(Buffered(), half);
  // The cut prefix is dropped when the next bytes come, and the half is still the front.
  ASSERT_TRUE(Append(second, half));
  auto message = Cut();
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->Content, "two");
}

TEST_F(TSuperTcpCommandTest, ThreeBytesGiveNothingUntilTheRestComes) {
  const Bytes frame = MakeFrame(7, "u", "p", "");
  ASSERT_TRUE(Append(frame, 0, 3));
  EXPECT_EQ(Cut(), nullptr);
  ASSERT_TRUE(Append(frame, 3));
  EXPECT_NE(Cut(), nullptr);
}

TEST_F(TSuperTcpCommandTest, MessagesCarryTheirOrigin) {
  ASSERT_TRUE(Append(MakeFrame(2, "a", "b", "c")));
  auto message = Cut();
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->Sender, kOrigin.Sender);
  EXPECT_EQ(message->SenderCode, kOrigin.LoginCode);
}

// Any length outside 58..max is refused as soon as its 4 bytes are in, wherever it stands,
// and no frame is cut with it.
TEST_F(TSuperTcpCommandTest, LengthOutsideTheAcceptedRangeIsRefused) {
  const Bytes good = MakeFrame(2, "a", "b", "c");
  const std::int32_t lengths[] = {57, 0, -1, INT_MIN, INT_MAX, kMax + 1};
  for (std::int32_t length : lengths) {
    for (bool afterGoodFrame : {false, true}) {
      SCOPED_TRACE(testing::Message() << length << (afterGoodFrame ? " after a frame" : ""));
      TSuperTcpCommand cutter;
      const Bytes bytes = Concat({afterGoodFrame ? good : Bytes{}, Header(length), Bytes(80, 0)});
      const std::size_t headerEnd = (afterGoodFrame ? good.size() : 0) + 4;
      // Header split over two receives: the first half cannot be judged yet.
      EXPECT_TRUE(cutter.Append(bytes.data(), headerEnd - 2, kMax).Ok);
      EXPECT_FALSE(
          cutter.Append(bytes.data() + headerEnd - 2, bytes.size() - headerEnd + 2, kMax).Ok);
      if (afterGoodFrame) {
        EXPECT_NE(cutter.ExtractMessage(kOrigin), nullptr);
      }
      EXPECT_EQ(cutter.ExtractMessage(kOrigin), nullptr);
    }
  }
}

TEST_F(TSuperTcpCommandTest, LengthsAtTheLimitsAreAccepted) {
  const Bytes smallest = MakeFrame(0, "", "", "");
  const Bytes largest = MakeFrame(2, "", "", std::string(kMax - 58, 'z'));
  ASSERT_EQ(TMessageObject::ReadFrameLength(smallest.data()), 58);
  ASSERT_EQ(TMessageObject::ReadFrameLength(largest.data()), kMax);
  ASSERT_TRUE(Append(Concat({smallest, largest})));
  EXPECT_NE(Cut(), nullptr);
  auto message = Cut();
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->Content.size(), static_cast<std::size_t>(kMax - 58));
}

TEST_F(TSuperTcpCommandTest, EmptiedBufferGivesBackItsMemory) {
  // A login-sized frame and a large one: an idle connection keeps the memory of neither.
  for (const Bytes& frame :
       {MakeFrame(1, "user01", "", "secret"), MakeFrame(2, "", "", std::string(kMax - 58, 'z'))}) {
    ASSERT_TRUE(Append(frame));
    ASSERT_NE(Cut(), nullptr);
    EXPECT_LE(Cutter.BufferCapacity(), TSuperTcpCommand::kKeptCapacity);
  }
}

// Messages are recycled across connections: a frame too short to reach its last fields must
// not come out with what the message held for the connection that used it before.
TEST_F(TSuperTcpCommandTest, RecycledMessagesCarryNothingOfTheirLastFrame) {
  TMessagePool pool;
  TMessageObject full;
  full.MsgType = 2;
  full.Content = "secret";
  full.ResultCode = 7;
  full.SendTime = 46000.5;
  full.ExtraBlock.fill(0x5A);
  full.Serialize();
  // The same size, but its Content claims every byte to the end of the frame.
  Bytes claimed(full.FrameData(), full.FrameData() + full.FrameSize());
  const std::int32_t toEnd = 1000;
  std::memcpy(claimed.data() + 4 + 1 + 4 + 4, &toEnd, 4);

  std::vector<std::unique_ptr<TMessageObject>> cut;
  bool more = false;
  for (const Bytes& frame :
       {Bytes(full.FrameData(), full.FrameData() + full.FrameSize()), claimed}) {
    ASSERT_TRUE(Append(frame));
    pool.Give(cut);
    ASSERT_EQ(Cutter.ExtractMessages(kOrigin, pool, cut, 1, more), frame.size());
    ASSERT_EQ(cut.size(), 1u);
  }
  const TMessageObject& message = *cut.front();
  EXPECT_EQ(message.ResultCode, 0);
  EXPECT_EQ(message.SendTime, 0);
  for (const std::uint8_t byte : message.ExtraBlock)
    ASSERT_EQ(byte, 0);
}

// The connection stamps what it cuts with its own handle and code.
TEST(TSuperTcpPeer, CutMessagesCarryTheConnectionsHandleAndCode) {
  const TEngineOptions options;
  TWriteScheduler writes;
  TPeerTable peers(1);
  const TSenderHolds holds(peers, [](const std::shared_ptr<TSuperTcpPeer>&) {});
  TStallWatch stalls(options.OutputStallTimeout, options.OutputSoftLimit / 2, {});
  const TSuperTcpPeer::TEngineParts engine{options, writes, holds, stalls};
  TSuperTcpPeer peer(engine, ::open("/dev/null", O_RDONLY | O_CLOEXEC), "127.0.0.1", 4000, nullptr);
  {
    TMutexLock peerLock(peer.Lock);
    peer.SetLoginCode("10001");
  }
  const Bytes frame = MakeFrame(2, "a", "b", "c");
  ASSERT_TRUE(peer.Receive(frame.data(), frame.size()).Ok);
  TMessagePool pool;
  std::vector<std::unique_ptr<TMessageObject>> cut;
  bool more = true;
  ASSERT_EQ(peer.CutMessages(pool, cut, 4, more), frame.size());
  EXPECT_FALSE(more);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0]->Sender, peer.Id());
  EXPECT_EQ(cut[0]->SenderCode, "10001");
  EXPECT_EQ(peer.UncutBytes(), 0u);
}
