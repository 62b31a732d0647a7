#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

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
