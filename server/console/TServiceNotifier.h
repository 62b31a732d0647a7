#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// Tells the service manager how the headless server is doing, for a unit of Type=notify:
// READY=1 once every listener is bound, STATUS= with the number of users online every few
// seconds while it serves, STOPPING=1 when it begins to stop. Without a service manager
// (NOTIFY_SOCKET unset, or a build without libsystemd) every call does nothing.
class TServiceNotifier {
 public:
  static constexpr std::chrono::seconds kStatusInterval{5};

  // usersOnline: called on the notifier's own thread; must be safe to call from any thread.
  explicit TServiceNotifier(std::function<std::size_t()> usersOnline,
                            std::chrono::milliseconds statusInterval = kStatusInterval);
  // Waits for the status thread to end.
  ~TServiceNotifier();
  TServiceNotifier(const TServiceNotifier&) = delete;
  TServiceNotifier& operator=(const TServiceNotifier&) = delete;

  // Owner thread, once every listener is bound: READY=1 with the first status, then a status
  // every interval until Stopping.
  void Ready();
  // Owner thread, before the server stops: STOPPING=1; no status after it.
  void Stopping();

  // Whether a service manager listens (NOTIFY_SOCKET set and the build can reach it).
  static bool Enabled();
  // "N users online" (one user: "1 user online").
  static std::string StatusText(std::size_t usersOnline);

 private:
  static void Notify(const std::string& state);
  void Run();

  const std::function<std::size_t()> UsersOnline;
  const std::chrono::milliseconds StatusInterval;
  std::mutex StopLock;  // guards StopRequested
  std::condition_variable StopSignal;
  bool StopRequested = false;  // Guarded by StopLock.
  std::thread StatusThread;    // owner thread: started by Ready, joined by Stopping
};
