/*
 * Carries out one admin command for the operator. Run converts each word from UTF-8 to GBK and
 * refuses a word that does not convert or that holds a NUL. For passwd it reads the new password
 * as one more word. The words are joined, each ended by a NUL, and Ask sends them over the Unix
 * socket in the data folder. Ask then closes its side for writing and gathers the reply until the
 * server closes or a 30-second deadline passes. The reply's first digit becomes the exit status,
 * and the rest goes back to UTF-8 and is printed on out or err.
 */
#include "TAdminClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>

#include <QString>

#include "TAdminServer.h"
#include "TGbkText.h"

namespace {

// A password change hashes and asks the database: the answer may take a while.
constexpr std::chrono::milliseconds kAnswerTimeout{30000};

// One line of input; echo is off while a terminal types it.
std::string ReadSecretLine(std::istream& input, std::FILE* err) {
  // The prompt and the echo change apply only to the real standard input when it is a terminal; a
  // pipe or a supplied stream is read silently, as it is.
  const bool terminal = &input == &std::cin && ::isatty(STDIN_FILENO) == 1;
  termios before{};
  if (terminal) {
    std::fputs("new password: ", err);
    std::fflush(err);
    ::tcgetattr(STDIN_FILENO, &before);
    termios quiet = before;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  std::getline(input, line);
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
    std::fputc('\n', err);
  }
  // A line ended by CR LF would otherwise carry the CR into the password.
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return line;
}

// The answer's bytes, or nothing with the exit status in status when there is none.
std::optional<std::string> Ask(const std::filesystem::path& socketPath, const std::string& request,
                               int& status, std::string& why) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path needs room for a terminating NUL; address starts zero-filled, so copying only the
  // path's bytes leaves it terminated.
  if (socketPath.native().size() >= sizeof address.sun_path) {
    status = TAdminClient::kNoServer;
    why = "the path of " + socketPath.string() + " is too long for a socket";
    return std::nullopt;
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    status = TAdminClient::kRefused;
    why = std::strerror(errno);
    return std::nullopt;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    // A permission error means the socket file exists but its mode keeps this user out, so it is a
    // refusal and not "no server".
    if (error == EACCES || error == EPERM) {
      status = TAdminClient::kRefused;
      why = "refused: " + socketPath.string() + " is not yours (" + std::strerror(error) +
            "); run the command as the server's user";
    } else {
      status = TAdminClient::kNoServer;
      why = "no server is running on this data folder (" + socketPath.string() + ": " +
            std::strerror(error) + ")";
    }
    return std::nullopt;
  }
  std::string answer;
  // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE; the write side is then
  // shut so the server sees where the request ends.
  bool sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(request.size());
  ::shutdown(fd, SHUT_WR);
  // One deadline covers the whole answer: each poll waits only for the time left, so a slow
  // trickle cannot stretch past 30 seconds.
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
      break;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR)
      continue;
    // A zero read is the server closing after its answer; any error other than EINTR also ends the
    // reading with what has arrived.
    if (got <= 0)
      break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // A refusal is written before the request is read, so a request not sent whole may still
  // have its answer.
  if (answer.size() < 2 || (answer[0] != '0' && answer[0] != '1') || answer[1] != '\n') {
    status = TAdminClient::kRefused;
    why = sent ? "the server gave no answer in time" : "the server closed the connection";
    return std::nullopt;
  }
  // '0' or '1' becomes kDone or kRefused; the text after the line feed is what the operator sees.
  status = answer[0] - '0';
  return answer.substr(2);
}

}  // namespace

const char* const TAdminClient::kUsage =
    "Usage: qelTikoServer admin [--data-dir DIR] COMMAND\n"
    "  online          who is logged in: code, address, transport, since (and the node)\n"
    "  kick CODE       disconnect that user (the client says the operator did)\n"
    "  notice TEXT     show TEXT to every online user as a notice of the system\n"
    "  passwd CODE     set that user's password to the line read from standard input\n"
    "  stats           the server's figures as a table\n"
    "Exit status: 0 done, 1 refused, 2 no server running on DIR.\n";

int TAdminClient::Run(const std::filesystem::path& dataDir, const std::vector<std::string>& words,
                      std::istream& input, std::FILE* out, std::FILE* err) {
  if (words.empty()) {
    std::fputs(kUsage, err);
    return kRefused;
  }
  std::vector<std::string> sent;
  for (const std::string& word : words) {
    const std::optional<std::string> gbk = TGbkText::FromQString(QString::fromUtf8(word));
    // A NUL inside a word would split it in two on the server, which splits the request at NUL
    // bytes.
    if (!gbk || gbk->find('\0') != std::string::npos) {
      std::fprintf(err, "refused: \"%s\" holds a character GBK cannot write\n", word.c_str());
      return kRefused;
    }
    sent.push_back(*gbk);
  }
  // The password is read only after every word has been converted, and only for passwd with
  // exactly one code. Example: words passwd and 1001 with the input line abc make the request
  // passwd NUL 1001 NUL abc NUL.
  if (sent.front() == "passwd") {
    if (sent.size() != 2) {
      std::fputs(kUsage, err);
      return kRefused;
    }
    const std::optional<std::string> password =
        TGbkText::FromQString(QString::fromUtf8(ReadSecretLine(input, err)));
    if (!password || password->empty()) {
      std::fputs("refused: no new password was given, or it holds a character GBK cannot write\n",
                 err);
      return kRefused;
    }
    sent.push_back(*password);
  }
  std::string request;
  for (const std::string& word : sent) {
    request += word;
    request += '\0';
  }
  // Stays kRefused unless Ask sets it.
  int status = kRefused;
  std::string why;
  const std::optional<std::string> answer =
      Ask(dataDir / TAdminServer::kSocketName, request, status, why);
  if (!answer) {
    std::fprintf(err, "qelTikoServer admin: %s\n", why.c_str());
    return status;
  }
  const std::string shown = TGbkText::ToQString(*answer).toStdString();
  // A refusal goes to err, so out holds only the output of a command that was done.
  std::fputs(shown.c_str(), status == kDone ? out : err);
  return status;
}
