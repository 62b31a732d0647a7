/*
 * Serves the admin socket. Start binds a Unix stream socket at dataDir/admin.sock, narrows it to
 * its owner and hands it to a TSideListener, whose thread calls Answer for each client. Answer
 * compares the peer's uid with the server's effective uid and reads the request. It splits the
 * request with Words, passes the words to the handler and writes back the status digit, a line
 * feed and the text. Stop halts the listener and removes the socket file.
 */
#include "TAdminServer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

TAdminServer::TAdminServer(THandler handle)
    : Handle(std::move(handle)), Listener("admin socket", [this](int client) { Answer(client); }) {}

TAdminServer::~TAdminServer() {
  Stop();
}

void TAdminServer::Start(const std::filesystem::path& dataDir) {
  // A second Start while running does nothing, so the socket is never bound twice.
  if (Listener.Running())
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
    // errno is kept before close and unlink, which may change it.
    const std::string cause = std::strerror(errno);
    ::close(fd);
    ::unlink(path.c_str());
    throw std::runtime_error("admin socket " + path.string() + ": " + cause);
  }
  try {
    Listener.Start(fd);
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
  // Set only once the listener runs, so Stop removes exactly the file that was bound.
  SocketPath = path;
}

void TAdminServer::Stop() {
  if (!Listener.Running())
    return;
  Listener.Stop();
  ::unlink(SocketPath.c_str());
}

std::vector<std::string> TAdminServer::Words(const std::string& request) {
  std::vector<std::string> words;
  std::size_t from = 0;
  // Example: "a\0bc\0" gives a and bc; "a\0bc" gives nothing. An empty request also gives nothing,
  // which Answer refuses as no command.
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

void TAdminServer::Answer(int client) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      peer.uid != ::geteuid()) {
    // The refusal is written without reading the request; the client accepts an answer even when
    // its own send failed.
    TSideListener::WriteAll(client,
                            "1\nrefused: the server runs as uid " + std::to_string(::geteuid()) +
                                " and takes commands only from that user, not from uid " +
                                std::to_string(peer.uid) + "\n",
                            kReadTimeout);
    return;
  }
  std::string request;
  // A request that is too long, too slow or unreadable is dropped without an answer.
  if (!Listener.Read(client, request, kMaxRequestBytes, kReadTimeout, nullptr))
    return;
  const std::vector<std::string> words = Words(request);
  TAnswer answer;
  if (words.empty()) {
    answer = {1, "refused: no command\n"};
  } else {
    try {
      // A std::exception from the handler becomes a status-1 answer instead of leaving the
      // listener's thread.
      answer = Handle(words);
    } catch (const std::exception& error) {
      answer = {1, std::string("failed: ") + error.what() + "\n"};
    }
  }
  TSideListener::WriteAll(client, std::to_string(answer.Status) + "\n" + answer.Text, kReadTimeout);
}
