#pragma once

#include <netinet/in.h>

#include <cstdint>

// TCP sockets on 127.0.0.1, for the programs that talk to a server on this machine (tests,
// benchmarks, the relay the load generator compares against). Blocking, close-on-exec.

// 127.0.0.1:port.
sockaddr_in LoopbackAddress(std::uint16_t port);

// A connection to 127.0.0.1:port, or -1 with errno set. receiveBuffer > 0 sets SO_RCVBUF
// before connecting, so the window the server sees is small from the first byte.
int ConnectLoopback(std::uint16_t port, int receiveBuffer = 0);

// A socket listening on 127.0.0.1:port (0: a free port the system picks), or -1 with errno
// set. socketFlags adds to the socket's type (SOCK_NONBLOCK, say). SO_REUSEADDR is set, so a
// port whose last listener has just closed can be listened on again.
int ListenLoopback(std::uint16_t port, int backlog, int socketFlags = 0);

// The local port of a bound socket; 0 when it has none.
std::uint16_t LocalPort(int fd);
