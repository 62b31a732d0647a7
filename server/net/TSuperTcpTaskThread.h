#pragma once

#include "TSuperTcpWorkerThread.h"

// One of the engine's 8 frame cutters. Sleeps on SlotQueue until a slot is queued, then cuts
// every complete frame of the queued connections into MessageQueue; ends once SlotQueue is
// closed.
class TSuperTcpTaskThread : public TSuperTcpWorkerThread {
 public:
  explicit TSuperTcpTaskThread(TSuperTcpServer& server);

  // Task threads. One pass: pops slots until SlotQueue is empty.
  static void ProcessSlots(TSuperTcpServer& server);
};
