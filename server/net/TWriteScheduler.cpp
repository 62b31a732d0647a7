#include "TWriteScheduler.h"

#include "TEmptiedOnExit.h"
#include "TMutexLock.h"
#include "TSuperTcpPeer.h"

void TWriteScheduler::DeferWrite(std::shared_ptr<TSuperTcpPeer> peer) {
  TMutexLock lock(DeferredLock);
  Deferred.push_back(std::move(peer));
  if (Deferred.size() == 1)
    DeferredSince.store(std::chrono::steady_clock::now().time_since_epoch().count());
}

void TWriteScheduler::FlushDeferred() {
  // Each thread keeps its list's memory, and the scheduler's list gets it back by the swap,
  // so a flush allocates nothing.
  thread_local std::vector<std::shared_ptr<TSuperTcpPeer>> due;
  {
    TMutexLock lock(DeferredLock);
    due.swap(Deferred);
    DeferredSince.store(0);
  }
  const TEmptiedOnExit clearOnExit{due};
  for (const auto& peer : due) {
    try {
      peer->FlushOutput();
    } catch (...) {
      // Out of memory finishing a partly sent notice: the bytes stay, and the loop thread
      // writes them when the socket has room.
    }
  }
}

void TWriteScheduler::FlushDeferredWhenDue(bool moreWorkHere) {
  const std::int64_t since = DeferredSince.load();
  if (since == 0)
    return;
  // A thread about to wait writes what is listed. Work queued elsewhere is no promise that
  // someone comes by soon: it may sit behind a request that waits for the database.
  if (!moreWorkHere) {
    FlushDeferred();
    return;
  }
  const auto waited = std::chrono::steady_clock::now().time_since_epoch() -
                      std::chrono::steady_clock::duration(since);
  if (waited >= kMaxWriteDelay)
    FlushDeferred();
}
