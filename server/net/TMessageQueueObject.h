#pragma once

#include <memory>

#include "TBlockingQueue.h"
#include "TMessageObject.h"

// Parsed messages waiting for a handler. The queue owns each message while it is queued;
// destroying the queue releases whatever it still holds.
class TMessageQueueObject : public TBlockingQueue<std::unique_ptr<TMessageObject>> {
 public:
  // The oldest message, or null when the queue is empty.
  std::unique_ptr<TMessageObject> Pop() {
    auto message = TryPop();
    return message ? std::move(*message) : nullptr;
  }
};
