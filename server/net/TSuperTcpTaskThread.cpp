#include "TSuperTcpTaskThread.h"

#include <limits>
#include <vector>

#include "TSuperTcpServer.h"

void TSuperTcpTaskThread::CutFrames(TSuperTcpServer& server, int lane,
                                    const std::vector<std::int32_t>& slots,
                                    std::vector<TQueuedMessage>& queued) {
  std::vector<std::unique_ptr<TMessageObject>> cut;
  for (const std::int32_t slot : slots) {
    // Holding the peer keeps it alive even if the loop thread takes the connection down
    // meanwhile; an emptied slot means the connection is gone and its bytes are dropped.
    const auto peer = server.PeerAt(slot);
    if (!peer)
      continue;
    // Cleared before the cut: bytes that complete a frame after this queue the slot again.
    peer->CutQueued.store(false);
    std::size_t bytes = 0;
    try {
      bytes = peer->Command.ExtractMessages(server.PoolOf(lane), cut);
    } catch (...) {
      // Out of memory for a new message: the frames stay and the next receive retries them.
    }
    for (auto& message : cut)
      queued.push_back(TQueuedMessage{std::move(message), {}});
    if (!cut.empty()) {
      queued.back().Credit = {peer, static_cast<std::uint32_t>(cut.size()), bytes};
      cut.clear();
    }
  }
}

TSuperTcpTaskThread::TSuperTcpTaskThread(TSuperTcpServer& server, int lane)
    : TSuperTcpWorkerThread(server, [lane](TSuperTcpServer& engine) {
        std::vector<std::int32_t> slots;
        std::vector<TQueuedMessage> queued;
        while (engine.SlotQueue.WaitPopAll(lane, slots, std::numeric_limits<std::size_t>::max())) {
          try {
            CutFrames(engine, lane, slots, queued);
          } catch (...) {
            // What was cut still goes on; the rest stays buffered for the next receive.
          }
          slots.clear();
          if (queued.empty()) {
            // Nothing for the message threads: their last batch may have left writes for
            // the queues to run dry, which they now have.
            engine.FlushDeferredWhenDue();
          } else {
            engine.MessageQueue.PushAllTo(lane, queued);
          }
        }
      }) {}
