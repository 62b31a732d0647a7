#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "TEngineFixture.h"
#include "TMutexLock.h"
#include "TSendBatch.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

}  // namespace

TEST_P(TEngineTransportTest, FramesSplitOrJoinedOnTheWireAreCutExactly) {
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
    const auto peer = Engine->PeerAt(message->Sender.Slot);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(message->FromCode, std::to_string(peer->Slot()));
    EXPECT_EQ(message->Sender, peer->Id());
  }
}

// Bytes a connection left behind go with it: the next connection in the same slot starts
// with an empty buffer, and its messages carry its own handle.
TEST_F(TEngineTest, ReusedSlotStartsWithAnEmptyBuffer) {
  StartEngine();
  TTestClient first;
  ASSERT_EQ(Connect(first), 0);
  const TConnectionId firstConnection = Engine->PeerAt(0)->Id();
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
  EXPECT_NE(Record->Messages[0]->Sender, firstConnection);
  EXPECT_EQ(Record->Messages[0]->Sender, Engine->PeerAt(0)->Id());
}

// A FrameLength outside 58..MaxFrameLength ends that connection only.
TEST_F(TEngineTest, BadFrameLengthEndsOnlyItsOwnConnection) {
  constexpr std::int32_t kMax = 4096;
  StartEngine(16, [](TEngineOptions& options) { options.MaxFrameLength = kMax; });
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
  EXPECT_TRUE(Eventually([&] { return Engine->ConnectedCount() == 1; }));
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
  EXPECT_EQ(Engine->ConnectedCount(), 0);
  EXPECT_EQ(Engine->PeerAt(peer->Slot()), nullptr);

  EXPECT_NE(::fcntl(socket, F_GETFD), -1);  // still ours, not reused
  TMessageObject reply;
  reply.Content = "too late";
  {
    TMutexLock peerLock(peer->Lock);
    peer->Send(reply);  // to a shut-down socket: fails quietly, raises no SIGPIPE
  }
  peer.reset();
  EXPECT_EQ(::fcntl(socket, F_GETFD), -1);
}

namespace {

// A frame whose content is a byte pattern that shows any shifted, lost or repeated byte.
TMessageObject PatternMessage(std::size_t size, const std::string& fromCode) {
  TMessageObject message;
  message.MsgType = 2;
  message.FromCode = fromCode;
  message.Content.resize(size);
  for (std::size_t i = 0; i < size; ++i)
    message.Content[i] = static_cast<char>(i % 251);
  return message;
}

// Sends from the test thread (no send batch: written at once) under the peer's Lock.
void SendNow(const std::shared_ptr<TSuperTcpPeer>& peer, TMessageObject& message) {
  TMutexLock peerLock(peer->Lock);
  peer->Send(message);
}

// The engine sends no frame above the cap it applies on receive: these tests send 4 MiB ones.
void AllowLargeFrames(TEngineOptions& options) {
  options.MaxFrameLength = 8 << 20;
}

}  // namespace

// A frame above the cap the engine applies on receive never leaves: a client holding the
// server to the same rule would drop the connection. What is sent after it still goes.
TEST_F(TEngineTest, FrameAboveTheReceiveCapIsNotSent) {
  StartEngine();
  TTestClient client;
  auto peer = Engine->PeerAt(Connect(client));
  ASSERT_NE(peer, nullptr);
  TMessageObject over =
      PatternMessage(static_cast<std::size_t>(Engine->Options().MaxFrameLength), "over");
  TMessageObject small = PatternMessage(10, "small");
  testing::internal::CaptureStderr();
  SendNow(peer, over);
  SendNow(peer, small);
  const auto first = client.ReadMessage();
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->FromCode, "small");
  EXPECT_NE(said.find("frame above the frame cap not sent: 127.0.0.1:"), std::string::npos) << said;
}

