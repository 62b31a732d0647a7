#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "TLanes.h"
#include "TMessageObject.h"
#include "TMessageQueueObject.h"

struct TEngineOptions;
class TEngineAccess;
class TSenderHolds;
class THandshakeThreads;
class TSuperTcpHandler;
class TSuperTcpPeer;

// The loop thread's reading: which connections may have bytes, a few reads of each per round
// in turn, the frames they complete cut on receipt and offered to the handler's HandleAtOnce
// or queued for the task threads, and the bound on bytes of frames still arriving. Loop thread
// only; it owns every member.
class TReadPath {
 public:
  using TConnections = std::unordered_map<int, std::shared_ptr<TSuperTcpPeer>>;
  using TClose = std::function<void(const std::shared_ptr<TSuperTcpPeer>&)>;

  // close takes a connection down (the engine's DisconnectPeer, which calls Gone). Everything
  // given outlives the read path.
  TReadPath(const TEngineOptions& options, TLanes& lanes, TSuperTcpHandler& handler,
            TEngineAccess& access, TSenderHolds& holds, THandshakeThreads& handshakes,
            const TConnections& connections, TClose close);

  // A new connection: its first read, like every later one, takes no more than the read
  // limits leave room for; bytes may have come before it was watched.
  void Start(const std::shared_ptr<TSuperTcpPeer>& peer);
  // An event said peer may have bytes to read, or nothing holds it back any more.
  void MarkReady(const std::shared_ptr<TSuperTcpPeer>& peer);
  // Reading of peer had paused and may resume (its handlers caught up).
  void Resume(const std::shared_ptr<TSuperTcpPeer>& peer);
  // Whether connections wait to be read, so the loop must not sleep.
  bool HasWork() const { return !ReadyPeers.empty() || !MoreToRead.empty(); }
  // One round: each connection that may have bytes gets its turn, then the slots with new
  // frames go to their task threads. Inside the loop's TSendBatch.
  void ReadRound();
  // peer was taken down: it no longer holds unfinished bytes, and whole frames it left are cut
  // by its lane's task thread all the same.
  void Gone(const std::shared_ptr<TSuperTcpPeer>& peer);
  // The loop has ended: lets go of every connection.
  void Clear();

 private:
  bool ReadFrom(const std::shared_ptr<TSuperTcpPeer>& peer);
  // Offers the messages Receive cut to the handler's HandleAtOnce, in order; the first it
  // declines and all behind it are queued to the connection's lane. True when the connection's
  // reading must pause for what was queued.
  bool HandleCutHere(const std::shared_ptr<TSuperTcpPeer>& peer);
  void CountUnfinished(TSuperTcpPeer& peer, std::size_t unfinished);
  void ShedUnfinishedFrames();
  void QueueCutSlots();

  const TEngineOptions& Options;
  TLanes& Lanes;
  TSuperTcpHandler& Handler;
  TEngineAccess& Access;
  TSenderHolds& Holds;
  THandshakeThreads& Handshakes;
  const TConnections& Connections;
  const TClose Close;

  std::vector<std::uint8_t> ReadBuffer;
  // Connections that may have bytes to read: those an event has named since the last round,
  // and those that had more to read after their last turn. Serving is the round's own list.
  std::vector<std::shared_ptr<TSuperTcpPeer>> ReadyPeers;
  std::vector<std::shared_ptr<TSuperTcpPeer>> MoreToRead;
  std::vector<std::shared_ptr<TSuperTcpPeer>> Serving;
  // Slots with new complete frames, per lane, queued once per round.
  std::array<std::vector<std::int32_t>, TLanes::kCount> CutSlots;
  // Messages cut on receipt (TSuperTcpPeer::TCutHere) and their frame sizes; they come from
  // their lane's pool and go back to it.
  std::vector<std::unique_ptr<TMessageObject>> CutHere;
  std::vector<std::uint32_t> CutHereSizes;
  std::vector<std::unique_ptr<TMessageObject>> HandledHere;
  std::vector<TQueuedMessage> PassedOn;
  // Bytes of frames still arriving, all connections together.
  std::size_t UnfinishedTotal = 0;
};
