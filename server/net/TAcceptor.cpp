/*
 * Accepts clients from several listening sockets on an epoll loop and hands each socket to the
 * Take callback. Open registers every listener for EPOLLIN and reserves a spare descriptor.
 * AcceptReady drains clients in bounded batches; when descriptors run out, ShedOneConnection
 * spends the spare to turn one client away. Pause keeps the listeners registered but watches no
 * events on them. The loop asks UntilResume how long to wait and calls ResumeWhenDue, which
 * restores EPOLLIN and the spare.
 */
#include "TAcceptor.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Bounds the accepts per readiness event, so one busy listener cannot keep the loop from its other
// descriptors.
constexpr int kAcceptsPerEvent = 64;
constexpr std::chrono::milliseconds kAcceptPause{100};

int OpenSpare() {
  // Any cheap descriptor serves as the spare; the result is -1 when none is free, and
  // ShedOneConnection and ResumeWhenDue both allow for that.
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

TAcceptor::TAcceptor(std::vector<std::unique_ptr<TListener>> listeners, TTake take)
    : ListenerList(std::move(listeners)), Take(std::move(take)) {}

TAcceptor::~TAcceptor() {
  Close();
}

bool TAcceptor::Open(const std::string& bindAddress, int epollFd, std::string& error,
                     std::int32_t& failedPort) {
  EpollFd = epollFd;
  for (const auto& listener : ListenerList) {
    // On failure, Close closes every listener, including those opened earlier in this loop.
    if (!listener->Open(bindAddress, error)) {
      failedPort = listener->Port;
      Close();
      return false;
    }
    epoll_event listenEvent{};
    listenEvent.events = EPOLLIN;
    listenEvent.data.fd = listener->Socket();
    if (::epoll_ctl(EpollFd, EPOLL_CTL_ADD, listener->Socket(), &listenEvent) != 0) {
      error = "监听套接字失败";
      failedPort = listener->Port;
      Close();
      return false;
    }
  }
  // The spare is opened after the listeners; if that fails, SpareFd stays -1 and Open still
  // succeeds.
  SpareFd = OpenSpare();
  Paused = false;
  return true;
}

void TAcceptor::Close() {
  for (const auto& listener : ListenerList)
    listener->Close();
  if (SpareFd >= 0)
    ::close(SpareFd);
  SpareFd = -1;
  EpollFd = -1;
}

TListener* TAcceptor::ListenerOf(int fd) const {
  for (const auto& listener : ListenerList) {
    if (listener->Socket() == fd)
      return listener.get();
  }
  return nullptr;
}

void TAcceptor::AcceptReady(TListener& listener) {
  for (int i = 0; i < kAcceptsPerEvent; ++i) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int socket = ::accept4(listener.Socket(), reinterpret_cast<sockaddr*>(&address), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket < 0) {
      switch (errno) {
        case EAGAIN:
          return;  // backlog drained
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
          continue;  // that client is gone; the next one may be fine
        case EMFILE:
        case ENFILE:
          // The listener stays readable while clients wait, so the next event tries again after
          // the shedding.
          ShedOneConnection(listener.Socket());
          return;
        default:  // ENOBUFS, ENOMEM, ...: retrying at once would only spin
          Pause();
          return;
      }
    }
    Take(socket, address, listener);
  }
}

// Out of descriptors, the pending client would sit in the backlog and keep the listening
// socket readable, so the loop would spin. Give up the spare descriptor for a moment to
// accept that client and close it; if even that fails, stop watching the listening sockets
// for a short while.
void TAcceptor::ShedOneConnection(int listenSocket) {
  if (SpareFd >= 0) {
    ::close(SpareFd);
    const int socket = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket >= 0)
      ::close(socket);
    // If this reopen fails, SpareFd stays -1 and the check below pauses the listeners.
    SpareFd = OpenSpare();
  }
  if (SpareFd < 0)
    Pause();
}

void TAcceptor::Pause() {
  // A second pause during one does not move ResumeAt later.
  if (Paused)
    return;
  WatchListeners(0);
  Paused = true;
  ResumeAt = std::chrono::steady_clock::now() + kAcceptPause;
}

int TAcceptor::UntilResume() const {
  if (!Paused)
    return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(ResumeAt - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

void TAcceptor::ResumeWhenDue() {
  if (!Paused || std::chrono::steady_clock::now() < ResumeAt)
    return;
  if (SpareFd < 0)
    SpareFd = OpenSpare();
  WatchListeners(EPOLLIN);
  Paused = false;
}

void TAcceptor::WatchListeners(std::uint32_t events) {
  for (const auto& listener : ListenerList) {
    // With events 0 the sockets stay registered but report only the error and hang-up that epoll
    // always reports.
    epoll_event event{};
    event.events = events;
    event.data.fd = listener->Socket();
    ::epoll_ctl(EpollFd, EPOLL_CTL_MOD, listener->Socket(), &event);
  }
}