// The socket takes only part of a large frame; Send returns at once, and the loop thread
// writes the rest as the client reads, byte for byte, ahead of the frame queued after it.
TEST_P(TEngineTransportTest, PartialWriteIsFinishedByTheLoopThreadByteForByte) {
  StartEngine(16, AllowLargeFrames);
  TTestClient client;
  auto peer = Engine->PeerAt(Connect(client, 4096));
  ASSERT_NE(peer, nullptr);
  TMessageObject big = PatternMessage(4 << 20, "big");
  TMessageObject small = PatternMessage(10, "small");
  SendNow(peer, big);
  EXPECT_GT(peer->UnsentBytes(), 0u);  // the client has not read yet: the rest waits
  SendNow(peer, small);

  auto first = client.ReadMessage(std::chrono::seconds(30));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->FromCode, "big");
  EXPECT_TRUE(first->Content == big.Content) << "the large frame changed on the way";
  auto second = client.ReadMessage();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->FromCode, "small");
  EXPECT_EQ(second->Content, small.Content);
  EXPECT_TRUE(Eventually([&] { return peer->UnsentBytes() == 0; }));
  EXPECT_EQ(Engine->ConnectedCount(), 1);
}

// A client that stops reading is closed once more than MaxOutputBytes wait for it, alone,
// with one line on standard error; sending to it never blocks, and the others are served.
TEST_P(TEngineTransportTest, AClientPastTheOutputCapIsClosedAloneWithOneLogLine) {
  constexpr std::size_t kCap = 256 * 1024;
  StartEngine(16, [](TEngineOptions& options) { options.MaxOutputBytes = kCap; });
  TTestClient stalled;
  const std::int32_t slot = Connect(stalled, 4096);
  auto peer = Engine->PeerAt(slot);
  ASSERT_NE(peer, nullptr);
  TTestClient other;
  Connect(other);

  testing::internal::CaptureStderr();
  TMessageObject chunk = PatternMessage(64 * 1024, "x");
  const auto closed = [&] {
    for (const auto& event : Record->EventsCopy()) {
      if (!event.Connected && event.Slot == slot)
        return true;
    }
    return false;
  };
  // Far more than the cap and every socket buffer on the way; each Send returns at once.
  for (int i = 0; i < 1024 && !closed(); ++i)
    SendNow(peer, chunk);
  const bool wasClosed = Record->WaitFor([&] {
    for (const auto& event : Record->Events) {
      if (!event.Connected && event.Slot == slot)
        return true;
    }
    return false;
  });
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(wasClosed);
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("did not read"), std::string::npos) << said;
  EXPECT_TRUE(stalled.ExpectClosed(std::chrono::seconds(30)));
  EXPECT_EQ(peer->UnsentBytes(), 0u);  // what waited for it is given back

  auto frame = MakeFrame(2, "other", "", "");
  ASSERT_TRUE(other.SendBytes(frame));
  EXPECT_TRUE(Record->WaitFor([&] { return Record->Messages.size() == 1; }));
  EXPECT_EQ(Engine->ConnectedCount(), 1);
}

// A connection holds at most one presence notice that has not begun to leave: a newer one
// replaces it and goes behind what was queued meanwhile, so the client gets the newest list,
// in order with everything else.
TEST_P(TEngineTransportTest, PresenceNoticeReplacedWhileUnsentLeavesTheNewest) {
  StartEngine(16, AllowLargeFrames);
  TTestClient client;
  auto peer = Engine->PeerAt(Connect(client, 4096));
  ASSERT_NE(peer, nullptr);
  TMessageObject blocker = PatternMessage(4 << 20, "blocker");
  SendNow(peer, blocker);
  ASSERT_GT(peer->UnsentBytes(), 0u);

  const auto notice = [](const std::string& list) {
    TMessageObject presence;
    presence.MsgType = 4;
    presence.FromCode = "*";
    presence.Content = list;
    presence.Serialize();
    return std::make_shared<const std::vector<std::uint8_t>>(presence.FrameBuffer);
  };
  TMessageObject between = PatternMessage(5, "between");
  TMessageObject marker = PatternMessage(5, "marker");
  {
    TMutexLock peerLock(peer->Lock);
    peer->SendPresence(notice("old\r\n"));
    peer->Send(between);
    peer->SendPresence(notice("old\r\nnew\r\n"));
  }
  EXPECT_TRUE(peer->HasUnsentPresence());
  SendNow(peer, marker);

  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    auto message = client.ReadMessage(std::chrono::seconds(30));
    ASSERT_NE(message, nullptr) << i;
    got.push_back(message->MsgType == 4 ? "presence " + message->Content : message->FromCode);
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{"blocker", "between", "presence old\r\nnew\r\n", "marker"}));
}

