#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "TMessagePool.h"
#include "TMessageQueueObject.h"
#include "TMutex.h"
#include "TSuperTcpQueue.h"
#include "ThreadAnnotations.h"

class TSuperTcpPeer;

// The work that moves between the engine's threads, in 8 lanes: a connection's slot decides
// its lane (TLaneQueue::LaneOf), so one task thread cuts its frames and one message thread
// handles them, in the order they came. Thread safe; every lock here is innermost.
class TLanes {
 public:
  static constexpr int kCount = TSuperTcpQueue::kLaneCount;

  // Slots with complete frames to cut: the loop thread to the task threads.
  TSuperTcpQueue SlotQueue;
  // Messages to handle: the task threads and the loop thread to the message threads.
  TMessageQueueObject MessageQueue;

  // The messages of a lane are made from, and go back to, its own pool.
  TMessagePool& PoolOf(int lane) { return Pools[static_cast<std::size_t>(lane)]; }

  // Loop thread: peer has left its slot with whole frames not cut yet; its lane's task thread
  // cuts them all the same (the chats among them still count).
  void HandOverLeaving(int lane, std::shared_ptr<TSuperTcpPeer> peer) EXCLUDES(LeavingLock);
  // Task threads, and the owner once they are joined: takes the lane's connections handed over.
  void TakeLeaving(int lane, std::vector<std::shared_ptr<TSuperTcpPeer>>& out)
      EXCLUDES(LeavingLock);

  // Messages handled and connections come and gone, for whoever gives freed memory back once
  // the engine goes quiet.
  void NoteActivity(std::size_t count) { Activity.fetch_add(count, std::memory_order_relaxed); }
  std::uint64_t ActivitySoFar() const { return Activity.load(std::memory_order_relaxed); }

 private:
  std::array<TMessagePool, kCount> Pools;
  TMutex LeavingLock;
  std::array<std::vector<std::shared_ptr<TSuperTcpPeer>>, kCount> Leaving GUARDED_BY(LeavingLock);
  std::atomic<std::uint64_t> Activity{0};
};
