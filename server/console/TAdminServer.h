#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "TSideListener.h"

// The admin command's way into the running server: a Unix socket in the data folder, mode 0600,
// served one client at a time on a thread of its own (never the engine's). Only a process of
// the server's own user gets an answer: the kernel names the client's uid (SO_PEERCRED), and any
// other is told why it is refused.
//
// A request is the command's words, each ended by a NUL byte, then the client's end of writing;
// it must arrive whole within kReadTimeout and kMaxRequestBytes. The answer is the exit status
// as one digit and a line feed, then the text for the operator; then the connection closes.
//
// Owner thread: construction, Start, Stop and destruction. Handle runs on the listener's thread.
class TAdminServer {
 public:
  static constexpr const char* kSocketName = "admin.sock";
  static constexpr std::size_t kMaxRequestBytes = 64 * 1024;
  static constexpr std::chrono::milliseconds kReadTimeout{5000};

  struct TAnswer {
    int Status = 0;  // the admin command's exit status: 0 done, 1 refused
    std::string Text;
  };
  using THandler = std::function<TAnswer(const std::vector<std::string>& words)>;

  explicit TAdminServer(THandler handle);
  // Stops.
  ~TAdminServer();
  TAdminServer(const TAdminServer&) = delete;
  TAdminServer& operator=(const TAdminServer&) = delete;

  // Listens on dataDir/kSocketName (a file left there by a server that died is replaced: the
  // caller holds the data folder's instance lock) and starts the thread. Throws
  // std::runtime_error naming the path and the cause when it cannot.
  void Start(const std::filesystem::path& dataDir);
  // Joins the thread, closes the listener and removes the socket file; nothing happens when not
  // started.
  void Stop();

  // A request's words: its bytes split at each NUL; none when the last word has no NUL.
  static std::vector<std::string> Words(const std::string& request);

 private:
  void Answer(int client);

  const THandler Handle;
  std::filesystem::path SocketPath;
  TSideListener Listener;
};
