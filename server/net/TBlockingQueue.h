#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

// Unbounded FIFO shared by producers and sleeping workers. Workers block in WaitForWork
// instead of polling; Close wakes every waiter for good. QueueLock is innermost: nothing
// else is taken while it is held. Thread safe.
template <class T>
class TBlockingQueue {
 public:
  void Push(T value) {
    {
      std::lock_guard<std::mutex> lock(QueueLock);
      Items.push_back(std::move(value));
    }
    WorkArrived.notify_one();
  }

  std::optional<T> TryPop() {
    std::lock_guard<std::mutex> lock(QueueLock);
    if (Items.empty())
      return std::nullopt;
    std::optional<T> value(std::move(Items.front()));
    Items.pop_front();
    return value;
  }

  // Returns true when an item is queued, false once the queue is closed. The item is not
  // taken: another worker may get it first, so the caller still pops and handles "none".
  bool WaitForWork() {
    std::unique_lock<std::mutex> lock(QueueLock);
    WorkArrived.wait(lock, [this] { return Closed || !Items.empty(); });
    return !Closed;
  }

  void Close() {
    {
      std::lock_guard<std::mutex> lock(QueueLock);
      Closed = true;
    }
    WorkArrived.notify_all();
  }

  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(QueueLock);
    return Items.size();
  }

 private:
  mutable std::mutex QueueLock;
  std::condition_variable WorkArrived;  // signalled by Push and Close
  std::deque<T> Items;                  // Guarded by QueueLock.
  bool Closed = false;                  // Guarded by QueueLock.
};
