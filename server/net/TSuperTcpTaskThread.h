#pragma once

#include <cstdint>
#include <vector>

#include "TMessageQueueObject.h"
#include "TSuperTcpWorkerThread.h"

// One of the engine's 8 frame cutters, the one of its lane. Sleeps until slots of its lane
// are queued in SlotQueue, then cuts every complete frame of those connections into its lane
// of MessageQueue, the connections taking turns; ends once SlotQueue is closed.
class TSuperTcpTaskThread : public TSuperTcpWorkerThread {
 public:
  TSuperTcpTaskThread(TSuperTcpServer& server, int lane);

 private:
  // One pass: cuts a turn's worth of frames of each connection in slots into queued, in
  // order, the last message of each connection carrying the credit for its frames; leaves in
  // slots those with frames left.
  static void CutFrames(TSuperTcpServer& server, int lane, std::vector<std::int32_t>& slots,
                        std::vector<TQueuedMessage>& queued);
};
