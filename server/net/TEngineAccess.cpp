/*
 * Gives the request handler its operations on connections by turning each TConnectionId into the
 * live peer in the server's table. Every call goes through PeerOf first, so a handle whose
 * connection is gone answers as empty or false and its sends are dropped. Operations that touch a
 * peer's output or login code hold that peer's lock for the step. SendEach opens a TSendBatch when
 * the thread has none, so the writes go out together once all are queued. The remaining calls
 * forward to the server's presence signal, settings, stopping flag and message queue.
 */
#include "TEngineAccess.h"

#include <optional>

#include "TMutexLock.h"
#include "TSendBatch.h"
#include "TSuperTcpPeer.h"
#include "TSuperTcpServer.h"

namespace {

// The peer the handle names, kept alive for the caller; null when its slot is empty or holds
// a later connection.
std::shared_ptr<TSuperTcpPeer> PeerOf(const TSuperTcpServer& server, TConnectionId connection) {
  // The slot alone does not name a connection: once one leaves, a later connection may take its
  // slot. Comparing the whole Id rejects that newcomer, so a stale handle never reaches it.
  std::shared_ptr<TSuperTcpPeer> peer = server.PeerAt(connection.Slot);
  if (peer && peer->Id() != connection)
    peer.reset();
  return peer;
}

}  // namespace

TMutex& TEngineAccess::EngineLock() const {
  return Server.EngineLock;
}

bool TEngineAccess::IsConnected(TConnectionId connection) const {
  return PeerOf(Server, connection) != nullptr;
}

std::string TEngineAccess::LoginCode(TConnectionId connection) const {
  const std::shared_ptr<TSuperTcpPeer> peer = PeerOf(Server, connection);
  return peer ? peer->CurrentLoginCode() : std::string();
}

void TEngineAccess::Close(TConnectionId connection) const {
  if (const std::shared_ptr<TSuperTcpPeer> peer = PeerOf(Server, connection))
    peer->Shutdown();
}

std::string TEngineAccess::RemoteAddress(TConnectionId connection) const {
  const std::shared_ptr<TSuperTcpPeer> peer = PeerOf(Server, connection);
  return peer ? peer->RemoteIp : std::string();
}

std::string TEngineAccess::TransportName(TConnectionId connection) const {
  const std::shared_ptr<TSuperTcpPeer> peer = PeerOf(Server, connection);
  return peer ? TServerMetrics::TransportName(peer->TransportKind()) : std::string();
}

void TEngineAccess::SetLoginCode(TConnectionId connection, const std::string& code) const {
  if (const std::shared_ptr<TSuperTcpPeer> peer = PeerOf(Server, connection)) {
    TMutexLock peerLock(peer->Lock);
    peer->SetLoginCode(code);
  }
}

bool TEngineAccess::MarkLoggedIn(TConnectionId connection) const {
  const std::shared_ptr<TSuperTcpPeer> peer = PeerOf(Server, connection);
  // With no peer there is nothing left to count, so the answer is true. Only the server's limit on
  // logged-in connections per address makes it false.
  return !peer || Server.MarkLoggedIn(*peer);
}

void TEngineAccess::ExpectHeartbeats(TConnectionId connection) const {
  if (const std::shared_ptr<TSuperTcpPeer> peer = PeerOf(Server, connection)) {
    // The loop may be asleep with no deadline at all: it has to start looking.
    if (Server.Heartbeats.Arm(*peer))
      Server.WakeLoop();
  }
}

bool TEngineAccess::Send(TConnectionId connection, const TMessageObject& message) const {
  const std::shared_ptr<TSuperTcpPeer> peer = PeerOf(Server, connection);
  if (!peer)
    return false;
  // The lock is held while the frame is serialised into the output, so frames that other threads
  // send to the same connection do not interleave with it.
  TMutexLock peerLock(peer->Lock);
  peer->SendInPlace(message);
  return true;
}

bool TEngineAccess::SendAll(TConnectionId connection,
                            const std::vector<std::unique_ptr<TMessageObject>>& messages) const {
  const std::shared_ptr<TSuperTcpPeer> peer = PeerOf(Server, connection);
  if (!peer)
    return false;
  TMutexLock peerLock(peer->Lock);
  for (const auto& message : messages)
    peer->SendInPlace(*message);
  return true;
}

void TEngineAccess::SendPresence(TConnectionId connection, const TSharedFrame& frame) const {
  if (const std::shared_ptr<TSuperTcpPeer> peer = PeerOf(Server, connection)) {
    TMutexLock peerLock(peer->Lock);
    peer->SendPresence(frame);
  }
}

bool TEngineAccess::FlushOutput(TConnectionId connection) const {
  const std::shared_ptr<TSuperTcpPeer> peer = PeerOf(Server, connection);
  if (!peer)
    return false;
  peer->FlushOutput();
  // FlushOutput writes only what the socket takes now, so the bytes still unsent afterwards tell
  // whether everything went out.
  return peer->UnsentBytes() == 0;
}

std::size_t TEngineAccess::SendEach(const std::vector<TAddressed>& sends) const {
  std::size_t sent = 0;
  // Inside a batch of the thread's own the writes wait for its end; otherwise for the last one.
  std::optional<TSendBatch> batch;
  if (TSendBatch::Current() == nullptr)
    batch.emplace(Server.Writes);
  for (const TAddressed& send : sends)
    sent += Send(send.Connection, *send.Message) ? 1 : 0;
  // Only a batch opened here is flushed here, once every send is queued. When the caller already
  // had a batch, the writes wait for that batch's end.
  if (batch)
    TSendBatch::FlushCurrent();
  return sent;
}

void TEngineAccess::FlushSends() const {
  TSendBatch::FlushCurrent();
}

void TEngineAccess::SignalPresenceMark() const {
  Server.Presence.SignalMark();
}

bool TEngineAccess::WaitPresenceMark(std::chrono::milliseconds timeout) const {
  return Server.Presence.WaitMark(timeout);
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
