#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "TBlockingQueue.h"

// Work of the engine split into kLaneCount FIFO lanes, each with one consumer thread. A
// connection's work always goes to the lane of its slot (LaneOf), so one cutter and one
// handler see its frames, one after the other, in the order they arrived. Thread safe.
template <class T>
class TLaneQueue {
 public:
  static constexpr int kLaneCount = 8;

  static int LaneOf(std::int32_t slot) {
    // Slots are never negative in the table; a message made without a connection (slot 0 or
    // below) goes to lane 0 like slot 0.
    return slot <= 0 ? 0 : static_cast<int>(slot % kLaneCount);
  }

  void PushTo(int lane, T value) {
    QueuedItems.fetch_add(1);
    Lanes[static_cast<std::size_t>(lane)].Push(std::move(value));
  }
  void PushAllTo(int lane, std::vector<T>& values) {
    QueuedItems.fetch_add(values.size());
    Lanes[static_cast<std::size_t>(lane)].PushAll(values);
  }
  void PushFrontTo(int lane, std::vector<T>& values, std::size_t from) {
    QueuedItems.fetch_add(values.size() - from);
    Lanes[static_cast<std::size_t>(lane)].PushFront(values, from);
  }
  // The lane's one consumer: see TBlockingQueue::WaitPopAll.
  bool WaitPopAll(int lane, std::vector<T>& out, std::size_t max) {
    const std::size_t before = out.size();
    const bool open = Lanes[static_cast<std::size_t>(lane)].WaitPopAll(out, max);
    QueuedItems.fetch_sub(out.size() - before);
    return open;
  }
  void TryPopAll(int lane, std::vector<T>& out, std::size_t max) {
    const std::size_t before = out.size();
    Lanes[static_cast<std::size_t>(lane)].TryPopAll(out, max);
    QueuedItems.fetch_sub(out.size() - before);
  }
  // The oldest item of the first lane that has one; for draining, not for the consumers.
  std::optional<T> TryPopAny() {
    for (auto& lane : Lanes) {
      if (auto value = lane.TryPop()) {
        QueuedItems.fetch_sub(1);
        return value;
      }
    }
    return std::nullopt;
  }
  // Items in all lanes, without taking their locks: counted before they are pushed and after
  // they are taken, so 0 means every item pushed so far has been taken.
  std::size_t Queued() const { return QueuedItems.load(); }
  void Close() {
    for (auto& lane : Lanes)
      lane.Close();
  }
  std::size_t Size() const {
    std::size_t total = 0;
    for (const auto& lane : Lanes)
      total += lane.Size();
    return total;
  }

 private:
  std::array<TBlockingQueue<T>, kLaneCount> Lanes;
  std::atomic<std::size_t> QueuedItems{0};
};
