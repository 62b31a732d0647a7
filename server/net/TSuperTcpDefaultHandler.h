#pragma once

#include "TSuperTcpHandler.h"

// Handler of an engine without request handling: every message is dropped, nobody is ever
// online.
class TSuperTcpDefaultHandler : public TSuperTcpHandler {
 public:
  void HandleMessage(TSuperTcpServer& server, TMessageObject& message) override;
  void NotifyPresence(TSuperTcpServer& server) override;
  void PeerLeaving(TSuperTcpServer& server, TSuperTcpPeer& peer) override;
  void DrainQueuedMessages(TSuperTcpServer& server) override;
};
