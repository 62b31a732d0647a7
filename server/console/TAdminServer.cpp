#include "TAdminServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace {

// Writes all of text unless the client stops taking it for wait.
void WriteAll(int socket, std::string_view text, std::chrono::milliseconds wait) {
  while (!text.empty()) {
    const ssize_t sent = ::send(socket, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      text.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{socket, POLLOUT, 0};
      if (::poll(&ready, 1, static_cast<int>(wait.count())) > 0)
        continue;
    }
    return;
  }
}

}  // namespace

TAdminServer::TAdminServer(THandler handle) : Handle(std::move(handle)) {}

TAdminServer::~TAdminServer() {
  Stop();
}

void TAdminServer::Start(const std::filesystem::path& dataDir) {
  if (Thread.joinable())
    return;
  const std::filesystem::path path = dataDir / kSocketName;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) {
    throw std::runtime_error("admin socket " + path.string() + ": the path is longer than " +
                             std::to_string(sizeof address.sun_path - 1) + " bytes");
  }
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw std::runtime_error("admin socket: " + std::string(std::strerror(errno)));
  ::unlink(path.c_str());
  // Readable by the owner only from the start: the mode a file is bound with follows the
  // umask, which other threads share, so it is narrowed at once; the uid check stands anyway.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(fd, 8) != 0) {
    const std::string cause = std::strerror(errno);
    ::close(fd);
    ::unlink(path.c_str());
    throw std::runtime_error("admin socket " + path.string() + ": " + cause);
  }
  WakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (WakeFd < 0) {
    const std::string cause = std::strerror(errno);
    ::close(fd);
    ::unlink(path.c_str());
    throw std::runtime_error("admin socket: eventfd: " + cause);
  }
  ListenFd = fd;
  SocketPath = path;
  Stopping.store(false);
  Thread = std::thread([this] { Serve(); });
}

void TAdminServer::Stop() {
  if (Thread.joinable()) {
    Stopping.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(WakeFd, &one, sizeof one);
    Thread.join();
  }
  if (ListenFd >= 0) {
    ::close(ListenFd);
    ::unlink(SocketPath.c_str());
  }
  if (WakeFd >= 0)
    ::close(WakeFd);
  ListenFd = WakeFd = -1;
}

std::vector<std::string> TAdminServer::Words(const std::string& request) {
  std::vector<std::string> words;
  std::size_t from = 0;
  for (std::size_t nul = request.find('\0'); nul != std::string::npos;
       nul = request.find('\0', from)) {
    words.push_back(request.substr(from, nul - from));
    from = nul + 1;
  }
  // Bytes after the last NUL are a word cut short: the request is not whole.
  if (from != request.size())
    words.clear();
  return words;
}

void TAdminServer::Serve() {
  while (!Stopping.load()) {
    pollfd watched[2] = {{ListenFd, POLLIN, 0}, {WakeFd, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      std::fprintf(stderr, "qelTikoServer: admin socket stops: poll: %s\n", std::strerror(errno));
      return;
    }
    if ((watched[1].revents & POLLIN) != 0)
      return;
    if ((watched[0].revents & POLLIN) == 0)
      continue;
    const int client = ::accept4(ListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)
        ::poll(watched + 1, 1, 100);
      continue;
    }
    Answer(client);
    ::close(client);
  }
}

void TAdminServer::Answer(int client) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      peer.uid != ::geteuid()) {
    WriteAll(client,
             "1\nrefused: the server runs as uid " + std::to_string(::geteuid()) +
                 " and takes commands only from that user, not from uid " +
                 std::to_string(peer.uid) + "\n",
             kReadTimeout);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kReadTimeout;
  std::string request;
  char buffer[4096];
  for (;;) {
    if (request.size() > kMaxRequestBytes || Stopping.load())
      return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return;
    pollfd watched[2] = {{client, POLLIN, 0}, {WakeFd, POLLIN, 0}};
    if (::poll(watched, 2, static_cast<int>(left.count())) <= 0 || watched[1].revents != 0)
      return;
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got == 0)
      break;
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR)
        continue;
      return;
    }
    request.append(buffer, static_cast<std::size_t>(got));
  }
  const std::vector<std::string> words = Words(request);
  TAnswer answer;
  if (words.empty()) {
    answer = {1, "refused: no command\n"};
  } else {
    try {
      answer = Handle(words);
    } catch (const std::exception& error) {
      answer = {1, std::string("failed: ") + error.what() + "\n"};
    }
  }
  WriteAll(client, std::to_string(answer.Status) + "\n" + answer.Text, kReadTimeout);
}
