#pragma once

#include <cstdint>

#include "TBlockingQueue.h"

// Slots of connections that received bytes. The same slot may be queued several times.
class TSuperTcpQueue : public TBlockingQueue<std::int32_t> {
 public:
  // The oldest slot, or -1 when the queue is empty.
  std::int32_t Pop() { return TryPop().value_or(-1); }
};
