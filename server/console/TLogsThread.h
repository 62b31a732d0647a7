#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// The headless console's refresh: runs SyncMethod on its own thread every 100 ms from
// construction to destruction, and once more on the way out, so nothing queued before the end
// is left behind. (The window refreshes with a timer in its own thread instead.)
class TLogsThread {
 public:
  static constexpr std::chrono::milliseconds kInterval{100};

  explicit TLogsThread(std::function<void()> syncMethod);
  // Any thread but the log thread itself; waits for a running SyncMethod to return.
  ~TLogsThread();
  TLogsThread(const TLogsThread&) = delete;
  TLogsThread& operator=(const TLogsThread&) = delete;

 private:
  void Run();

  const std::function<void()> SyncMethod;
  std::mutex StopLock;  // guards Stopping
  std::condition_variable StopRequested;
  bool Stopping = false;  // Guarded by StopLock.
  std::thread Thread;
};
