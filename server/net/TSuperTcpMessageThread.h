#pragma once

#include <memory>
#include <vector>

#include "TMessageQueueObject.h"
#include "TSuperTcpWorkerThread.h"

// One of the engine's 8 message handlers, the one of its lane. Sleeps until messages are
// queued in its lane of MessageQueue, then lets the request handler execute them in order,
// writing what they sent once per batch (TSendBatch); ends once MessageQueue is closed.
class TSuperTcpMessageThread : public TSuperTcpWorkerThread {
 public:
  TSuperTcpMessageThread(TSuperTcpServer& server, int lane);

 private:
  // Handles each message of batch in order, gives back its connection's credit and moves it
  // to handled; once the engine's workers are ending, queues the rest again instead.
  static void HandleBatch(TSuperTcpServer& server, int lane, std::vector<TQueuedMessage>& batch,
                          std::vector<std::unique_ptr<TMessageObject>>& handled);
};
