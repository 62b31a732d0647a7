#include <fcntl.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "TEngineFixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::size_t BufferedOf(const std::shared_ptr<TSuperTcpPeer>& peer) {
  peer->Enter();
  const std::size_t size = peer->Command.BufferedSize();
  peer->Leave();
  return size;
}

}  // namespace

TEST_F(TEngineTest, FramesSplitOrJoinedOnTheWireAreCutExactly) {
  StartEngine();
  TTestClient client;
  auto peer = Engine->PeerAt(Connect(client));
  ASSERT_NE(peer, nullptr);

  // Two frames and half of a third in one write.
  const Bytes first = MakeFrame(2, "10001", "10002", "one");
  const Bytes second = MakeFrame(2, "10001", "10002", std::string(500, 'b'));
  const Bytes third = MakeFrame(2, "10001", "10002", "three");
  const std::size_t half = third.size() / 2;
  Bytes bytes = first;
  bytes.insert(bytes.end(), second.begin(), second.end());
  bytes.insert(bytes.end(), third.begin(), third.begin() + static_cast<std::ptrdiff_t>(half));
  ASSERT_TRUE(client.SendBytes(bytes));
  ASSERT_TRUE(Record->WaitFor([&] { return Record->Messages.size() == 2; }));
  ASSERT_TRUE(Eventually([&] { return BufferedOf(peer) == half; }));
  EXPECT_EQ(Record->MessageCount(), 2u);
  ASSERT_TRUE(client.SendBytes(third.data() + half, third.size() - half));
  ASSERT_TRUE(Record->WaitFor([&] { return Record->Messages.size() == 3; }));

  // Three bytes, then the rest.
  const Bytes fourth = MakeFrame(5, "10001", "", "four");
  ASSERT_TRUE(client.SendBytes(fourth.data(), 3));
  ASSERT_TRUE(Eventually([&] { return BufferedOf(peer) == 3; }));
  EXPECT_FALSE(peer->Command.Busy.load());
  EXPECT_EQ(Record->MessageCount(), 3u);
  ASSERT_TRUE(client.SendBytes(fourth.data() + 3, fourth.size() - 3));
  ASSERT_TRUE(Record->WaitFor([&] { return Record->Messages.size() == 4; }));

  std::lock_guard<std::mutex> lock(Record->Mutex);
  // Eight handlers may finish in any order; the frames themselves must be intact.
  std::vector<Bytes> got;
  for (const auto& message : Record->Messages)
    got.push_back(message->FrameBuffer);
  for (const Bytes* expected : {&first, &second, &third, &fourth}) {
    EXPECT_EQ(std::count(got.begin(), got.end(), *expected), 1);
  }
}

TEST_F(TEngineTest, EveryMessageCarriesItsConnectionsSlotAndSession) {
  StartEngine();
  TTestClient clients[3];
  for (auto& client : clients)
    Connect(client);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3; ++i) {
      auto frame = MakeFrame(2, std::to_string(i), "", "");
      ASSERT_TRUE(clients[i].SendBytes(frame));
    }
  }
  ASSERT_TRUE(Record->WaitFor([&] { return Record->Messages.size() == 9; }));
  std::lock_guard<std::mutex> lock(Record->Mutex);
  for (const auto& message : Record->Messages) {
    const auto peer = Engine->PeerAt(message->PeerSlot);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(message->FromCode, std::to_string(peer->Slot));
    EXPECT_EQ(message->SessionId, peer->SessionId);
  }
}

