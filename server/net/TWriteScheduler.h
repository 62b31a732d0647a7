#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "TMutex.h"
#include "ThreadAnnotations.h"

class TSuperTcpPeer;

// When the frames sent inside a batch (TSendBatch) are written. A peer that was sent to lists
// itself here once; the listed peers are written together when the thread that sent has no
// work of its own left, or the oldest listing has waited kMaxWriteDelay, so each client gets
// one write for everything sent to it meanwhile, from every thread, instead of one per frame.
// An idle engine still writes every frame at once. Thread safe; DeferredLock is innermost.
class TWriteScheduler {
 public:
  // The longest a deferred write waits while the queues never run dry.
  static constexpr std::chrono::milliseconds kMaxWriteDelay{2};

  // REQUIRES: peer's Lock held (TSuperTcpPeer::Send inside a TSendBatch). Lists the peer for
  // the next FlushDeferred.
  void DeferWrite(std::shared_ptr<TSuperTcpPeer> peer) EXCLUDES(DeferredLock);
  // No lock held. Writes what waits for every listed peer.
  void FlushDeferred() EXCLUDES(DeferredLock);
  // No lock held, at the end of a stretch of work: FlushDeferred when the caller has no work
  // left of its own, or the oldest listing has waited kMaxWriteDelay.
  void FlushDeferredWhenDue(bool moreWorkHere = false) EXCLUDES(DeferredLock);

 private:
  TMutex DeferredLock;
  std::vector<std::shared_ptr<TSuperTcpPeer>> Deferred GUARDED_BY(DeferredLock);
  // Since when the oldest listing waits (steady clock, ns); 0: none listed. Written under
  // DeferredLock, read without it.
  std::atomic<std::int64_t> DeferredSince{0};
};
