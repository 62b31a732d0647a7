#pragma once

#include <cstdint>
#include <vector>

#include "TMessageQueueObject.h"
#include "TSuperTcpWorkerThread.h"

// One of the engine's 8 frame cutters, the one of its lane. Sleeps until slots of its lane
// are queued in SlotQueue, then cuts every complete frame of those connections into its lane
// of MessageQueue; ends once SlotQueue is closed.
class TSuperTcpTaskThread : public TSuperTcpWorkerThread {
 public:
  TSuperTcpTaskThread(TSuperTcpServer& server, int lane);

 private:
  // Cuts the frames of the connections in slots into queued, in order; the last message of
  // each connection carries the credit for all of that connection's frames.
  static void CutFrames(TSuperTcpServer& server, int lane, const std::vector<std::int32_t>& slots,
                        std::vector<TQueuedMessage>& queued);
};
