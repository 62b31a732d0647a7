#include "TSuperTcpTaskThread.h"

#include <limits>
#include <vector>

#include "TSuperTcpServer.h"

namespace {

// Frames of one connection cut in a row before the next connection's turn: a client whose
// frames flood in delays another's cut by this many of its own, not by its whole backlog.
constexpr std::size_t kFramesPerTurn = 64;
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

}  // namespace

void TSuperTcpTaskThread::CutFrames(TSuperTcpServer& server, int lane,
                                    std::vector<std::int32_t>& slots,
                                    std::vector<TQueuedMessage>& queued) {
  std::vector<std::unique_ptr<TMessageObject>> cut;
  // Connections gone with frames not cut yet: cut here, on the one thread that cut their
  // earlier frames, so their order holds. Nothing is given back to them.
  thread_local std::vector<std::shared_ptr<TSuperTcpPeer>> leaving;
  server.Lanes.TakeLeaving(lane, leaving);
  for (const auto& peer : leaving) {
    bool more = false;
    try {
      peer->CutMessages(server.Lanes.PoolOf(lane), cut, kAll, more);
    } catch (...) {
      // Out of memory: what was cut still goes on, the rest is lost with the connection.
    }
    for (auto& message : cut)
      queued.push_back(TQueuedMessage{std::move(message), {}});
    cut.clear();
  }
  leaving.clear();
  std::size_t kept = 0;  // slots with frames left go to the front, for the next pass
  for (const std::int32_t slot : slots) {
    // Holding the peer keeps it alive even if the loop thread takes the connection down
    // meanwhile; an emptied slot means the connection is gone and its bytes are dropped.
    const auto peer = server.PeerAt(slot);
    if (!peer)
      continue;
    // Cleared before the cut: bytes that complete a frame after this queue the slot again.
    peer->CutQueued.store(false);
    std::size_t bytes = 0;
    bool more = false;
    try {
      bytes = peer->CutMessages(server.Lanes.PoolOf(lane), cut, kFramesPerTurn, more);
    } catch (...) {
      // Out of memory for a new message: the frames stay and the next receive retries them.
    }
    for (auto& message : cut)
      queued.push_back(TQueuedMessage{std::move(message), {}});
    if (!cut.empty()) {
      queued.back().Credit = {peer, static_cast<std::uint32_t>(cut.size()), bytes};
      cut.clear();
    }
    if (more)
      slots[kept++] = slot;
  }
  slots.resize(kept);
}

TSuperTcpTaskThread::TSuperTcpTaskThread(TSuperTcpServer& server, int lane)
    : TSuperTcpWorkerThread(server, [lane](TSuperTcpServer& engine) {
        std::vector<std::int32_t> slots;
        std::vector<TQueuedMessage> queued;
        while (engine.Lanes.SlotQueue.WaitPopAll(lane, slots, kAll)) {
          // Passes over the busy slots, a turn each, until none has frames left; slots that
          // got frames meanwhile join the next pass.
          while (!slots.empty()) {
            try {
              CutFrames(engine, lane, slots, queued);
            } catch (...) {
              // What was cut still goes on; the rest stays buffered for the next receive.
              slots.clear();
            }
            if (queued.empty()) {
              // Nothing for the message threads: their last batch may have left writes for
              // the queues to run dry, which they now have.
              engine.Writes.FlushDeferredWhenDue(!slots.empty());
            } else {
              engine.Lanes.MessageQueue.PushAllTo(lane, queued);
            }
            engine.Lanes.SlotQueue.TryPopAll(lane, slots, kAll);
          }
        }
      }) {}
