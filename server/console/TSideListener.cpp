/*
 * Accepts connections on a listening socket handed over by Start and serves them one at a time on
 * its own thread. Each client is passed to Answer and then closed. An eventfd wakes the thread
 * from poll: Stop sets Stopping, writes to it and joins. Read and WriteAll are the helpers Answer
 * uses, each bounded in time, and Read also ends early on Stop.
 */
#include "TSideListener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "TFailureLog.h"

TSideListener::TSideListener(std::string name, TAnswer answer)
    : Name(std::move(name)), Answer(std::move(answer)) {}

TSideListener::~TSideListener() {
  Stop();
}

void TSideListener::Start(int listening) {
  // Start owns the descriptor it is given, so one arriving while already serving is closed.
  if (Thread.joinable()) {
    ::close(listening);
    return;
  }
  WakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (WakeFd < 0) {
    const std::string cause = std::strerror(errno);
    ::close(listening);
    throw std::runtime_error(Name + ": eventfd: " + cause);
  }
  ListenFd = listening;
  // Reset so a listener can be started again after Stop.
  Stopping.store(false);
  Thread = std::thread([this] { Serve(); });
}

void TSideListener::Stop() {
  if (Thread.joinable()) {
    // Stopping is set before the wake write, so Serve or a blocked Read sees it once poll returns.
    Stopping.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(WakeFd, &one, sizeof one);
    Thread.join();
  }
  if (ListenFd >= 0)
    ::close(ListenFd);
  if (WakeFd >= 0)
    ::close(WakeFd);
  ListenFd = WakeFd = -1;
}

void TSideListener::Serve() {
  while (!Stopping.load()) {
    pollfd watched[2] = {{ListenFd, POLLIN, 0}, {WakeFd, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      TFailureLog::Process().Write(
          TFailureLog::TLevel::Error,
          "qelTikoServer: " + Name + " stops: poll: " + std::strerror(errno));
      return;
    }
    // The wake descriptor wins over a pending connection, so Stop is never delayed by waiting
    // clients.
    if ((watched[1].revents & POLLIN) != 0)
      return;
    if ((watched[0].revents & POLLIN) == 0)
      continue;
    // Clients are nonblocking, so Read and WriteAll do all their waiting in poll and can honour
    // deadlines.
    const int client = ::accept4(ListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      // EMFILE and the like: the engine's descriptors matter more; try again a little later.
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)
        ::poll(watched + 1, 1, 100);
      continue;
    }
    // One client at a time: the next accept waits until Answer returns.
    Answer(client);
    ::close(client);
  }
}

bool TSideListener::Read(int client, std::string& request, std::size_t maxBytes,
                         std::chrono::milliseconds wait, const TComplete& complete) const {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char buffer[4096];
  // With no completeness test, reading goes on until the peer closes.
  while (!complete || !complete(request)) {
    if (request.size() > maxBytes || Stopping.load())
      return false;
    // The remaining time is recomputed on every pass, so the whole read takes at most wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    pollfd watched[2] = {{client, POLLIN, 0}, {WakeFd, POLLIN, 0}};
    const int ready = ::poll(watched, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    // A timeout or a wake from Stop both end the read unfinished.
    if (ready <= 0 || (watched[1].revents & POLLIN) != 0)
      return false;
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
      continue;
    // With no completeness test, end of stream is success, provided the request is within
    // maxBytes.
    if (got == 0 && !complete)
      return request.size() <= maxBytes;
    // End of stream before the test is met, or a receive error, fails the read.
    if (got <= 0)
      return false;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

void TSideListener::WriteAll(int client, std::string_view text, std::chrono::milliseconds wait) {
  while (!text.empty()) {
    const ssize_t sent = ::send(client, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      text.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{client, POLLOUT, 0};
      // Each time the socket is full, waits up to wait for room; a timeout or any other error ends
      // the write with text unsent.
      if (::poll(&ready, 1, static_cast<int>(wait.count())) > 0)
        continue;
    }
    return;
  }
}
