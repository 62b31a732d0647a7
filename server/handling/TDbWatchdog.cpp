#include "TDbWatchdog.h"

#include <sys/socket.h>

#include "TMutexLock.h"

TDbWatchdog::TArmed::TArmed(TDbWatchdog* watchdog, int fd, std::chrono::milliseconds limit)
    : Watchdog(fd >= 0 ? watchdog : nullptr) {
  if (Watchdog)
    Watchdog->Arm(fd, limit);
}

TDbWatchdog::TArmed::~TArmed() {
  if (Watchdog)
    Watchdog->Disarm();
}

TDbWatchdog::~TDbWatchdog() {
  {
    TMutexLock watchdogLock(WatchdogLock);
    Stopping = true;
  }
  Changed.notify_one();
  if (Thread.joinable())
    Thread.join();
}

void TDbWatchdog::Arm(int fd, std::chrono::milliseconds limit) {
  {
    TMutexLock watchdogLock(WatchdogLock);
    Fd = fd;
    Deadline = TClock::now() + limit;
    HasFired = false;
  }
  if (!Thread.joinable())
    Thread = std::thread([this] { Run(); });
  Changed.notify_one();
}

void TDbWatchdog::Disarm() {
  // Once this returns, the watchdog no longer touches the socket, so the caller may close it.
  TMutexLock watchdogLock(WatchdogLock);
  Fd = -1;
}

bool TDbWatchdog::Fired() {
  TMutexLock watchdogLock(WatchdogLock);
  return HasFired;
}

void TDbWatchdog::Run() {
  TMutexLock watchdogLock(WatchdogLock);
  while (!Stopping) {
    if (Fd < 0) {
      watchdogLock.Wait(Changed);
    } else if (TClock::now() < Deadline) {
      watchdogLock.WaitUntil(Changed, Deadline);
    } else {
      // Under the lock, so Disarm (and with it the close of the socket) waits for this.
      ::shutdown(Fd, SHUT_RDWR);
      Fd = -1;
      HasFired = true;
    }
  }
}
