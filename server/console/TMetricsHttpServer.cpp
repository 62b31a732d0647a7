#include "TMetricsHttpServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "TFailureLog.h"

namespace {

constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
    "10\r\nConnection: close\r\n\r\nnot found\n";

// Writes all of text unless the client stops taking it for kReadTimeout.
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

// "GET /metrics HTTP/1.1" (or 1.0), a query string allowed; the headers are not looked at.
bool AsksForMetrics(std::string_view request) {
  const std::size_t lineEnd = request.find("\r\n");
  const std::string_view line = request.substr(0, lineEnd);
  constexpr std::string_view kGet = "GET ";
  if (!line.starts_with(kGet))
    return false;
  const std::string_view rest = line.substr(kGet.size());
  const std::size_t space = rest.find(' ');
  if (space == std::string_view::npos)
    return false;
  std::string_view target = rest.substr(0, space);
  const std::string_view version = rest.substr(space + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0")
    return false;
  target = target.substr(0, target.find('?'));
  return target == "/metrics";
}

}  // namespace

TMetricsHttpServer::TMetricsHttpServer(std::function<std::string()> render)
    : Render(std::move(render)) {}

TMetricsHttpServer::~TMetricsHttpServer() {
  Stop();
}

void TMetricsHttpServer::Start(const std::string& address) {
  if (Thread.joinable())
    return;
  const auto [host, port] = SplitAddress(address);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int error = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); error != 0) {
    throw std::runtime_error("metrics address " + address + ": " + ::gai_strerror(error));
  }
  std::string cause = "no address";
  for (addrinfo* at = found; at != nullptr && ListenFd < 0; at = at->ai_next) {
    const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) {
      cause = std::strerror(errno);
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, at->ai_addr, at->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
      cause = std::strerror(errno);
      ::close(fd);
      continue;
    }
    ListenFd = fd;
  }
  ::freeaddrinfo(found);
  if (ListenFd < 0)
    throw std::runtime_error("cannot serve metrics on " + address + ": " + cause);

  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(ListenFd, reinterpret_cast<sockaddr*>(&bound), &length);
  char text[INET6_ADDRSTRLEN] = {};
  if (bound.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(bound);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    Host = std::string("[") + text + "]";
    Port = ntohs(v6.sin6_port);
  } else {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(bound);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    Host = text;
    Port = ntohs(v4.sin_port);
  }
  WakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (WakeFd < 0) {
    const std::string error = std::strerror(errno);
    ::close(ListenFd);
    ListenFd = -1;
    throw std::runtime_error("cannot serve metrics: eventfd: " + error);
  }
  Stopping.store(false);
  Thread = std::thread([this] { Serve(); });
}

std::pair<std::string, std::string> TMetricsHttpServer::SplitAddress(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size())
    throw std::invalid_argument("--metrics needs HOST:PORT, not \"" + address + "\"");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
      std::stoi(port) > 65535) {
    throw std::invalid_argument("--metrics needs a port from 0 to 65535, not \"" + port + "\"");
  }
  return {std::move(host), std::move(port)};
}

void TMetricsHttpServer::Stop() {
  if (Thread.joinable()) {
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

std::string TMetricsHttpServer::ListeningLine() const {
  return "metrics on " + Host + ":" + std::to_string(Port);
}

void TMetricsHttpServer::Serve() {
  while (!Stopping.load()) {
    pollfd watched[2] = {{ListenFd, POLLIN, 0}, {WakeFd, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      TFailureLog::Process().Write(
          TFailureLog::TLevel::Error,
          std::string("qelTikoServer: metrics listener stops: poll: ") + std::strerror(errno));
      return;
    }
    if ((watched[1].revents & POLLIN) != 0)
      return;
    if ((watched[0].revents & POLLIN) == 0)
      continue;
    const int client = ::accept4(ListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      // EMFILE and the like: the engine's descriptors matter more; try again a little later.
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)
        ::poll(watched + 1, 1, 100);
      continue;
    }
    Answer(client);
    ::close(client);
  }
}

void TMetricsHttpServer::Answer(int client) {
  const auto deadline = std::chrono::steady_clock::now() + kReadTimeout;
  std::string request;
  char buffer[2048];
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (request.size() > kMaxRequestBytes || Stopping.load())
      return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return;
    pollfd watched[2] = {{client, POLLIN, 0}, {WakeFd, POLLIN, 0}};
    const int ready = ::poll(watched, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0 || (watched[1].revents & POLLIN) != 0)
      return;
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
      continue;
    if (got <= 0)
      return;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  if (!AsksForMetrics(request)) {
    WriteAll(client, kNotFound, kReadTimeout);
    return;
  }
  const std::string body = Render();
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  WriteAll(client, head + body, kReadTimeout);
}
