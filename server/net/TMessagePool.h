#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "TMessageObject.h"
#include "TMutex.h"

// Handled messages kept for the cutter of the same lane to fill again. A message is made on
// a task thread and released on a message thread; recycled, its buffers are allocated once
// instead of once per frame, and never freed on another thread than the one that made them
// (which glibc's per-thread caches handle badly). Only small messages are kept, and only so
// many, so the pool holds little memory. PoolLock is innermost. Thread safe.
class TMessagePool {
 public:
  static constexpr std::size_t kMaxKept = 256;
  static constexpr std::size_t kMaxKeptCapacity = 1024;

  // Takes the messages (emptying the vector), keeps what fits and releases the rest.
  void Give(std::vector<std::unique_ptr<TMessageObject>>& messages);
  // A message to fill: a kept one (not reset: the cutter fills every field) or a new one.
  std::unique_ptr<TMessageObject> Take();
  // Up to count kept messages appended to out, under one hold of the lock; fewer (even none)
  // when fewer are kept.
  void TakeSome(std::size_t count, std::vector<std::unique_ptr<TMessageObject>>& out);

 private:
  static std::size_t CapacityOf(const TMessageObject& message);

  TMutex PoolLock;
  std::vector<std::unique_ptr<TMessageObject>> Kept GUARDED_BY(PoolLock);
};