// Bytes a connection left behind go with it: the next connection in the same slot starts
// with an empty buffer, and its messages carry its own session.
TEST_F(TEngineTest, ReusedSlotStartsWithAnEmptyBuffer) {
  StartEngine();
  TTestClient first;
  ASSERT_EQ(Connect(first), 0);
  const std::string firstSession = Engine->PeerAt(0)->SessionId;
  const Bytes frame = MakeFrame(2, "first", "", "");
  ASSERT_TRUE(first.SendBytes(frame.data(), frame.size() - 5));
  ASSERT_TRUE(Eventually([&] {
    auto peer = Engine->PeerAt(0);
    return peer && BufferedOf(peer) == frame.size() - 5;
  }));
  first.Close();
  ASSERT_TRUE(Eventually([&] { return Engine->PeerAt(0) == nullptr; }));

  TTestClient second;
  ASSERT_EQ(Connect(second), 0);
  const Bytes next = MakeFrame(2, "second", "", "");
  ASSERT_TRUE(second.SendBytes(next));
  ASSERT_TRUE(Record->WaitFor([&] { return Record->Messages.size() == 1; }));
  std::lock_guard<std::mutex> lock(Record->Mutex);
  EXPECT_EQ(Record->Messages[0]->FromCode, "second");
  EXPECT_EQ(Record->Messages[0]->FrameBuffer, next);
  EXPECT_NE(Record->Messages[0]->SessionId, firstSession);
  EXPECT_EQ(Record->Messages[0]->SessionId, Engine->PeerAt(0)->SessionId);
}

// A FrameLength outside 58..MaxFrameLength ends that connection only.
TEST_F(TEngineTest, BadFrameLengthEndsOnlyItsOwnConnection) {
  constexpr std::int32_t kMax = 4096;
  StartEngine(16, [](TSuperTcpServer& engine) { engine.MaxFrameLength = kMax; });
  TTestClient good;
  Connect(good);
  const std::int32_t lengths[] = {57, 0, -1, INT_MIN, INT_MAX, kMax + 1};
  std::size_t handled = 0;
  for (std::int32_t length : lengths) {
    SCOPED_TRACE(length);
    TTestClient bad;
    const std::int32_t slot = Connect(bad);
    Bytes bytes(4 + 100, 0x41);
    std::memcpy(bytes.data(), &length, 4);
    ASSERT_TRUE(bad.SendBytes(bytes));
    EXPECT_TRUE(bad.ExpectClosed());
    ASSERT_TRUE(Eventually([&] { return Engine->PeerAt(slot) == nullptr; }));

    auto frame = MakeFrame(2, "ok", "", std::to_string(length));
    ASSERT_TRUE(good.SendBytes(frame));
    ++handled;
    ASSERT_TRUE(Record->WaitFor([&] { return Record->Messages.size() == handled; }));
  }
  // The largest accepted frame still goes through.
  auto largest = MakeFrame(2, "", "", std::string(kMax - 58, 'z'));
  ASSERT_TRUE(good.SendBytes(largest));
  ASSERT_TRUE(Record->WaitFor([&] { return Record->Messages.size() == handled + 1; }));
  EXPECT_TRUE(Eventually([&] { return Engine->ConnectedCount.load() == 1; }));
}

// A peer found by a worker stays valid after its connection is gone: its lock, its buffer
// and its socket (which is only closed when the last holder lets go) can still be used.
TEST_F(TEngineTest, PeerStaysAliveWhileHeldAfterDisconnect) {
  StartEngine();
  TTestClient client;
  auto peer = Engine->PeerAt(Connect(client));
  ASSERT_NE(peer, nullptr);
  const int socket = peer->Socket;
  client.Close();
  // The loop thread lets go of it last thing in its disconnect; after that ours is the only
  // reference.
  ASSERT_TRUE(Eventually([&] { return peer.use_count() == 1; }));
  EXPECT_EQ(Engine->ConnectedCount.load(), 0);
  EXPECT_EQ(Engine->PeerAt(peer->Slot), nullptr);

  EXPECT_NE(::fcntl(socket, F_GETFD), -1);  // still ours, not reused
  TMessageObject reply;
  reply.Content = "too late";
  peer->Enter();
  peer->Send(reply);  // to a shut-down socket: fails quietly, raises no SIGPIPE
  peer->Leave();
  peer.reset();
  EXPECT_EQ(::fcntl(socket, F_GETFD), -1);
}

