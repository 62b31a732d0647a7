#include "TSuperTcpTaskThread.h"

#include "TSuperTcpServer.h"

TSuperTcpTaskThread::TSuperTcpTaskThread(TSuperTcpServer& server)
    : TSuperTcpWorkerThread(server, [](TSuperTcpServer& engine) {
        while (engine.SlotQueue.WaitForWork())
          ProcessSlots(engine);
      }) {}

void TSuperTcpTaskThread::ProcessSlots(TSuperTcpServer& server) {
  for (;;) {
    const std::int32_t slot = server.SlotQueue.Pop();
    if (slot < 0)
      return;
    // Holding the peer keeps it alive even if the loop thread takes the connection down
    // meanwhile; an emptied slot means the connection is gone and its bytes are dropped.
    const auto peer = server.PeerAt(slot);
    if (!peer)
      continue;
    if (peer->Command.Busy.load()) {
      // Another cutter is on this connection; it will also find our frames. Requeue rather
      // than queue up on the peer's Lock, and let that cutter run if we are alone here.
      server.SlotQueue.Push(slot);
      std::this_thread::yield();
      continue;
    }
    try {
      while (auto message = peer->Command.ExtractMessage()) {
        server.MessageQueue.Push(std::move(message));
      }
    } catch (...) {
      // Out of memory for a new message: the frame stays and a later receive retries it.
    }
  }
}
