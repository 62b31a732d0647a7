#include "THandshakeThreads.h"

#include <cstddef>

#include "TSuperTcpPeer.h"

namespace {

// Connections one thread takes from its queue at a time.
constexpr std::size_t kTakenAtOnce = 16;

}  // namespace

THandshakeThreads::THandshakeThreads(int count, TReady ready) : Ready(std::move(ready)) {
  for (int i = 0; i < count; ++i)
    Queues.push_back(std::make_unique<TBlockingQueue<std::shared_ptr<TSuperTcpPeer>>>());
  try {
    for (auto& queue : Queues)
      Threads.emplace_back([this, &queue = *queue] { Run(queue); });
  } catch (...) {
    for (auto& queue : Queues)
      queue->Close();
    for (auto& thread : Threads)
      thread.join();
    throw;
  }
}

THandshakeThreads::~THandshakeThreads() {
  for (auto& queue : Queues)
    queue->Close();
  for (auto& thread : Threads)
    thread.join();
}

void THandshakeThreads::Queue(const std::shared_ptr<TSuperTcpPeer>& peer) {
  if (Queues.empty() || peer->HandshakeQueued.exchange(true))
    return;
  const std::size_t slot = peer->Slot() < 0 ? 0 : static_cast<std::size_t>(peer->Slot());
  try {
    Queues[slot % Queues.size()]->Push(peer);
  } catch (...) {
    // Out of memory: the client's next bytes queue it again, or its handshake time-out ends it.
    peer->HandshakeQueued.store(false);
  }
}

void THandshakeThreads::Run(TBlockingQueue<std::shared_ptr<TSuperTcpPeer>>& queue) {
  std::vector<std::shared_ptr<TSuperTcpPeer>> taken;
  while (queue.WaitPopAll(taken, kTakenAtOnce)) {
    for (const auto& peer : taken) {
      // Cleared before the step reads, so bytes that come after its last read queue it again.
      peer->HandshakeQueued.store(false);
      if (peer->StepHandshake() == TTransport::THandshake::Waiting)
        continue;
      try {
        Ready(peer);
      } catch (...) {
        // Out of memory telling the loop thread: the client's next bytes have it read.
      }
    }
    taken.clear();
  }
}
