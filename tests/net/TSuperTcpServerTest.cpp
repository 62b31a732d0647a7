#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "LoopbackEngine.h"
#include "TEngineFixture.h"
#include "TMutexLock.h"

TEST_F(TEngineTest, ConnectAndDisconnectEventsCarryTheClientAddress) {
  StartEngine();
  TTestClient client;
  ASSERT_EQ(Connect(client), 0);
  const std::uint16_t clientPort = client.LocalPort();
  EXPECT_EQ(Engine->ConnectedCount(), 1);
  auto peer = Engine->PeerAt(0);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->Id().Slot, 0);
  EXPECT_TRUE(peer->Id().IsValid());
  peer.reset();

  client.Close();
  ASSERT_TRUE(Record->WaitFor([&] { return Record->Events.size() == 2; }));
  ASSERT_TRUE(Eventually([&] { return Engine->ConnectedCount() == 0; }));
  EXPECT_EQ(Engine->PeerAt(0), nullptr);
  const auto events = Record->EventsCopy();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i].Connected, i == 0);
    EXPECT_EQ(events[i].RemoteIp, "127.0.0.1");
    EXPECT_EQ(events[i].RemotePort, clientPort);
    EXPECT_EQ(events[i].Slot, 0);
  }
}

// Events run on the loop thread with no engine or peer lock held, so a handler may take
// them; the slot is assigned before the connect event. PeerLeaving runs under EngineLock once
// the slot is empty.
TEST_F(TEngineTest, EventsRunWithoutLocksAndLeavingRunsUnderEngineLock) {
  std::atomic<int> slotSeenAtConnect{-2};
  StartEngine(16, [&](TEngineOptions& options) {
    options.OnPeerConnect = [&, record = Record](const TConnectionEvent& connection) {
      TMutexLock engineLock(TEngineAccess(*Engine).EngineLock());
      const auto peer = Engine->PeerAt(connection.Id.Slot);
      if (peer) {
        TMutexLock peerLock(peer->Lock);
        slotSeenAtConnect = peer->Id() == connection.Id ? connection.Id.Slot : -1;
      }
      record->AddEvent(true, connection);
    };
    options.OnPeerDisconnect = [&, record = Record](const TConnectionEvent& connection) {
      TMutexLock engineLock(TEngineAccess(*Engine).EngineLock());
      // Taken and given back at once: this would hang if the engine held it. The connection
      // is still in its slot when the event comes.
      const auto peer = Engine->PeerAt(connection.Id.Slot);
      ASSERT_NE(peer, nullptr);
      { TMutexLock peerLock(peer->Lock); }
      record->AddEvent(false, connection);
    };
  });
  TTestClient client;
  ASSERT_EQ(Connect(client), 0);
  EXPECT_EQ(slotSeenAtConnect.load(), 0);
  const TConnectionId connection = Engine->PeerAt(0)->Id();
  client.Close();
  ASSERT_TRUE(Record->WaitFor([&] { return Record->Leavings.size() == 1; }));
  std::lock_guard<std::mutex> lock(Record->Mutex);
  EXPECT_EQ(Record->Leavings[0].Connection, connection);
  EXPECT_TRUE(Record->Leavings[0].Gone);
  EXPECT_TRUE(Record->Leavings[0].EngineLockHeld);
  EXPECT_EQ(Record->Events.size(), 2u);
}

// A handle names its connection and never the later one that takes its slot: to the handler,
// the old handle is a connection that has gone, and what is sent to it reaches nobody.
TEST_F(TEngineTest, SlotsAreTakenLowestFirstAndAReusedSlotGetsANewHandle) {
  StartEngine();
  TTestClient clients[3];
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(Connect(clients[i]), i);
  const TConnectionId old = Engine->PeerAt(1)->Id();
  EXPECT_NE(old, Engine->PeerAt(0)->Id());
  EXPECT_NE(old, Engine->PeerAt(2)->Id());

  clients[1].Close();
  ASSERT_TRUE(Eventually([&] { return Engine->PeerAt(1) == nullptr; }));
  TTestClient next;
  ASSERT_EQ(Connect(next), 1);
  auto peer = Engine->PeerAt(1);
  ASSERT_NE(peer, nullptr);
  const TConnectionId now = peer->Id();
  EXPECT_EQ(now.Slot, old.Slot);
  EXPECT_NE(now, old);
  EXPECT_EQ(Engine->ConnectedCount(), 3);

  const TEngineAccess access = Engine->Access();
  EXPECT_FALSE(access.IsConnected(old));
  EXPECT_TRUE(access.IsConnected(now));
  TMessageObject message;
  message.MsgType = 2;
  message.Content = "for the old one";
  EXPECT_FALSE(access.Send(old, message));
  EXPECT_EQ(access.LoginCode(old), "");
  message.Content = "for the new one";
  EXPECT_TRUE(access.Send(now, message));
  // The first frame the new connection gets is the one sent to its own handle.
  const auto got = next.ReadMessage();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Content, "for the new one");
}