// A client sending faster than its frames are handled is not read past the limits until
// they are handled, not dropped; every frame is then handled, in order, and the others are
// served all the while.
TEST_F(TEngineTest, AFloodingClientIsPausedNotDroppedAndEveryFrameIsHandled) {
  constexpr std::uint32_t kMaxFrames = 16;
  constexpr std::size_t kMaxBytes = 4096;
  StartEngine(16, [](TEngineOptions& options) {
    options.MaxPendingFrames = kMaxFrames;
    options.MaxPendingBytes = kMaxBytes;
  });
  TTestClient flooder;
  auto peer = Engine->PeerAt(Connect(flooder));
  ASSERT_NE(peer, nullptr);
  const int sendBuffer = 8192;  // so the flooder's own buffer cannot hide the pause
  ::setsockopt(flooder.Descriptor(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  TTestClient other;
  Connect(other);
  Record->HoldCode("flood");

  constexpr int kFrames = 20000;
  const Bytes sample = MakeFrame(2, "flood", "", "00000");
  std::atomic<bool> allSent{false};
  std::thread sender([&] {
    for (int i = 0; i < kFrames; ++i) {
      char text[6];
      std::snprintf(text, sizeof text, "%05d", i);
      if (!flooder.SendBytes(MakeFrame(2, "flood", "", text)))
        return;
    }
    allSent = true;
  });
  // Paused, and the flooder cannot write any more: the engine holds what the limits allow.
  const auto writable = [&] {
    pollfd entry{flooder.Descriptor(), POLLOUT, 0};
    return ::poll(&entry, 1, 0) > 0;
  };
  ASSERT_TRUE(Eventually([&] { return peer->PendingInput().ReadPaused && !writable(); }));
  const auto held = peer->PendingInput();
  EXPECT_LE(held.Bytes, 2 * kMaxBytes + sample.size());
  EXPECT_LE(held.Frames, (2 * kMaxBytes) / sample.size() + 1);
  EXPECT_FALSE(allSent.load());

  // Another client is served while the flooder waits.
  ASSERT_TRUE(other.SendBytes(MakeFrame(2, "other", "", "")));
  ASSERT_TRUE(Record->WaitFor([&] { return Record->Messages.size() == 1; }));

  Record->HoldCode("");
  ASSERT_TRUE(Record->WaitFor([&] { return Record->Messages.size() == kFrames + 1; },
                              std::chrono::seconds(60)));
  sender.join();
  EXPECT_TRUE(allSent.load());
  std::lock_guard<std::mutex> lock(Record->Mutex);
  int next = 0;
  for (const auto& message : Record->Messages) {
    if (message->FromCode != "flood")
      continue;
    char text[6];
    std::snprintf(text, sizeof text, "%05d", next++);
    ASSERT_EQ(message->Content, text);
  }
  EXPECT_EQ(next, kFrames);
  EXPECT_EQ(Engine->ConnectedCount(), 2);
}

// Frames the loop thread handles itself and frames that go to a message thread stay in the
// order their connection sent them: a frame behind one that is queued (here a slow one every
// so often) is queued too, however cheap it would be. Reading pauses and resumes through both
// paths, and once all is handled the connection holds nothing against its limits.
TEST_F(TEngineTest, FramesHandledAtOnceAndQueuedKeepTheirConnectionsOrder) {
  Record->AtOnceType = 2;
  Record->SlowType = 9;
  StartEngine(16, [](TEngineOptions& options) {
    options.MaxPendingFrames = 16;
    options.MaxPendingBytes = 2048;
  });
  TTestClient client;
  auto peer = Engine->PeerAt(Connect(client));
  ASSERT_NE(peer, nullptr);
  constexpr int kFrames = 3000;
  std::thread sender([&] {
    Bytes burst;
    for (int i = 0; i < kFrames; ++i) {
      char text[6];
      std::snprintf(text, sizeof text, "%05d", i);
      const Bytes frame = MakeFrame(i % 97 == 5 ? 9 : 2, "a", "", text);
      burst.insert(burst.end(), frame.begin(), frame.end());
      if (burst.size() > 4000 || i + 1 == kFrames) {
        if (!client.SendBytes(burst))
          return;
        burst.clear();
      }
    }
  });
  ASSERT_TRUE(Record->WaitFor([&] { return Record->Messages.size() == kFrames; },
                              std::chrono::seconds(60)));
  sender.join();
  {
    std::lock_guard<std::mutex> lock(Record->Mutex);
    for (int i = 0; i < kFrames; ++i) {
      char text[6];
      std::snprintf(text, sizeof text, "%05d", i);
      ASSERT_EQ(Record->Messages[static_cast<std::size_t>(i)]->Content, text);
    }
    EXPECT_GT(Record->HandledAtOnce, 0);
    EXPECT_LT(Record->HandledAtOnce, kFrames);
  }
  ASSERT_TRUE(Eventually([&] {
    const auto pending = peer->PendingInput();
    return pending.Frames == 0 && pending.Bytes == 0 && !pending.ReadPaused;
  }));
}

// Frames still arriving are bounded for all connections together: past the bound, the
// connection holding the most of them is closed with one log line, and the others go on.
TEST_F(TEngineTest, UnfinishedFramesPastTheBoundCloseTheLargestHolder) {
  constexpr std::int32_t kMaxFrame = 64 * 1024;
  StartEngine(16, [](TEngineOptions& options) {
    options.MaxFrameLength = kMaxFrame;
    options.MaxUnfinishedBytes = 64 * 1024;
  });
  TTestClient small;
  TTestClient large;
  TTestClient good;
  const std::int32_t smallSlot = Connect(small);
  const std::int32_t largeSlot = Connect(large);
  Connect(good);
  const Bytes smallFrame = MakeFrame(2, "small", "", std::string(60000, 's'));
  const Bytes largeFrame = MakeFrame(2, "large", "", std::string(60000, 'l'));
  ASSERT_TRUE(small.SendBytes(smallFrame.data(), 20000));
  ASSERT_TRUE(Eventually([&] { return BufferedOf(Engine->PeerAt(smallSlot)) == 20000; }));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(large.SendBytes(largeFrame.data(), 50000));
  EXPECT_TRUE(large.ExpectClosed(std::chrono::seconds(30)));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_TRUE(Eventually([&] { return Engine->PeerAt(largeSlot) == nullptr; }));

  ASSERT_TRUE(small.SendBytes(smallFrame.data() + 20000, smallFrame.size() - 20000));
  ASSERT_TRUE(good.SendBytes(MakeFrame(2, "good", "", "")));
  ASSERT_TRUE(Record->WaitFor([&] { return Record->Messages.size() == 2; }));
}

TEST_F(TEngineTest, SignalPresenceMarkWakesThePresenceThread) {
  Record->PresenceWait = std::chrono::minutes(10);  // only a mark or Stop ends a wait
  StartEngine();
  ASSERT_TRUE(Record->WaitFor([&] { return Record->PresenceCalls == 1; }));
  Engine->Access().SignalPresenceMark();
  EXPECT_TRUE(Record->WaitFor([&] { return Record->PresenceWakes >= 1; }));
  Engine->Stop();  // returns although the handler asked for a 10-minute wait
}

// Inside a send batch, frames wait for the batch's end and then leave together, in order.
TEST_F(TEngineTest, FramesSentInABatchLeaveWhenItEnds) {
  StartEngine();
  TTestClient client;
  auto peer = Engine->PeerAt(Connect(client));
  ASSERT_NE(peer, nullptr);
  TMessageObject message = PatternMessage(3, "");
  {
    TSendBatch batch(Engine->WriteScheduler());
    for (const char* code : {"one", "two", "six"}) {
      message.FromCode = code;
      SendNow(peer, message);
    }
    EXPECT_EQ(peer->UnsentBytes(), 3 * message.FrameSize());
  }
  for (const char* code : {"one", "two", "six"}) {
    auto got = client.ReadMessage();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->FromCode, code);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, TEngineTransportTest, ::testing::Bool(), TransportName);

// A handler that throws loses that message only: the operator reads one line naming its type
// and connection, and the connection's next message is handled.
TEST_F(TEngineTest, AHandlerThatThrowsCostsOneMessageAndSaysSo) {
  Record->ThrowType = 7;
  StartEngine();
  TTestClient client;
  const std::int32_t slot = Connect(client);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(client.SendBytes(MakeFrame(7, "thrower", "", "")));
  ASSERT_TRUE(client.SendBytes(MakeFrame(2, "after", "", "")));
  ASSERT_TRUE(Record->WaitFor([&] { return Record->Messages.size() == 1; }));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Record->Messages[0]->FromCode, "after");
  EXPECT_NE(err.find("message type 7 of connection " + std::to_string(slot) + "."),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("handler failed on purpose"), std::string::npos) << err;
}
