#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "LoopbackSocket.h"

// A port on 127.0.0.1 kept, for as long as this lives, for a program that cannot listen on
// port 0 and say which port it got (redis-server: its port 0 turns TCP off). The socket is
// bound with SO_REUSEADDR and never listens: the system hands the port to no other socket
// that asks for any port, nor to an outgoing connection as its source port, while a program
// that sets SO_REUSEADDR itself (Redis does) may listen there, and again after a restart.
class TReservedPort {
 public:
  TReservedPort() : Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int one = 1;
    const sockaddr_in address = LoopbackAddress(0);
    if (Fd >= 0 && ::setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
        ::bind(Fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      Number = LocalPort(Fd);
    }
  }
  ~TReservedPort() {
    if (Fd >= 0)
      ::close(Fd);
  }
  TReservedPort(const TReservedPort&) = delete;
  TReservedPort& operator=(const TReservedPort&) = delete;

  // 0 when no port could be bound.
  std::uint16_t Port() const { return Number; }

 private:
  int Fd;
  std::uint16_t Number = 0;
};