TEST_F(TEngineTest, FullTableClosesTheNextConnectionWithoutAnEvent) {
  StartEngine(3);
  TTestClient clients[3];
  for (auto& client : clients)
    Connect(client);
  ASSERT_EQ(Engine->ConnectedCount(), 3);

  TTestClient extra(Engine->BoundPort());
  ASSERT_TRUE(extra.IsConnected());  // the kernel accepts it; the engine closes it at once
  EXPECT_TRUE(extra.ExpectClosed());
  EXPECT_EQ(Engine->ConnectedCount(), 3);
  EXPECT_EQ(Record->EventsCopy().size(), 3u);

  // The table still serves the connections it holds.
  auto frame = MakeFrame(2, "a", "b", "still here");
  ASSERT_TRUE(clients[2].SendBytes(frame));
  ASSERT_TRUE(Record->WaitFor([&] { return Record->Messages.size() == 1; }));
}

TEST_F(TEngineTest, StopOnANeverStartedOrStoppedEngineDoesNothing) {
  TSuperTcpServer idle(LoopbackEngine(4));
  idle.Stop();
  idle.Stop();
  EXPECT_EQ(idle.BoundPort(), 0);

  StartEngine();
  const std::uint16_t port = Engine->BoundPort();
  Engine->Stop();
  Engine->Stop();
  EXPECT_EQ(Engine->BoundPort(), 0);
  TTestClient late;
  EXPECT_FALSE(late.Connect(port));  // nothing listens any more
}

TEST_F(TEngineTest, BindFailureIsReported) {
  StartEngine();
  TSuperTcpServer second(LoopbackEngine(4, Engine->BoundPort()));
  EXPECT_FALSE(second.Start());
  EXPECT_EQ(second.LastError(), "绑定套接字失败");
  second.Stop();  // after a failed start: must neither hang nor crash

  TEngineOptions badOptions = LoopbackEngine(4);
  badOptions.BindAddress = "not-an-address";
  TSuperTcpServer badAddress(std::move(badOptions));
  EXPECT_FALSE(badAddress.Start());
  EXPECT_EQ(badAddress.LastError(), "绑定套接字失败");
}

TEST_F(TEngineTest, StopShutsOpenConnectionsWithoutEvents) {
  StartEngine();
  TTestClient clients[2];
  for (auto& client : clients)
    Connect(client);
  Engine->Stop();
  for (auto& client : clients)
    EXPECT_TRUE(client.ExpectClosed());
  EXPECT_EQ(Record->EventsCopy().size(), 2u);  // the two connects only
  EXPECT_EQ(Engine->ConnectedCount(), 2);
}

TEST_F(TEngineTest, DestructionReleasesOpenConnections) {
  StartEngine();
  TTestClient clients[2];
  std::weak_ptr<TSuperTcpPeer> peers[2];
  for (int i = 0; i < 2; ++i)
    peers[i] = Engine->PeerAt(Connect(clients[i]));
  Engine.reset();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(peers[i].expired());
    EXPECT_TRUE(clients[i].ExpectClosed());
  }
  EXPECT_EQ(Record->EventsCopy().size(), 2u);
}

// Messages not handled when the engine goes away reach the handler's drain, each once and,
// but for the one a message thread was in the middle of, in the order they were sent.
TEST_F(TEngineTest, DestructionHandsQueuedMessagesToTheHandler) {
  StartEngine();
  Record->SetGate(TEngineRecord::TGate::Hold);
  TTestClient client;
  auto peer = Engine->PeerAt(Connect(client));
  ASSERT_NE(peer, nullptr);
  constexpr std::size_t kCount = 12;
  for (std::size_t i = 0; i < kCount; ++i) {
    auto frame = MakeFrame(2, "a", "b", std::to_string(i));
    ASSERT_TRUE(client.SendBytes(frame));
  }
  // All received and cut, the first held in the handler.
  ASSERT_TRUE(
      Eventually([&] { return peer->PendingInput().Frames == kCount && BufferedOf(peer) == 0; }));
  ASSERT_TRUE(Record->WaitFor([&] { return Record->Waiting == 1; }));
  peer.reset();
  Engine.reset();
  std::lock_guard<std::mutex> lock(Record->Mutex);
  EXPECT_EQ(Record->DrainCalls, 1);
  EXPECT_TRUE(Record->Messages.empty());
  std::vector<std::string> contents;
  for (const auto& message : Record->Drained)
    contents.push_back(message->Content);
  std::vector<std::string> expected;
  for (std::size_t i = 1; i < kCount; ++i)
    expected.push_back(std::to_string(i));
  expected.push_back("0");  // the held one went back last
  EXPECT_EQ(contents, expected);
}