TEST_F(TEngineTest, LargeSendReachesAClientThatReads) {
  StartEngine();
  TTestClient client;
  auto peer = Engine->PeerAt(Connect(client));
  ASSERT_NE(peer, nullptr);
  TMessageObject big;
  big.MsgType = 2;
  big.Content.assign(8 << 20, 'q');
  std::thread sender([&] {
    peer->Enter();
    peer->Send(big);
    peer->Leave();
  });
  auto received = client.ReadMessage(std::chrono::seconds(30));
  sender.join();
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(received->Content, big.Content);
  EXPECT_TRUE(Eventually([&] { return Engine->ConnectedCount.load() == 1; }));
}

// A client that stops reading cannot hold a sender (and the locks it holds) for ever: after
// the send time-out without progress the connection is shut down and taken down.
TEST_F(TEngineTest, SendToAClientThatStopsReadingTimesOut) {
  StartEngine(16,
              [](TSuperTcpServer& engine) { engine.SendTimeout = std::chrono::milliseconds(300); });
  TTestClient stalled;
  auto peer = Engine->PeerAt(Connect(stalled, 4096));
  ASSERT_NE(peer, nullptr);
  TTestClient other;
  Connect(other);

  TMessageObject big;
  big.Content.assign(32 << 20, 'q');  // more than every socket buffer on the way can hold
  peer->Enter();
  peer->Send(big);
  peer->Leave();
  ASSERT_TRUE(Record->WaitFor([&] {
    for (const auto& event : Record->Events) {
      if (!event.Connected && event.Slot == peer->Slot)
        return true;
    }
    return false;
  }));
  EXPECT_TRUE(stalled.ExpectClosed(std::chrono::seconds(30)));
  EXPECT_TRUE(Eventually([&] { return Engine->ConnectedCount.load() == 1; }));

  auto frame = MakeFrame(2, "other", "", "");
  ASSERT_TRUE(other.SendBytes(frame));
  EXPECT_TRUE(Record->WaitFor([&] { return Record->Messages.size() == 1; }));
}

TEST_F(TEngineTest, MarkPresenceWakesThePresenceThread) {
  Record->PresenceWait = std::chrono::minutes(10);  // only a mark or Stop ends a wait
  StartEngine();
  TTestClient client;
  auto peer = Engine->PeerAt(Connect(client));
  ASSERT_NE(peer, nullptr);
  peer->MarkPresence();
  EXPECT_TRUE(Record->WaitFor([&] { return Record->PresenceWakes >= 1; }));
  peer->Enter();
  EXPECT_EQ(peer->PresencePending, 1);
  peer->Leave();
  EXPECT_TRUE(Engine->Stop());  // returns although the handler asked for a 10-minute wait
}

// Relayed frames held back while messages are queued still reach their client: while the
// queue never runs dry, once they have waited the hold time; otherwise when it runs dry.
TEST_F(TEngineTest, HeldBackRelayedFramesAreAlwaysPushed) {
  StartEngine();
  TTestClient client;
  auto peer = Engine->PeerAt(Connect(client));
  ASSERT_NE(peer, nullptr);
  Record->SetGate(TEngineRecord::TGate::Hold);
  Engine->MessageQueue.Push(std::make_unique<TMessageObject>());
  TMessageObject relayed;
  relayed.MsgType = 2;
  relayed.Content = "while busy";
  Engine->SendRelayed(peer, relayed);

  // The test stands in for the message threads, which check after every message.
  std::unique_ptr<TMessageObject> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!got && std::chrono::steady_clock::now() < deadline) {
    Engine->PushHeldFrames();
    got = client.ReadMessage(std::chrono::milliseconds(20));
  }
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Content, "while busy");

  relayed.Content = "then idle";
  Engine->SendRelayed(peer, relayed);
  Record->SetGate(TEngineRecord::TGate::Open);  // the queued message is handled: dry
  got = client.ReadMessage(std::chrono::seconds(10));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Content, "then idle");
  EXPECT_TRUE(Record->WaitFor([&] { return Record->Messages.size() == 1; }));
}
