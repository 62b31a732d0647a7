#include "TSuperTcpMessageThread.h"

#include <limits>
#include <vector>

#include "ReportLostMessage.h"
#include "TFairQueue.h"
#include "TSendBatch.h"
#include "TSuperTcpServer.h"

namespace {

// Messages handled between two writes of what they sent: enough that a busy client's frames
// leave in few writes, few enough that the first of them does not wait long.
constexpr std::size_t kMessagesPerBatch = 64;
// Messages of one connection handled in a row before the next connection's turn.
constexpr std::size_t kMessagesPerTurn = 16;
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

}  // namespace

bool TSuperTcpMessageThread::HandleBatch(TSuperTcpServer& server, int lane, TFairQueue& waiting,
                                         std::vector<TQueuedMessage>& turn,
                                         std::vector<std::unique_ptr<TMessageObject>>& handled) {
  TSendBatch sends(server.Writes);
  // What the handler put off for the batch is done before the batch's frames are written.
  const auto finishHandling = [&server] {
    try {
      server.Handler().FinishBatch(server.HandlerAccess);
    } catch (...) {
      // The handler must not throw; the thread lives on.
    }
  };
  std::vector<TQueuedMessage> arrivals;
  std::size_t count = 0;
  while (!waiting.Empty() && count < kMessagesPerBatch) {
    waiting.NextTurn(turn);
    for (std::size_t i = 0; i < turn.size(); ++i) {
      if (server.WorkersEnding.load(std::memory_order_relaxed)) {
        // The engine is going away: what is not handled yet goes back to the lane, for the
        // handler's drain, instead of to connections that are being shut down.
        waiting.TakeAll(turn);
        server.Lanes.MessageQueue.PushFrontTo(lane, turn, i);
        turn.clear();
        finishHandling();
        return false;
      }
      TQueuedMessage& item = turn[i];
      try {
        const TSenderHolds::TScope sending(server.Holds, item.Message->Sender);
        server.Handler().HandleMessage(server.HandlerAccess, *item.Message);
      } catch (...) {
        // The handler must not throw; if it does, that message is lost but the thread
        // lives on, and the operator hears of it.
        ReportLostMessage(*item.Message, std::current_exception());
      }
      const TInputCredit& credit = item.Credit;
      if (credit.Peer && credit.Peer->ReturnInput(credit.Frames, credit.Bytes))
        server.ResumeReading(credit.Peer);
      try {
        handled.push_back(std::move(item.Message));
      } catch (...) {
        // Not kept for reuse: it is released with the turn.
      }
    }
    count += turn.size();
    turn.clear();
    // Messages that came meanwhile join the round now, so a quiet client's next message
    // waits for one turn of each busy one, not for their whole backlog.
    server.Lanes.MessageQueue.TryPopAll(lane, arrivals, kAll);
    waiting.Add(arrivals);
  }
  server.Lanes.NoteActivity(count);
  finishHandling();
  sends.Finish(!waiting.Empty());
  return true;
}

TSuperTcpMessageThread::TSuperTcpMessageThread(TSuperTcpServer& server, int lane)
    : TSuperTcpWorkerThread(server, [lane](TSuperTcpServer& engine) {
        TFairQueue waiting(kMessagesPerTurn);
        std::vector<TQueuedMessage> arrivals;
        std::vector<TQueuedMessage> turn;
        std::vector<std::unique_ptr<TMessageObject>> handled;
        for (;;) {
          if (waiting.Empty()) {
            if (!engine.Lanes.MessageQueue.WaitPopAll(lane, arrivals, kAll))
              break;
          } else {
            engine.Lanes.MessageQueue.TryPopAll(lane, arrivals, kAll);
          }
          waiting.Add(arrivals);
          const bool goOn = HandleBatch(engine, lane, waiting, turn, handled);
          engine.Lanes.PoolOf(lane).Give(handled);
          if (!goOn)
            break;
        }
      }) {}