// Out of descriptors, a waiting client is accepted and closed instead of being left in the
// backlog (which would keep the loop spinning on a readable listening socket); once
// descriptors are free again clients are served as before.
TEST_F(TEngineTest, OutOfDescriptorsTurnsClientsAwayAndRecovers) {
  // Keep the handler idle while descriptors are short: the sanitizer runtime's first check of
  // a virtual call needs a descriptor and would misreport.
  Record->PresenceWait = std::chrono::minutes(10);
  // The C library reads the number of CPUs from a file when a thread's first allocation needs
  // a new heap arena and the number of arenas is not capped. An engine thread doing that just
  // as the lowest free descriptor is measured below would leave a hole under the tight limit,
  // and the engine would accept into it. Capped at the library's own default, nothing is read.
  ::mallopt(M_ARENA_MAX, static_cast<int>(8 * std::max(1U, std::thread::hardware_concurrency())));
  StartEngine();
  ASSERT_TRUE(Record->WaitFor([&] { return Record->PresenceCalls == 1; }));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Descriptors are numbered lowest first: with the limit just above the lowest free number,
  // the client's own socket is the last descriptor this process can open.
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  TTestClient refused;
  const bool connected = refused.Connect(Engine->BoundPort());
  const bool closed = connected && refused.ExpectClosed();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(closed);
  EXPECT_EQ(Engine->ConnectedCount(), 0);
  EXPECT_TRUE(Record->EventsCopy().empty());

  TTestClient later;
  EXPECT_EQ(Connect(later), 0);
}

