/*
 * Does nothing with requests: messages are dropped, presence only waits, leaving needs no
 * bookkeeping, and shutdown empties the queue.
 */
#include "TSuperTcpDefaultHandler.h"

#include <chrono>

#include "TMessageObject.h"

void TSuperTcpDefaultHandler::HandleMessage(TEngineAccess&, TMessageObject&) {}

void TSuperTcpDefaultHandler::NotifyPresence(TEngineAccess& engine) {
  // Waiting up to 100 ms, rather than returning, keeps the presence thread from spinning when
  // nothing is owed.
  engine.WaitPresenceMark(std::chrono::milliseconds(100));
}

void TSuperTcpDefaultHandler::PeerLeaving(TEngineAccess&, TConnectionId, const std::string&, bool) {
}

void TSuperTcpDefaultHandler::DrainQueuedMessages(TEngineAccess& engine) {
  // Each message taken is discarded at once; the loop ends when none is left.
  while (engine.TakeQueuedMessage()) {
  }
}
