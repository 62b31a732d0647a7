#pragma once

#include "TSuperTcpWorkerThread.h"

// One of the engine's 8 message handlers. Sleeps on MessageQueue until a message is queued,
// then lets the request handler execute one; ends once MessageQueue is closed.
class TSuperTcpMessageThread : public TSuperTcpWorkerThread {
 public:
  explicit TSuperTcpMessageThread(TSuperTcpServer& server);
};