TEST(TSuperTcpServerLimits, StartRaisesTheOpenFileLimitForItsCapacity) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 1200) {
    GTEST_SKIP() << "needs a finite hard limit of at least 1200 descriptors";
  }
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    TSuperTcpServer engine(LoopbackEngine(1000));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(engine.Start());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_GE(now.rlim_cur, 1064u);
  }
  {
    // More than the hard limit allows: raised as far as it goes, and said once.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    TSuperTcpServer engine(LoopbackEngine(static_cast<std::int32_t>(saved.rlim_max)));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(engine.Start());
    const std::string said = testing::internal::GetCapturedStderr();
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// A connection that has not logged in holds little for long: it is closed once the login
// time-out passes while none of its requests is being handled, it is closed when a frame of
// its own grows past a small cap, and an address may hold only so many of them. Logging in
// lifts all three.
TEST_F(TEngineTest, ConnectionsThatHaveNotLoggedInAreBounded) {
  StartEngine(16, [](TEngineOptions& options) {
    options.LoginTimeout = std::chrono::milliseconds(300);
    options.MaxNotLoggedInPerAddress = 0;
  });
  TTestClient idle;
  TTestClient busy;
  TTestClient member;
  Connect(idle);
  const std::int32_t busySlot = Connect(busy);
  const std::int32_t memberSlot = Connect(member);
  Engine->MarkLoggedIn(*Engine->PeerAt(memberSlot));
  Record->SetGate(TEngineRecord::TGate::Hold);
  ASSERT_TRUE(busy.SendBytes(MakeFrame(2, "busy", "", "")));
  ASSERT_TRUE(Record->WaitFor([&] { return Record->Waiting == 1; }));
  EXPECT_TRUE(idle.ExpectClosed());
  EXPECT_NE(Engine->PeerAt(busySlot), nullptr);  // its request is still being handled
  Record->SetGate(TEngineRecord::TGate::Open);
  EXPECT_TRUE(busy.ExpectClosed());
  ASSERT_TRUE(member.SendBytes(MakeFrame(2, "member", "", "")));
  ASSERT_TRUE(Record->WaitFor([&] { return Record->Messages.size() == 2; }));
  EXPECT_EQ(Engine->PeerAt(memberSlot)->Id(), Record->Messages[1]->Sender);
  member.Close();
  Engine.reset();

  StartEngine(16, [](TEngineOptions& options) { options.MaxNotLoggedInPerAddress = 3; });
  const std::size_t handled = Record->MessageCount();
  std::vector<TTestClient> strangers(3);
  std::vector<std::int32_t> slots;
  for (auto& stranger : strangers)
    slots.push_back(Connect(stranger));
  // Past the cap a connection waits its turn, unread; a login makes room, and so does a
  // stranger that leaves. Whoever came first goes first.
  TTestClient fourth;
  TTestClient fifth;
  for (TTestClient* waiting : {&fourth, &fifth}) {
    ASSERT_TRUE(waiting->Connect(Engine->BoundPort()));
    ASSERT_TRUE(waiting->SendBytes(MakeFrame(2, waiting == &fourth ? "fourth" : "fifth", "", "")));
  }
  // Proof that the waiting ones were not read: a frame of a stranger is handled, and theirs are
  // not before it.
  ASSERT_TRUE(strangers[1].SendBytes(MakeFrame(2, "marker", "", "")));
  const auto handledFrom = [&](std::size_t i) {
    EXPECT_TRUE(Record->WaitFor([&] { return Record->Messages.size() > handled + i; }));
    std::lock_guard<std::mutex> lock(Record->Mutex);
    return Record->Messages.size() > handled + i ? Record->Messages[handled + i]->FromCode : "";
  };
  EXPECT_EQ(handledFrom(0), "marker");
  EXPECT_TRUE(Engine->MarkLoggedIn(*Engine->PeerAt(slots[0])));
  EXPECT_EQ(handledFrom(1), "fourth");
  strangers[1].Close();
  EXPECT_EQ(handledFrom(2), "fifth");

  // A large frame still coming: too much before a login, fine after one.
  const auto large = MakeFrame(2, "large", "", std::string(100 << 10, 'x'));
  const std::size_t part = 70 << 10;
  ASSERT_TRUE(strangers[2].SendBytes(large.data(), part));
  EXPECT_TRUE(strangers[2].ExpectClosed());
  ASSERT_TRUE(strangers[0].SendBytes(large.data(), part));
  ASSERT_TRUE(strangers[0].SendBytes(large.data() + part, large.size() - part));
  ASSERT_TRUE(Record->WaitFor(
      [&] { return !Record->Messages.empty() && Record->Messages.back()->FromCode == "large"; }));
}

// What one address may hold: so many not logged in (the next ones wait), so many waiting (the
// next one is closed), so many logged in (a login past that closes its connection); each
// refusal is said once per episode, however often it repeats.
TEST_F(TEngineTest, OneAddressHoldsOnlySoManyConnections) {
  StartEngine(16, [](TEngineOptions& options) {
    options.MaxNotLoggedInPerAddress = 1;
    options.MaxLoggedInPerAddress = 2;
  });
  testing::internal::CaptureStderr();
  TTestClient first;
  const std::int32_t firstSlot = Connect(first);
  std::vector<TTestClient> waiting(2);
  for (auto& client : waiting)
    ASSERT_TRUE(client.Connect(Engine->BoundPort()));
  for (int i = 0; i < 3; ++i) {
    TTestClient refused;
    ASSERT_TRUE(refused.Connect(Engine->BoundPort()));
    EXPECT_TRUE(refused.ExpectClosed()) << i;
  }
  EXPECT_TRUE(Engine->MarkLoggedIn(*Engine->PeerAt(firstSlot)));
  // The first waiting one went in, and the connect event names it.
  ASSERT_TRUE(Record->WaitFor([&] { return Record->Events.size() == 2; }));
  EXPECT_EQ(Record->EventsCopy()[1].RemotePort, waiting[0].LocalPort());
  const auto second = Engine->PeerAt(Record->EventsCopy()[1].Slot);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(Engine->MarkLoggedIn(*second));
  ASSERT_TRUE(Record->WaitFor([&] { return Record->Events.size() == 3; }));
  const auto third = Engine->PeerAt(Record->EventsCopy()[2].Slot);
  ASSERT_NE(third, nullptr);
  EXPECT_FALSE(Engine->MarkLoggedIn(*third));
  EXPECT_TRUE(waiting[1].ExpectClosed());
  // A logged-in connection that leaves makes room for the next login.
  first.Close();
  ASSERT_TRUE(Eventually([&] { return Engine->PeerAt(firstSlot) == nullptr; }));
  TTestClient later;
  const auto latest = Engine->PeerAt(Connect(later));
  ASSERT_NE(latest, nullptr);
  EXPECT_TRUE(Engine->MarkLoggedIn(*latest));
  const std::string said = testing::internal::GetCapturedStderr();
  for (const char* cause : {"too many connections waiting from one address",
                            "too many connections logged in from one address"}) {
    std::size_t lines = 0;
    for (std::size_t at = said.find(cause); at != std::string::npos; at = said.find(cause, at + 1))
      ++lines;
    EXPECT_EQ(lines, 1u) << cause << "\n" << said;
  }
}
