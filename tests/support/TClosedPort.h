#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "LoopbackSocket.h"

// A port on 127.0.0.1 that refuses every connection for as long as this lives: bound and not
// listening, so no other process (another test running in parallel) can take it meanwhile.
class TClosedPort {
 public:
  TClosedPort() : TClosedPort(false) {}
  ~TClosedPort() {
    if (Fd >= 0)
      ::close(Fd);
  }
  TClosedPort(const TClosedPort&) = delete;
  TClosedPort& operator=(const TClosedPort&) = delete;

  // 0 when no port could be bound (the test then fails on it, it does not reach a stranger).
  std::uint16_t Port() const { return Number; }

 protected:
  // reuseAddress: SO_REUSEADDR on the socket, so that a program setting it too may listen on
  // the port (TReservedPort).
  explicit TClosedPort(bool reuseAddress) : Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int one = 1;
    const sockaddr_in address = LoopbackAddress(0);
    if (Fd >= 0 &&
        (!reuseAddress || ::setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0) &&
        ::bind(Fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      Number = LocalPort(Fd);
    }
  }

 private:
  int Fd;
  std::uint16_t Number = 0;
};
