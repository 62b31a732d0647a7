#pragma once

#include <memory>
#include <vector>

#include "TMessageQueueObject.h"
#include "TSuperTcpWorkerThread.h"

class TFairQueue;

// One of the engine's 8 message handlers, the one of its lane. Sleeps until messages are
// queued in its lane of MessageQueue, then lets the request handler execute them, each
// connection's in order and the connections taking turns (TFairQueue), writing what they sent
// once per batch (TSendBatch); ends once MessageQueue is closed.
class TSuperTcpMessageThread : public TSuperTcpWorkerThread {
 public:
  TSuperTcpMessageThread(TSuperTcpServer& server, int lane);

 private:
  // Handles turns of waiting until a batch's worth is done or nothing waits, giving back each
  // message's credit and moving it to handled. Once the engine's workers are ending, puts what
  // waits back in the lane and returns false.
  static bool HandleBatch(TSuperTcpServer& server, int lane, TFairQueue& waiting,
                          std::vector<TQueuedMessage>& turn,
                          std::vector<std::unique_ptr<TMessageObject>>& handled);
};
