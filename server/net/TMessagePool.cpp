/*
 * A mutex-guarded stack of reusable messages. Give keeps each message small enough while there is
 * room; Take and TakeSome pop from the most recently kept end.
 */
#include "TMessagePool.h"

#include "TMutexLock.h"

// Capacities rather than sizes, since capacity is the memory a kept message goes on holding.
std::size_t TMessagePool::CapacityOf(const TMessageObject& message) {
  return message.FrameBuffer.capacity() + message.FromCode.capacity() + message.ToCode.capacity() +
         message.Content.capacity();
}

void TMessagePool::Give(std::vector<std::unique_ptr<TMessageObject>>& messages) {
  {
    TMutexLock lock(PoolLock);
    for (auto& message : messages) {
      // Null entries are skipped; a message over 1024 bytes of combined capacity, or one arriving
      // once 256 are kept, is not kept.
      if (message && Kept.size() < kMaxKept && CapacityOf(*message) <= kMaxKeptCapacity)
        Kept.push_back(std::move(message));
    }
  }
  messages.clear();  // what was not kept is released here, outside the lock
}

std::unique_ptr<TMessageObject> TMessagePool::Take() {
  {
    TMutexLock lock(PoolLock);
    if (!Kept.empty()) {
      auto message = std::move(Kept.back());
      Kept.pop_back();
      return message;
    }
  }
  // When none is kept, the new message is allocated after the lock is released.
  return std::make_unique<TMessageObject>();
}

void TMessagePool::TakeSome(std::size_t count, std::vector<std::unique_ptr<TMessageObject>>& out) {
  out.reserve(out.size() + count);
  TMutexLock lock(PoolLock);
  for (; count != 0 && !Kept.empty(); --count) {
    out.push_back(std::move(Kept.back()));
    Kept.pop_back();
  }
}
