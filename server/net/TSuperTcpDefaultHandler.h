#pragma once

#include "TSuperTcpHandler.h"

// Handler of an engine without request handling: every message is dropped, nobody is ever
// online.
class TSuperTcpDefaultHandler : public TSuperTcpHandler {
 public:
  void HandleMessage(TEngineAccess& engine, TMessageObject& message) override;
  void NotifyPresence(TEngineAccess& engine) override;
  void PeerLeaving(TEngineAccess& engine, TConnectionId connection, const std::string& loginCode,
                   bool droppedOutput) override REQUIRES(engine.EngineLock());
  void DrainQueuedMessages(TEngineAccess& engine) override;
};
