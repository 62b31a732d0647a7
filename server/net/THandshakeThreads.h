#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "TBlockingQueue.h"

class TSuperTcpPeer;

// The threads that run TLS handshakes (and their key exchange), so the loop thread, which
// relays every chat, never spends a handshake's CPU. The loop thread queues a connection whose
// transport awaits its handshake when the client has sent something (Queue); a handshake
// thread runs the step under the connection's Lock and, once it has finished or failed, has
// the loop thread read the connection again (the ready callback): application data may follow
// the handshake, or the failure is found by that read. A connection is spread over the threads
// by its slot; each thread has its own queue.
//
// Made by the owner with the engine, joined by its destructor. Queue is the loop thread's.
class THandshakeThreads {
 public:
  using TReady = std::function<void(const std::shared_ptr<TSuperTcpPeer>&)>;

  // count threads (none when 0: nothing may be queued then).
  THandshakeThreads(int count, TReady ready);
  // Closes the queues and joins the threads; connections still queued are let go.
  ~THandshakeThreads();
  THandshakeThreads(const THandshakeThreads&) = delete;
  THandshakeThreads& operator=(const THandshakeThreads&) = delete;

  // Loop thread: peer's client sent something while its handshake is due. A connection is
  // queued once until a thread takes it.
  void Queue(const std::shared_ptr<TSuperTcpPeer>& peer);

 private:
  void Run(TBlockingQueue<std::shared_ptr<TSuperTcpPeer>>& queue);

  const TReady Ready;
  std::vector<std::unique_ptr<TBlockingQueue<std::shared_ptr<TSuperTcpPeer>>>> Queues;
  std::vector<std::thread> Threads;
};
