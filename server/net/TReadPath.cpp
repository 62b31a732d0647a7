#include "TReadPath.h"

#include <chrono>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "ReportLostMessage.h"
#include "TEmptiedOnExit.h"
#include "TEngineOptions.h"
#include "TFailureLog.h"
#include "THandshakeThreads.h"
#include "TMutexLock.h"
#include "TSendBatch.h"
#include "TSenderHolds.h"
#include "TSuperTcpHandler.h"
#include "TSuperTcpPeer.h"

namespace {

constexpr std::size_t kReadBufferSize = 64 * 1024;
// Reads and bytes per connection per loop round: enough to drain a fast sender, few enough
// that one busy connection cannot starve the others on this single thread. The loop handles
// many chats itself, so a round's bytes are also its work: a quiet client's chat waits for
// one turn of each busy connection, 16 KiB (about 150 chats) each.
constexpr int kReadsPerEvent = 4;
constexpr std::size_t kBytesPerTurn = 16 * 1024;
constexpr std::size_t kMinReadSize = 1024;

std::uint32_t ReadSizeFor(std::size_t room) {
  return static_cast<std::uint32_t>(std::clamp(room, kMinReadSize, kReadBufferSize));
}

}  // namespace

TReadPath::TReadPath(const TEngineOptions& options, TLanes& lanes, TSuperTcpHandler& handler,
                     TEngineAccess& access, TSenderHolds& holds, THandshakeThreads& handshakes,
                     const TConnections& connections, TClose close)
    : Options(options),
      Lanes(lanes),
      Handler(handler),
      Access(access),
      Holds(holds),
      Handshakes(handshakes),
      Connections(connections),
      Close(std::move(close)),
      ReadBuffer(kReadBufferSize) {}

void TReadPath::Start(const std::shared_ptr<TSuperTcpPeer>& peer) {
  peer->Loop.ReadSize = ReadSizeFor(Options.MaxPendingBytes);
  // Edge-triggered: bytes that came before the registration raised no event.
  MarkReady(peer);
}

void TReadPath::MarkReady(const std::shared_ptr<TSuperTcpPeer>& peer) {
  if (peer->Loop.ReadReady || peer->Loop.ReadPaused || peer->Loop.Gone)
    return;
  peer->Loop.ReadReady = true;
  ReadyPeers.push_back(peer);
}

void TReadPath::Resume(const std::shared_ptr<TSuperTcpPeer>& peer) {
  if (peer->Loop.Gone)
    return;
  peer->Loop.ReadPaused = false;
  peer->Loop.ReadSize = ReadSizeFor(Options.MaxPendingBytes / 2);
  // Edge-triggered: bytes that came while it was paused raised no new event, so look.
  MarkReady(peer);
}

void TReadPath::ReadRound() {
  // Each ready connection gets a few reads per round, in turn, so a fast sender cannot
  // starve the others on this one thread; those with more to read stay for the next round.
  // Those an event has just named go first, and what was sent for them leaves before the
  // busy ones take their turns: a quiet client's chat waits for the rest of one round at
  // most, not for two.
  Serving.swap(ReadyPeers);
  const std::size_t fresh = Serving.size();
  Serving.insert(Serving.end(), std::make_move_iterator(MoreToRead.begin()),
                 std::make_move_iterator(MoreToRead.end()));
  MoreToRead.clear();
  {
    const TEmptiedOnExit clearOnExit{Serving};
    for (std::size_t i = 0; i < Serving.size(); ++i) {
      if (i == fresh && fresh != 0)
        TSendBatch::FlushCurrent();
      std::shared_ptr<TSuperTcpPeer>& peer = Serving[i];
      if (!peer->Loop.Gone && ReadFrom(peer)) {
        MoreToRead.push_back(std::move(peer));
      } else {
        peer->Loop.ReadReady = false;
      }
    }
  }
  if (UnfinishedTotal > Options.MaxUnfinishedBytes)
    ShedUnfinishedFrames();
  QueueCutSlots();
}

