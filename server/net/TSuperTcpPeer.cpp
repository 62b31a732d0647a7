#include "TSuperTcpPeer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <random>

#include "TSuperTcpServer.h"

namespace {

std::array<std::uint8_t, 16> RandomBytes() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled < bytes.size()) {
    // Kernels without getrandom: random_device still reads the system's entropy source.
    std::random_device device;
    for (auto& b : bytes)
      b = static_cast<std::uint8_t>(device());
  }
  return bytes;
}

// A random (version 4) GUID as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string NewSessionId() {
  auto bytes = RandomBytes();
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  char text[39];
  std::snprintf(text, sizeof text,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// Waits until the socket can take more bytes. False when the time-out passes first.
bool WaitWritable(int socket, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{socket, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready > 0)
      return true;  // writable, or an error the next send reports
    if (ready == 0)
      return false;
    if (errno != EINTR)
      return true;  // let send report what is wrong
  }
}

}  // namespace

TSuperTcpPeer::TSuperTcpPeer(TSuperTcpServer& server, int socket, std::string remoteIp,
                             int remotePort)
    : Server(server),
      Socket(socket),
      RemoteIp(std::move(remoteIp)),
      RemotePort(remotePort),
      Command(*this),
      SessionId(NewSessionId()) {}

TSuperTcpPeer::~TSuperTcpPeer() {
  if (Socket >= 0)
    ::close(Socket);
}

void TSuperTcpPeer::Send(TMessageObject& message, bool holdBack) {
  message.Serialize();
  SendFrame(message, holdBack);
}

void TSuperTcpPeer::SendFrame(const TMessageObject& message, bool holdBack) {
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (holdBack ? MSG_MORE : 0);
  const std::uint8_t* data = message.FrameData();
  std::size_t left = message.FrameSize();
  while (left > 0) {
    const ssize_t sent = ::send(Socket, data, left, flags);
    if (sent > 0) {
      data += sent;
      left -= static_cast<std::size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The time-out counts from the last progress: a slow reader is waited for, a client
      // that stopped reading is not, since our caller holds this peer's Lock (and maybe
      // EngineLock) all the while.
      if (!WaitWritable(Socket, Server.SendTimeout)) {
        Shutdown();
        return;
      }
    } else {
      return;  // the connection is dead; the loop thread notices and takes it down
    }
  }
}

void TSuperTcpPeer::MarkPresence() {
  OwePresence();
  Server.SignalPresenceMark();
}

void TSuperTcpPeer::OwePresence() {
  std::lock_guard<std::mutex> lock(Lock);
  ++PresencePending;
}

void TSuperTcpPeer::PushHeldFrames() {
  // Setting TCP_NODELAY (it is always on) pushes out what MSG_MORE held back.
  const int noDelay = 1;
  ::setsockopt(Socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
}

void TSuperTcpPeer::Shutdown() {
  ::shutdown(Socket, SHUT_RDWR);
}
