/*
 * Serves GET /metrics over plain HTTP. Start resolves HOST:PORT, binds the first address that
 * accepts a listening socket, records the bound host and port for ListeningLine, then hands the
 * descriptor to TSideListener. The listener calls Answer for each client on its thread, and then
 * closes the connection. Answer reads up to the blank line ending the headers, checks only the
 * request line, and writes either the Render output or a fixed 404.
 */
#include "TMetricsHttpServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

// Content-Length 10 is the byte count of the body "not found\n".
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
    "10\r\nConnection: close\r\n\r\nnot found\n";

// "GET /metrics HTTP/1.1" (or 1.0), a query string allowed; the headers are not looked at.
bool AsksForMetrics(std::string_view request) {
  // Without CRLF, lineEnd is npos and the whole request is checked as one line.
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
  // Everything after the first space must be exactly the version, so "GET /metrics HTTP/1.1 x" is
  // refused.
  const std::string_view version = rest.substr(space + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0")
    return false;
  // Drops a query string: "/metrics?x=1" becomes "/metrics".
  target = target.substr(0, target.find('?'));
  return target == "/metrics";
}

}  // namespace

TMetricsHttpServer::TMetricsHttpServer(std::function<std::string()> render)
    : Render(std::move(render)),
      Listener("metrics listener", [this](int client) { Answer(client); }) {}

TMetricsHttpServer::~TMetricsHttpServer() {
  Stop();
}

void TMetricsHttpServer::Start(const std::string& address) {
  // A second Start while serving is ignored, even with another address.
  if (Listener.Running())
    return;
  const auto [host, port] = SplitAddress(address);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV stops a service name from being looked up, because SplitAddress lets only
  // digits through.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int error = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); error != 0) {
    throw std::runtime_error("metrics address " + address + ": " + ::gai_strerror(error));
  }
  std::string cause = "no address";
  int listening = -1;
  // Tries each resolved address in order and stops at the first that binds and listens; cause
  // keeps the last failure for the error message.
  for (addrinfo* at = found; at != nullptr && listening < 0; at = at->ai_next) {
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
    listening = fd;
  }
  ::freeaddrinfo(found);
  if (listening < 0)
    throw std::runtime_error("cannot serve metrics on " + address + ": " + cause);

  // getsockname reports the port the kernel chose when port 0 was asked for, so ListeningLine and
  // BoundPort show the real one.
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(listening, reinterpret_cast<sockaddr*>(&bound), &length);
  char text[INET6_ADDRSTRLEN] = {};
  if (bound.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(bound);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    // IPv6 hosts are bracketed, so the line reads "[::1]:9464" rather than an ambiguous
    // "::1:9464".
    Host = std::string("[") + text + "]";
    Port = ntohs(v6.sin6_port);
  } else {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(bound);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    Host = text;
    Port = ntohs(v4.sin_port);
  }
  // The listener now owns the descriptor and closes it on Stop, or at once if it fails to start.
  Listener.Start(listening);
}

std::pair<std::string, std::string> TMetricsHttpServer::SplitAddress(const std::string& address) {
  // Splits at the last colon so IPv6 colons stay in the host: "[::1]:9464" gives "[::1]" and
  // "9464", and the brackets are then stripped to "::1".
  const std::size_t colon = address.rfind(':');
  // ":9464" (empty host) and "host:" (empty port) are both refused here.
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size())
    throw std::invalid_argument("--metrics needs HOST:PORT, not \"" + address + "\"");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // The digit and length checks come first, so stoi sees at most five digits and can neither throw
  // nor overflow; "70000" passes them but fails the 65535 bound.
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
      std::stoi(port) > 65535) {
    throw std::invalid_argument("--metrics needs a port from 0 to 65535, not \"" + port + "\"");
  }
  return {std::move(host), std::move(port)};
}

void TMetricsHttpServer::Stop() {
  Listener.Stop();
}

std::string TMetricsHttpServer::ListeningLine() const {
  return "metrics on " + Host + ":" + std::to_string(Port);
}

void TMetricsHttpServer::Answer(int client) {
  std::string request;
  const auto headersEnd = [](const std::string& bytes) {
    return bytes.find("\r\n\r\n") != std::string::npos;
  };
  // False on timeout, on more than kMaxRequestBytes without a blank line, on stop, or on an early
  // close; the client then gets no answer.
  if (!Listener.Read(client, request, kMaxRequestBytes, kReadTimeout, headersEnd))
    return;
  if (!AsksForMetrics(request)) {
    TSideListener::WriteAll(client, kNotFound, kReadTimeout);
    return;
  }
  // Render runs here on the listener's thread, once per accepted /metrics request.
  const std::string body = Render();
  // Content-Length is the body's byte count, and Connection: close matches the listener closing
  // each client after one answer.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  // A write that fails or stays blocked past kReadTimeout is abandoned silently.
  TSideListener::WriteAll(client, head + body, kReadTimeout);
}
