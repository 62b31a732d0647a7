#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "TEngineFixture.h"

namespace {

class TUpkeepTest : public TEngineTransportTest {};

int SocketOption(int socket, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(socket, level, name, &value, &size) != 0)
    return -1;
  return value;
}

}  // namespace

// Every accepted connection, plain or TLS, carries the keepalive the options ask for, so a
// client whose machine went away is noticed by the kernel even while nothing is sent to it.
TEST_P(TUpkeepTest, EveryAcceptedConnectionProbesWithTheConfiguredKeepalive) {
  StartEngine(16, [](TEngineOptions& options) {
    options.KeepaliveIdle = std::chrono::seconds(7);
    options.KeepaliveInterval = std::chrono::seconds(3);
    options.KeepaliveProbes = 4;
  });
  TTestClient client;
  const auto peer = Engine->PeerAt(Connect(client));
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(SocketOption(peer->Socket, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(SocketOption(peer->Socket, IPPROTO_TCP, TCP_KEEPIDLE), 7);
  EXPECT_EQ(SocketOption(peer->Socket, IPPROTO_TCP, TCP_KEEPINTVL), 3);
  EXPECT_EQ(SocketOption(peer->Socket, IPPROTO_TCP, TCP_KEEPCNT), 4);
}

INSTANTIATE_TEST_SUITE_P(Transports, TUpkeepTest, ::testing::Bool(), TransportName);

namespace {

struct TRelayCase {
  const char* Name;
  bool AtOnce;  // relayed on the loop thread, else on the message threads
  bool Tls;     // the reader connects over TLS
};

// A sender floods one reader through a relay. Small limits, so the test moves little data:
// the reader's output may hold kSoftLimit before its sender is held, and kHardCap at most.
class TSlowReaderTest : public TEngineTest, public ::testing::WithParamInterface<TRelayCase> {
 protected:
  static constexpr std::size_t kSoftLimit = 32 * 1024;
  static constexpr std::size_t kHardCap = 256 * 1024;
  static constexpr std::size_t kPendingBytes = 64 * 1024;
  static constexpr std::chrono::milliseconds kStall{1000};
  static constexpr int kChats = 400;
  static constexpr std::size_t kChatSize = 1024;

  void StartRelay() {
    auto handler = std::make_unique<TRelayHandler>(GetParam().AtOnce);
    Relay = handler.get();
    StartEngineWith(std::move(handler), 16, [](TEngineOptions& options) {
      options.OutputSoftLimit = kSoftLimit;
      options.MaxOutputBytes = kHardCap;
      options.MaxPendingBytes = kPendingBytes;
      options.OutputStallTimeout = kStall;
      options.Tls = TTestCertificate::Shared().Context;
    });
  }

  // Connects the reader (over TLS when the case says so) and makes it the relay's target. Small
  // socket buffers at both ends, so the kernel holds little for it and what the flood leaves
  // over waits in the engine.
  std::shared_ptr<TSuperTcpPeer> ConnectReader(TTestClient& reader) {
    OverTls = GetParam().Tls;
    const std::int32_t slot = Connect(reader, 16 * 1024);
    OverTls = false;
    auto peer = Engine->PeerAt(slot);
    if (peer) {
      const int sendBuffer = 16 * 1024;
      ::setsockopt(peer->Socket, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
      Relay->SetTarget(peer->Id());
    }
    return peer;
  }

  // Every chat at once, numbered in FromCode; the write blocks while the engine holds the
  // sender back.
  static std::vector<std::uint8_t> Flood() {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < kChats; ++i) {
      const auto frame = MakeFrame(2, std::to_string(i), "reader", std::string(kChatSize, 'c'));
      bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
  }

  bool ClosedEvent(std::int32_t slot) {
    for (const auto& event : Record->EventsCopy()) {
      if (!event.Connected && event.Slot == slot)
        return true;
    }
    return false;
  }

  TRelayHandler* Relay = nullptr;
};

std::string RelayCaseName(const ::testing::TestParamInfo<TRelayCase>& param) {
  return param.param.Name;
}

}  // namespace

// A reader slower than its sender (about 200 KB/s against a flood) is not cut off for what the
// sender sends: the sender is read more slowly instead, the reader's output stays near the soft
// limit, far below the cap that used to close it, and every chat arrives, in order.
TEST_P(TSlowReaderTest, AReaderSlowerThanItsSenderStaysConnectedAndLosesNothing) {
  StartRelay();
  TTestClient reader;
  const auto readerPeer = ConnectReader(reader);
  ASSERT_NE(readerPeer, nullptr);
  TTestClient sender;
  Connect(sender);

  const std::vector<std::uint8_t> flood = Flood();
  std::atomic<bool> sent{false};
  std::thread flooding([&] { sent = sender.SendBytes(flood); });

  constexpr double kBytesPerSecond = 200 * 1000;
  const auto start = std::chrono::steady_clock::now();
  std::size_t readBytes = 0;
  std::size_t mostWaiting = 0;
  int received = 0;
  for (; received < kChats; ++received) {
    const auto message = reader.ReadMessage(std::chrono::seconds(10));
    if (message == nullptr)
      break;
    ASSERT_EQ(message->FromCode, std::to_string(received));
    ASSERT_EQ(message->Content.size(), kChatSize);
    readBytes += message->FrameSize();
    mostWaiting = std::max(mostWaiting, readerPeer->UnsentBytes());
    const auto due = start + std::chrono::microseconds(static_cast<std::int64_t>(
                                 static_cast<double>(readBytes) / kBytesPerSecond * 1e6));
    std::this_thread::sleep_until(due);
  }
  flooding.join();
  EXPECT_EQ(received, kChats);
  EXPECT_TRUE(sent);
  EXPECT_FALSE(ClosedEvent(readerPeer->Slot()));
  EXPECT_EQ(Engine->ConnectedCount(), 2);
  // The flood is larger than the cap; what waited for the reader never came near it.
  EXPECT_GT(flood.size(), kHardCap);
  EXPECT_LT(mostWaiting, kSoftLimit + kPendingBytes + 64 * 1024);
}

// A reader that takes nothing is closed once its socket has taken no byte for the stall time,
// with one line that says so; what waited for it meanwhile stays bounded (its sender is held),
// and the sender, released, goes on.
TEST_P(TSlowReaderTest, AReaderThatTakesNothingIsClosedAfterTheStallTimeWithBoundedOutput) {
  StartRelay();
  TTestClient reader;
  const auto readerPeer = ConnectReader(reader);
  ASSERT_NE(readerPeer, nullptr);
  const std::int32_t readerSlot = readerPeer->Slot();
  TTestClient sender;
  Connect(sender);

  testing::internal::CaptureStderr();
  // More than every buffer on the way holds, until the reader is closed.
  const std::vector<std::uint8_t> flood = Flood();
  std::atomic<bool> stop{false};
  std::atomic<bool> sent{true};
  std::thread flooding([&] {
    while (!stop && sent)
      sent = sender.SendBytes(flood);
  });
  std::size_t mostWaiting = 0;
  const bool closed = Eventually(
      [&] {
        mostWaiting = std::max(mostWaiting, readerPeer->UnsentBytes());
        return ClosedEvent(readerSlot);
      },
      std::chrono::seconds(20));
  stop = true;
  flooding.join();
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(sent);
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("took nothing for 1000 ms"), std::string::npos) << said;
  EXPECT_LT(mostWaiting, kSoftLimit + kPendingBytes + 64 * 1024);
  EXPECT_TRUE(reader.ExpectClosed(std::chrono::seconds(10)));

  // The sender is read again: a chat it sends now is relayed to a connection that has gone,
  // and the sender itself stays.
  ASSERT_TRUE(sender.SendBytes(MakeFrame(2, "after", "reader", "x")));
  EXPECT_TRUE(Eventually([&] { return readerPeer->UnsentBytes() == 0; }));
  EXPECT_EQ(Engine->ConnectedCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Relays, TSlowReaderTest,
                         ::testing::Values(TRelayCase{"AtOncePlain", true, false},
                                           TRelayCase{"QueuedPlain", false, false},
                                           TRelayCase{"AtOnceTls", true, true}),
                         RelayCaseName);
