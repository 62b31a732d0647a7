#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "TMutex.h"

class TMessageObject;
class TSuperTcpPeer;
class TSuperTcpServer;

// The request handler's whole view of the engine: the few operations it needs, and nothing of
// the engine's threads, queues or table. The engine makes one for each call into its handler;
// it is valid while the engine is.
class TEngineAccess {
 public:
  explicit TEngineAccess(TSuperTcpServer& server) : Server(server) {}

  // The lock of the request half's shared state (its online registry, its offline store), held
  // too whenever a peer's LoginCode changes. A peer's Lock is taken after it, never before.
  TMutex& EngineLock() const;
  // The connection in a slot, kept alive for the caller; null for an empty or out-of-range
  // slot. Any thread, no lock needed.
  std::shared_ptr<TSuperTcpPeer> PeerAt(std::int32_t slot) const;
  // Any thread: the connection has logged in and is no longer held to the limits on
  // connections that have not.
  void MarkLoggedIn(TSuperTcpPeer& peer) const;
  // Any thread: wakes the presence thread (the online list changed).
  void SignalPresenceMark() const;
  // Presence thread: waits until SignalPresenceMark is called, the timeout passes or the engine
  // stops. True when it was signalled.
  bool WaitPresenceMark(std::chrono::milliseconds timeout) const;
  // The longest FrameLength the engine sends or receives.
  std::int32_t MaxFrameLength() const;
  // True once the engine is being destroyed: its worker threads are ending, and what is still
  // queued goes to the handler's DrainQueuedMessages. A handler waiting for something gives up.
  bool IsStopping() const;
  // Queues a message made by the handler itself (it carries no connection's credit); once
  // IsStopping it waits for the drain.
  void QueueMessage(std::unique_ptr<TMessageObject> message) const;
  // DrainQueuedMessages: the oldest message still queued, or null once none is left.
  std::unique_ptr<TMessageObject> TakeQueuedMessage() const;

 private:
  TSuperTcpServer& Server;
};
