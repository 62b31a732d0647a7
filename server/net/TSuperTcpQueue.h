#pragma once

#include <cstdint>

#include "TLaneQueue.h"

// Slots of connections with complete frames waiting to be cut, one lane per task thread.
class TSuperTcpQueue : public TLaneQueue<std::int32_t> {
 public:
  void Push(std::int32_t slot) { PushTo(LaneOf(slot), slot); }
  // The oldest slot of the first lane that has one, or -1 when every lane is empty.
  std::int32_t Pop() { return TryPopAny().value_or(-1); }
};
