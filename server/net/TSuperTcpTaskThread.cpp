#include "TSuperTcpTaskThread.h"

#include "TSuperTcpServer.h"

TSuperTcpTaskThread::TSuperTcpTaskThread(TSuperTcpServer& server)
    : Server(server), Thread([this] { Run(); }) {}

TSuperTcpTaskThread::~TSuperTcpTaskThread() {
  Join();
}

void TSuperTcpTaskThread::Join() {
  if (Thread.joinable())
    Thread.join();
}

void TSuperTcpTaskThread::Run() {
  while (Server.SlotQueue.WaitForWork())
    ProcessSlots();
}

void TSuperTcpTaskThread::ProcessSlots() {
  for (;;) {
    const std::int32_t slot = Server.SlotQueue.Pop();
    if (slot < 0)
      return;
    // Holding the peer keeps it alive even if the loop thread takes the connection down
    // meanwhile; an emptied slot means the connection is gone and its bytes are dropped.
    const auto peer = Server.PeerAt(slot);
    if (!peer)
      continue;
    if (peer->Command.Busy.load()) {
      // Another cutter is on this connection; it will also find our frames. Requeue rather
      // than queue up on the peer's Lock, and let that cutter run if we are alone here.
      Server.SlotQueue.Push(slot);
      std::this_thread::yield();
      continue;
    }
    try {
      while (auto message = peer->Command.ExtractMessage()) {
        Server.MessageQueue.Push(std::move(message));
      }
    } catch (...) {
      // Out of memory for a new message: the frame stays and a later receive retries it.
    }
  }
}
