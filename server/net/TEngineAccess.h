#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TConnectionId.h"
#include "TMutex.h"
#include "TSharedFrame.h"
#include "ThreadAnnotations.h"

class TMessageObject;
class TSuperTcpServer;

// The request handler's whole view of the engine: operations on connections named by their
// TConnectionId, and nothing of the engine's peers, threads, queues or table. A handle whose
// connection has gone, or whose slot another connection holds now, names nothing: sends to it
// are dropped and questions about it answer as for a connection that has gone. The engine
// hands one out (TSuperTcpServer::Access) and makes one for each call into its handler; it is
// valid while the engine is.
//
// Operations on one connection take that connection's lock inside, after EngineLock when the
// caller holds it, and never the other way round; none of them may be called with another
// connection's operation in progress on the same thread.
class TEngineAccess {
 public:
  explicit TEngineAccess(TSuperTcpServer& server) : Server(server) {}

  // The lock of the request half's shared state (its online registry, its offline store), held
  // too whenever a connection's login code changes and whenever a connection leaves its slot:
  // while it is held, whether a handle names a connection does not change.
  TMutex& EngineLock() const;

  // Any thread: whether the handle still names a connection in its slot.
  bool IsConnected(TConnectionId connection) const;
  // Any thread: the code the connection logged in with; "" before its login or once it has
  // gone.
  std::string LoginCode(TConnectionId connection) const;
  // Any thread: shuts the connection down; the loop thread then takes it down as for a client
  // that left.
  void Close(TConnectionId connection) const;
  // Any thread: the address the connection came from; "" once it has gone.
  std::string RemoteAddress(TConnectionId connection) const;
  // Any thread: how the connection's bytes travel, "tcp" or "tls"; "" once it has gone.
  std::string TransportName(TConnectionId connection) const;
  // The connection has logged in with code: its messages are cut stamped with it from now on.
  // The caller enters it in its online registry in the same hold of EngineLock.
  void SetLoginCode(TConnectionId connection, const std::string& code) const REQUIRES(EngineLock());
  // Any thread: the connection has logged in and is no longer held to the limits on
  // connections that have not. False when its address holds as many logged-in connections as
  // it may: the login must not be entered, and the connection is being closed.
  bool MarkLoggedIn(TConnectionId connection) const;
  // Any thread: the connection sent a heartbeat, so from now on it is closed when it falls
  // silent for the options' HeartbeatIdleLimit.
  void ExpectHeartbeats(TConnectionId connection) const;

  // Any thread. Queues message's frame for the connection behind everything queued for it,
  // serialised straight into its output (message is left as it is); written when the calling
  // thread's batch ends, or at once outside one. False when the connection has gone (the
  // frame is dropped).
  bool Send(TConnectionId connection, const TMessageObject& message) const;
  // As Send for each message in order, in one hold of the connection's lock, so nothing sent
  // by another thread comes between them.
  bool SendAll(TConnectionId connection,
               const std::vector<std::unique_ptr<TMessageObject>>& messages) const;
  // A frame and the connection it is for.
  struct TAddressed {
    TConnectionId Connection;
    const TMessageObject* Message = nullptr;
  };
  // Any thread, no lock held: Send for each, in order, written together once all are queued
  // (one write per connection) rather than each at once. How many were queued: those whose
  // connection has gone are dropped.
  std::size_t SendEach(const std::vector<TAddressed>& sends) const;
  // Any thread: queues the shared presence notice (see TSendBuffer), written at once.
  void SendPresence(TConnectionId connection, const TSharedFrame& frame) const;
  // Any thread, no lock held: writes what waits for the connection now. True when the socket
  // has taken everything queued for it; false while bytes wait, or when it has gone.
  bool FlushOutput(TConnectionId connection) const;
  // No lock held: writes what the calling thread's batch has collected so far, before a step
  // that may wait (a database call), so frames already produced do not wait with it.
  void FlushSends() const;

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
