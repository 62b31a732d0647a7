#pragma once

#include <chrono>
#include <condition_variable>
#include <thread>

#include "TMutex.h"

// A time limit on each command sent over a database socket, for a server that stops answering
// altogether. A frozen server process (or its frozen host) can leave its kernel acknowledging
// every byte, so neither keepalives nor a TCP user time-out ever fire, the server's own
// statement time-out never runs either, and the driver would wait for the reply for ever. When
// a command outlives its limit, the watchdog shuts the socket down: the driver then fails the
// command as a lost connection, which the caller closes and opens again later.
//
// One command at a time: Arm and Disarm come from the thread that owns the connection (the
// account directory's caller, under DirectoryLock). The watchdog's own thread starts with the
// first Arm and is joined by the destructor.
class TDbWatchdog {
 public:
  using TClock = std::chrono::steady_clock;

  // Arms the watchdog for the lifetime of one command; a negative fd arms nothing.
  class TArmed {
   public:
    TArmed(TDbWatchdog* watchdog, int fd, std::chrono::milliseconds limit);
    ~TArmed();
    TArmed(const TArmed&) = delete;
    TArmed& operator=(const TArmed&) = delete;

   private:
    TDbWatchdog* Watchdog;
  };

  TDbWatchdog() = default;
  ~TDbWatchdog();
  TDbWatchdog(const TDbWatchdog&) = delete;
  TDbWatchdog& operator=(const TDbWatchdog&) = delete;

  // From now until Disarm, fd is shut down once limit has passed. The socket must stay open
  // until Disarm returns.
  void Arm(int fd, std::chrono::milliseconds limit) EXCLUDES(WatchdogLock);
  void Disarm() EXCLUDES(WatchdogLock);
  // Whether the watchdog shut a socket down since the last Arm.
  bool Fired() EXCLUDES(WatchdogLock);

 private:
  void Run();

  TMutex WatchdogLock;  // innermost
  std::condition_variable Changed;
  int Fd GUARDED_BY(WatchdogLock) = -1;  // the armed socket, -1 when nothing is armed
  TClock::time_point Deadline GUARDED_BY(WatchdogLock);
  bool HasFired GUARDED_BY(WatchdogLock) = false;
  bool Stopping GUARDED_BY(WatchdogLock) = false;
  std::thread Thread;  // owner thread only
};
