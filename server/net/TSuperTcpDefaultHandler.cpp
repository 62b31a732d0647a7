#include "TSuperTcpDefaultHandler.h"

#include <chrono>

#include "TSuperTcpServer.h"

void TSuperTcpDefaultHandler::HandleMessage(TSuperTcpServer&, TMessageObject&) {}

void TSuperTcpDefaultHandler::NotifyPresence(TSuperTcpServer& server) {
  server.WaitPresenceMark(std::chrono::milliseconds(100));
}

void TSuperTcpDefaultHandler::PeerLeaving(TSuperTcpServer&, TSuperTcpPeer&) {}

void TSuperTcpDefaultHandler::DrainQueuedMessages(TSuperTcpServer& server) {
  while (server.MessageQueue.Pop()) {
  }
}