bool TReadPath::ReadFrom(const std::shared_ptr<TSuperTcpPeer>& peer) {
  // Held back by a connection its messages fill: its release marks it ready again.
  if (peer->Held())
    return false;
  // The handshake threads read it until its handshake is over, then mark it ready.
  if (peer->AwaitsHandshake()) {
    Handshakes.Queue(peer);
    return false;
  }
  std::size_t taken = 0;
  for (int i = 0; i < kReadsPerEvent && taken < kBytesPerTurn; ++i) {
    // Near its limits a connection is read in smaller pieces, so it does not overshoot them
    // by a whole buffer; before its first frame nothing is known of its frames' size, and
    // only the byte limit bounds the read.
    const std::size_t size =
        peer->Loop.ReadSize == 0 ? ReadSizeFor(Options.MaxPendingBytes) : peer->Loop.ReadSize;
    const std::size_t wanted = std::min({size, ReadBuffer.size(), kBytesPerTurn - taken});
    const ssize_t count = peer->ReadSome(ReadBuffer.data(), wanted);
    if (count > 0) {
      taken += static_cast<std::size_t>(count);
      peer->Loop.LastHeard = std::chrono::steady_clock::now();
      const int lane = TSuperTcpQueue::LaneOf(peer->Slot());
      // From the lane's pool, which the messages passed on go back to as well.
      const TSuperTcpPeer::TCutHere cutHere{Lanes.PoolOf(lane), CutHere, CutHereSizes};
      TSuperTcpPeer::TReceived received =
          peer->Receive(ReadBuffer.data(), static_cast<std::size_t>(count), &cutHere);
      if (!CutHere.empty() && HandleCutHere(peer))
        received.Paused = true;
      if (!received.Ok) {
        // A FrameLength outside the accepted range (which before a login is small: nothing
        // large is needed then, so a large frame coming is a client holding memory).
        peer->Loop.Why = TServerMetrics::TDisconnectReason::Limit;
        Close(peer);
        return false;
      }
      CountUnfinished(*peer, received.Unfinished);
      peer->Loop.ReadSize = ReadSizeFor(received.Room);
      if (received.NewFrames && !peer->CutQueued.exchange(true))
        CutSlots[static_cast<std::size_t>(lane)].push_back(peer->Slot());
      if (received.Paused) {
        peer->Loop.ReadPaused = true;
        return false;
      }
      if (peer->Held())
        return false;
      // Drained; new bytes raise a new event. Once the end has been reported, though, no
      // event comes any more: reading goes on until it finds the end itself.
      if (static_cast<std::size_t>(count) < wanted && !peer->Loop.EndSeen &&
          peer->ShortReadDrains())
        return false;
    } else if (count == 0) {
      peer->Loop.Why = TServerMetrics::TDisconnectReason::Client;
      Close(peer);  // the client closed
      return false;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return false;
    } else {
      Close(peer);  // ECONNRESET, ETIMEDOUT, ...
      return false;
    }
  }
  return true;
}

