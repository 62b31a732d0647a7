/*
 * Opens a non-blocking IPv4 listening socket on bindAddress and Port and records the port actually
 * bound. The socket is closed on any failure, on Close and on destruction.
 */
#include "TListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

TListener::~TListener() {
  Close();
}

bool TListener::Open(const std::string& bindAddress, std::string& error) {
  // Closing first means reopening never keeps the earlier socket.
  Close();
  // Non-blocking, so accepting on the loop thread never waits; close-on-exec keeps the socket out
  // of child processes.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(Port));
  const int reuse = 1;
  // Short-circuited: a failed socket skips every later call, and any failure lands in one branch
  // that closes what was made.
  if (listener < 0 || ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      ::inet_pton(AF_INET, bindAddress.c_str(), &address.sin_addr) != 1 ||
      ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = "绑定套接字失败";
    if (listener >= 0)
      ::close(listener);
    return false;
  }
  // A large backlog: a burst of clients connecting at once must wait in the queue for the
  // loop thread, not be refused.
  if (::listen(listener, SOMAXCONN) != 0) {
    error = "监听套接字失败";
    ::close(listener);
    return false;
  }
  sockaddr_in bound{};
  socklen_t boundLength = sizeof bound;
  // If getsockname fails, the socket is kept open but Bound stays 0.
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0)
    Bound.store(ntohs(bound.sin_port));
  ListenSocket = listener;
  return true;
}

void TListener::Close() {
  if (ListenSocket >= 0)
    ::close(ListenSocket);
  ListenSocket = -1;
  Bound.store(0);
}
