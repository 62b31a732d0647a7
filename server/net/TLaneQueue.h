#pragma once

#include <array>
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

  void PushTo(int lane, T value) { Lanes[static_cast<std::size_t>(lane)].Push(std::move(value)); }
  void PushAllTo(int lane, std::vector<T>& values) {
    Lanes[static_cast<std::size_t>(lane)].PushAll(values);
  }
  void PushFrontTo(int lane, std::vector<T>& values, std::size_t from) {
    Lanes[static_cast<std::size_t>(lane)].PushFront(values, from);
  }
  // The lane's one consumer: see TBlockingQueue::WaitPopAll.
  bool WaitPopAll(int lane, std::vector<T>& out, std::size_t max) {
    return Lanes[static_cast<std::size_t>(lane)].WaitPopAll(out, max);
  }
  // The oldest item of the first lane that has one; for draining, not for the consumers.
  std::optional<T> TryPopAny() {
    for (auto& lane : Lanes) {
      if (auto value = lane.TryPop())
        return value;
    }
    return std::nullopt;
  }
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
};
