#include "TEngineAccess.h"

#include "TSuperTcpServer.h"

TMutex& TEngineAccess::EngineLock() const {
  return Server.EngineLock;
}

std::shared_ptr<TSuperTcpPeer> TEngineAccess::PeerAt(std::int32_t slot) const {
  return Server.PeerAt(slot);
}

void TEngineAccess::MarkLoggedIn(TSuperTcpPeer& peer) const {
  Server.MarkLoggedIn(peer);
}

void TEngineAccess::SignalPresenceMark() const {
  Server.SignalPresenceMark();
}

bool TEngineAccess::WaitPresenceMark(std::chrono::milliseconds timeout) const {
  return Server.WaitPresenceMark(timeout);
}

std::int32_t TEngineAccess::MaxFrameLength() const {
  return Server.Settings.MaxFrameLength;
}

bool TEngineAccess::IsStopping() const {
  return Server.IsStopping();
}

void TEngineAccess::QueueMessage(std::unique_ptr<TMessageObject> message) const {
  Server.Lanes.MessageQueue.Push(std::move(message));
}

std::unique_ptr<TMessageObject> TEngineAccess::TakeQueuedMessage() const {
  return Server.Lanes.MessageQueue.Pop();
}
