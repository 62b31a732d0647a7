#pragma once

#include <string>

#include "TConnectionId.h"
#include "TEngineAccess.h"

class TMessageObject;

// The engine's one seam to the request half. The engine owns its handler and calls it from
// its own threads; the handler reaches the engine only through the engine argument.
class TSuperTcpHandler {
 public:
  virtual ~TSuperTcpHandler() = default;

  // Message threads (eight at once, each for its own lane): execute one message taken from
  // the engine's queue. The engine owns the message and reuses it afterwards; a handler that
  // keeps anything copies it. Frames sent meanwhile leave when the thread's batch ends
  // (TSendBatch). Must not throw.
  virtual void HandleMessage(TEngineAccess& engine, TMessageObject& message) = 0;

  // Message threads, no lock held: the batch of messages handed to HandleMessage since the
  // last call ends, before the frames it sent are written; also when the engine stops with a
  // batch under way. A handler that put work off to do it for the whole batch at once does it
  // now. Must not throw.
  virtual void FinishBatch(TEngineAccess& engine) { (void)engine; }

  // Loop thread, no lock held: a message whose connection has nothing else waiting to be
  // handled, offered before it is queued. It was cut in the same hold of the connection's
  // Lock as its arrival and nothing of that connection has been handled since, so its
  // SenderCode is the connection's login code as it is now. A handler that can deal with it at
  // once, with nothing that may wait (no database, no disk, no other node) and without waiting for
  // a lock anyone may hold long, does so and returns true; false queues it to its message thread
  // like any other, and the connection's later frames behind it. Sends are written when the loop's
  // round ends. Must not throw.
  virtual bool HandleAtOnce(TEngineAccess& engine, TMessageObject& message) {
    (void)engine;
    (void)message;
    return false;
  }

  // Presence thread: one step of presence notification. When nothing is owed it waits
  // (engine.WaitPresenceMark) instead of returning at once. Must not throw.
  virtual void NotifyPresence(TEngineAccess& engine) = 0;

  // Loop thread, REQUIRES: engine.EngineLock() held. The connection has just left its slot
  // (engine.IsConnected(connection) is false already): take it off the online registry and
  // mark whoever must hear about it. loginCode: the code it had logged in with ("" if none);
  // droppedOutput: bytes queued for it were dropped unsent. Must not throw.
  virtual void PeerLeaving(TEngineAccess& engine, TConnectionId connection,
                           const std::string& loginCode, bool droppedOutput)
      REQUIRES(engine.EngineLock()) = 0;

  // Owner thread, during destruction, after every worker thread has been joined and before the
  // queues go away: deal with the messages still queued (engine.TakeQueuedMessage).
  virtual void DrainQueuedMessages(TEngineAccess& engine) = 0;
};
