#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "TMutex.h"
#include "TMutexLock.h"

// Unbounded FIFO with one sleeping consumer. The consumer takes everything queued in one go
// (WaitPopAll) and sleeps on the queue when it is empty; a producer wakes it only when the
// queue was empty, since otherwise the consumer has not gone to sleep yet (with one consumer,
// a waiter always finds the queue empty). Close wakes the consumer for good. QueueLock is
// innermost: nothing else is taken while it is held. Thread safe.
template <class T>
class TBlockingQueue {
 public:
  void Push(T value) {
    bool wasEmpty;
    {
      TMutexLock lock(QueueLock);
      wasEmpty = Items.empty();
      Items.push_back(std::move(value));
    }
    if (wasEmpty)
      WorkArrived.notify_one();
  }

  // Appends every value, in order, with one lock and at most one wake-up; empties values.
  void PushAll(std::vector<T>& values) {
    if (values.empty())
      return;
    bool wasEmpty;
    {
      TMutexLock lock(QueueLock);
      wasEmpty = Items.empty();
      for (auto& value : values)
        Items.push_back(std::move(value));
    }
    values.clear();
    if (wasEmpty)
      WorkArrived.notify_one();
  }

  // Puts values[from..] back at the front, in order, for whoever takes from the queue next
  // (after Close: for the drain). Wakes nobody.
  void PushFront(std::vector<T>& values, std::size_t from) {
    TMutexLock lock(QueueLock);
    for (std::size_t i = values.size(); i-- > from;)
      Items.push_front(std::move(values[i]));
  }

  std::optional<T> TryPop() {
    TMutexLock lock(QueueLock);
    if (Items.empty())
      return std::nullopt;
    std::optional<T> value(std::move(Items.front()));
    Items.pop_front();
    return value;
  }

  // The one consumer: sleeps until something is queued, then moves up to max of the oldest
  // items to the end of out. False once the queue is closed (out is left as it is).
  bool WaitPopAll(std::vector<T>& out, std::size_t max) {
    TMutexLock lock(QueueLock);
    while (!Closed && Items.empty())
      lock.Wait(WorkArrived);
    if (Closed)
      return false;
    MoveOut(out, max);
    return true;
  }

  // As WaitPopAll without waiting: moves what is queued now (none when closed).
  void TryPopAll(std::vector<T>& out, std::size_t max) {
    TMutexLock lock(QueueLock);
    if (!Closed)
      MoveOut(out, max);
  }

  void Close() {
    {
      TMutexLock lock(QueueLock);
      Closed = true;
    }
    WorkArrived.notify_all();
  }

  std::size_t Size() const {
    TMutexLock lock(QueueLock);
    return Items.size();
  }

 private:
  void MoveOut(std::vector<T>& out, std::size_t max) REQUIRES(QueueLock) {
    const std::size_t count = std::min(max, Items.size());
    for (std::size_t i = 0; i < count; ++i) {
      out.push_back(std::move(Items.front()));
      Items.pop_front();
    }
  }

  mutable TMutex QueueLock;
  std::condition_variable WorkArrived;  // signalled by a push to an empty queue and by Close
  std::deque<T> Items GUARDED_BY(QueueLock);
  bool Closed GUARDED_BY(QueueLock) = false;
};
