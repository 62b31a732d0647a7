#pragma once

#include <mutex>

#include "ThreadAnnotations.h"

// A std::mutex the thread-safety analysis knows about: members say GUARDED_BY which TMutex,
// methods say which one they REQUIRES, and a Clang build checks every access against it. Take
// it with TMutexLock; Lock and Unlock are for the rare hold that does not follow a scope.
class CAPABILITY("mutex") TMutex {
 public:
  TMutex() = default;
  TMutex(const TMutex&) = delete;
  TMutex& operator=(const TMutex&) = delete;

  void Lock() ACQUIRE() { Mutex.lock(); }
  void Unlock() RELEASE() { Mutex.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return Mutex.try_lock(); }
  // Tells the analysis the lock is held where it cannot see it taken (a lambda run inside the
  // holder's scope). Checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class TMutexLock;
  std::mutex Mutex;
};
