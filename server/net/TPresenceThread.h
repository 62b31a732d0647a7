#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "TMutex.h"
#include "ThreadAnnotations.h"

class TEngineAccess;
class TLanes;
class TSuperTcpHandler;

// The thread that runs the handler's presence rounds (NotifyPresence, which waits for
// WaitMark when nothing is owed) and, once the engine has gone quiet after a burst of work,
// gives freed memory back to the system. PresenceSignalLock is innermost.
class TPresenceThread {
 public:
  TPresenceThread(TSuperTcpHandler& handler, TEngineAccess& access, const TLanes& lanes)
      : Handler(handler), Access(access), Lanes(lanes) {}
  // Ends the thread if it still runs.
  ~TPresenceThread();
  TPresenceThread(const TPresenceThread&) = delete;
  TPresenceThread& operator=(const TPresenceThread&) = delete;

  // Owner thread.
  void Start() EXCLUDES(PresenceSignalLock);
  // Owner thread: tells the thread to end and wakes it; Join waits for it.
  void RequestStop() EXCLUDES(PresenceSignalLock);
  void Join();

  // Presence thread: waits until SignalMark is called, the timeout passes or the thread is to
  // end. True when it was signalled.
  bool WaitMark(std::chrono::milliseconds timeout) EXCLUDES(PresenceSignalLock);
  // Any thread: the online list changed.
  void SignalMark() EXCLUDES(PresenceSignalLock);

 private:
  void Run();

  TSuperTcpHandler& Handler;
  TEngineAccess& Access;
  const TLanes& Lanes;
  std::thread Thread;
  // Written under PresenceSignalLock so that a wait cannot miss it; read without.
  std::atomic<bool> Ending{false};
  TMutex PresenceSignalLock;
  std::condition_variable PresenceSignal;
  bool Marked GUARDED_BY(PresenceSignalLock) = false;
};
