#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "TMutex.h"
#include "ThreadAnnotations.h"

// Holds a TMutex for its scope, and lets the holder wait on a condition variable that is
// signalled under (or after a change made under) that lock. The waits return with the lock
// held again; the caller loops on its own condition, written in its own scope where the
// analysis sees the lock held:
//
//   TMutexLock lock(QueueLock);
//   while (Items.empty() && !Closed)
//     lock.Wait(WorkArrived);
class SCOPED_CAPABILITY TMutexLock {
 public:
  explicit TMutexLock(TMutex& mutex) ACQUIRE(mutex) : Lock(mutex.Mutex) {}
  ~TMutexLock() RELEASE() {}
  TMutexLock(const TMutexLock&) = delete;
  TMutexLock& operator=(const TMutexLock&) = delete;

  void Wait(std::condition_variable& signal) { signal.wait(Lock); }
  // False when the deadline passed (the caller's condition may still have come true).
  template <class TClock, class TDuration>
  bool WaitUntil(std::condition_variable& signal,
                 const std::chrono::time_point<TClock, TDuration>& deadline) {
    return signal.wait_until(Lock, deadline) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> Lock;
};
