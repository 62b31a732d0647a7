#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "TLaneQueue.h"
#include "TMessageObject.h"

class TSuperTcpPeer;

// What a handled message gives back to the connection it was cut from: its frames no longer
// count against the connection's read back-pressure (TSuperTcpPeer::ReturnInput). A cut batch
// carries one credit, on its last message, for all its frames.
struct TInputCredit {
  std::shared_ptr<TSuperTcpPeer> Peer;  // null: nothing to give back
  std::uint32_t Frames = 0;
  std::size_t Bytes = 0;
};

struct TQueuedMessage {
  std::unique_ptr<TMessageObject> Message;
  TInputCredit Credit;
};

// Parsed messages waiting for a handler, in the lane of the slot they came from
// (TLaneQueue::LaneOf(Sender.Slot)), so the messages of one connection are handled in order by
// one message thread. The queue owns each message while it is queued; destroying the queue
// releases whatever it still holds.
class TMessageQueueObject : public TLaneQueue<TQueuedMessage> {
 public:
  // Queues a message made by the server itself (a replayed offline message): no credit.
  void Push(std::unique_ptr<TMessageObject> message) {
    const int lane = LaneOf(message->Sender.Slot);
    PushTo(lane, TQueuedMessage{std::move(message), {}});
  }
  // The oldest message of the first lane that has one, or null when every lane is empty.
  std::unique_ptr<TMessageObject> Pop() {
    auto item = TryPopAny();
    return item ? std::move(item->Message) : nullptr;
  }
};