bool TReadPath::HandleCutHere(const std::shared_ptr<TSuperTcpPeer>& peer) {
  struct TClearOnExit {
    TReadPath& Path;
    ~TClearOnExit() {
      Path.CutHere.clear();
      Path.CutHereSizes.clear();
      Path.HandledHere.clear();
      Path.PassedOn.clear();
    }
  } clearOnExit{*this};
  std::size_t handled = 0;
  const TSenderHolds::TScope sending(Holds, peer->Id());
  for (; handled < CutHere.size(); ++handled) {
    bool done;
    try {
      done = Handler.HandleAtOnce(Access, *CutHere[handled]);
    } catch (...) {
      // As in a message thread: a handler that throws loses that message.
      ReportLostMessage(*CutHere[handled], std::current_exception());
      done = true;
    }
    if (!done)
      break;
  }
  Lanes.NoteActivity(handled);
  const int lane = TSuperTcpQueue::LaneOf(peer->Slot());
  bool paused = false;
  if (handled < CutHere.size()) {
    std::size_t bytes = 0;
    for (std::size_t i = handled; i < CutHereSizes.size(); ++i)
      bytes += CutHereSizes[i];
    const auto frames = static_cast<std::uint32_t>(CutHere.size() - handled);
    try {
      PassedOn.reserve(frames);
    } catch (...) {
      // Out of memory: these frames are lost, like frames a failed cut could not hold.
      return false;
    }
    paused = peer->HoldInput(frames, bytes);
    for (std::size_t i = handled; i < CutHere.size(); ++i)
      PassedOn.push_back(TQueuedMessage{std::move(CutHere[i]), {}});
    PassedOn.back().Credit = {peer, frames, bytes};
    Lanes.MessageQueue.PushAllTo(lane, PassedOn);
  }
  try {
    for (std::size_t i = 0; i < handled; ++i)
      HandledHere.push_back(std::move(CutHere[i]));
    Lanes.PoolOf(lane).Give(HandledHere);
  } catch (...) {
    // Not kept for reuse: released on the way out.
  }
  return paused;
}

void TReadPath::CountUnfinished(TSuperTcpPeer& peer, std::size_t unfinished) {
  // A frame still arriving is below MaxFrameLength, so it fits the 32-bit count.
  UnfinishedTotal = UnfinishedTotal - peer.Loop.UnfinishedCounted + unfinished;
  peer.Loop.UnfinishedCounted = static_cast<std::uint32_t>(unfinished);
}

void TReadPath::ShedUnfinishedFrames() {
  // Frames still arriving cannot be handled, so pausing reads would free nothing: the
  // connection holding the most of them goes, until the total is within bounds again.
  while (UnfinishedTotal > Options.MaxUnfinishedBytes) {
    std::shared_ptr<TSuperTcpPeer> largest;
    for (const auto& [fd, peer] : Connections) {
      if (!largest || peer->Loop.UnfinishedCounted > largest->Loop.UnfinishedCounted)
        largest = peer;
    }
    if (!largest || largest->Loop.UnfinishedCounted == 0)
      return;
    TFailureLog::Process().Write(
        TFailureLog::TLevel::Warning,
        "qelTikoServer: " + largest->RemoteIp + ":" + std::to_string(largest->RemotePort) +
            " closed: frames still arriving held " + std::to_string(UnfinishedTotal) +
            " bytes on all connections, more than " + std::to_string(Options.MaxUnfinishedBytes) +
            "; this one held " + std::to_string(largest->Loop.UnfinishedCounted));
    largest->Loop.Why = TServerMetrics::TDisconnectReason::Limit;
    Close(largest);
  }
}

void TReadPath::QueueCutSlots() {
  for (std::size_t lane = 0; lane < CutSlots.size(); ++lane) {
    if (!CutSlots[lane].empty())
      Lanes.SlotQueue.PushAllTo(static_cast<int>(lane), CutSlots[lane]);
  }
}

void TReadPath::Gone(const std::shared_ptr<TSuperTcpPeer>& peer) {
  CountUnfinished(*peer, 0);
  if (peer->Slot() < 0)
    return;
  {
    TMutexLock peerLock(peer->Lock);
    if (!peer->HasCompleteFrames())
      return;
  }
  const int lane = TSuperTcpQueue::LaneOf(peer->Slot());
  Lanes.HandOverLeaving(lane, peer);
  // Wakes the task thread; the slot itself may hold someone else by then, which does no harm.
  CutSlots[static_cast<std::size_t>(lane)].push_back(peer->Slot());
}

void TReadPath::Clear() {
  ReadyPeers.clear();
  MoreToRead.clear();
}
