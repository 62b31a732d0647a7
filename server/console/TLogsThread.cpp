/*
 * Runs SyncMethod on a worker thread every kInterval until destruction. Thread is started in the
 * initializer list, so SyncMethod and the stop state must be declared before it. The destructor
 * sets Stopping under StopLock, wakes the worker, joins it, then runs SyncMethod once more on the
 * destroying thread.
 */
#include "TLogsThread.h"

TLogsThread::TLogsThread(std::function<void()> syncMethod)
    : SyncMethod(std::move(syncMethod)), Thread([this] { Run(); }) {}

TLogsThread::~TLogsThread() {
  {
    std::lock_guard<std::mutex> lock(StopLock);
    Stopping = true;
  }
  StopRequested.notify_all();
  Thread.join();
  SyncMethod();
}

void TLogsThread::Run() {
  std::unique_lock<std::mutex> lock(StopLock);
  while (!Stopping) {
    // The wait ends early when Stopping is set, yet SyncMethod still runs once more before the
    // loop test ends the thread.
    StopRequested.wait_for(lock, kInterval, [this] { return Stopping; });
    // The lock is released during SyncMethod so the destructor can set Stopping without waiting
    // for a long sync.
    lock.unlock();
    SyncMethod();
    lock.lock();
  }
}
