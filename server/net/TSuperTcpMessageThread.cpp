#include "TSuperTcpMessageThread.h"

#include <vector>

#include "TSendBatch.h"
#include "TSuperTcpServer.h"

namespace {

// Messages taken from the lane at once: enough that a busy client's frames leave in few
// writes, few enough that the first of them does not wait long for the batch's end.
constexpr std::size_t kMessagesPerBatch = 512;

}  // namespace

void TSuperTcpMessageThread::HandleBatch(TSuperTcpServer& server, int lane,
                                         std::vector<TQueuedMessage>& batch,
                                         std::vector<std::unique_ptr<TMessageObject>>& handled) {
  TSendBatch sends(server);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (server.WorkersEnding.load(std::memory_order_relaxed)) {
      // The engine is going away: what is not handled yet stays queued for the handler's
      // drain instead of going to connections that are being shut down.
      server.MessageQueue.PushFrontTo(lane, batch, i);
      return;
    }
    TQueuedMessage& item = batch[i];
    try {
      server.Handler().HandleMessage(server, *item.Message);
    } catch (...) {
      // The handler must not throw; if it does, that message is lost but the thread
      // lives on.
    }
    const TInputCredit& credit = item.Credit;
    if (credit.Peer && credit.Peer->ReturnInput(credit.Frames, credit.Bytes))
      server.ResumeReading(credit.Peer);
    try {
      handled.push_back(std::move(item.Message));
    } catch (...) {
      // Not kept for reuse: it is released with the batch.
    }
  }
}

TSuperTcpMessageThread::TSuperTcpMessageThread(TSuperTcpServer& server, int lane)
    : TSuperTcpWorkerThread(server, [lane](TSuperTcpServer& engine) {
        std::vector<TQueuedMessage> batch;
        std::vector<std::unique_ptr<TMessageObject>> handled;
        while (engine.MessageQueue.WaitPopAll(lane, batch, kMessagesPerBatch)) {
          HandleBatch(engine, lane, batch, handled);  // the batch's frames leave as it ends
          engine.NoteActivity(batch.size());
          batch.clear();
          engine.PoolOf(lane).Give(handled);
        }
      }) {}
