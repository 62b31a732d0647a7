#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TMessageObject.h"
#include "TMutex.h"
#include "TSendBuffer.h"
#include "TServerMetrics.h"
#include "TSuperTcpCommand.h"
#include "TTransport.h"
#include "ThreadAnnotations.h"

struct TEngineOptions;
class TMessagePool;
class TSenderHolds;
class TStallWatch;
class TWriteScheduler;

// One accepted connection. Peers are held by std::shared_ptr: the PeerTable slot holds one
// reference, and any thread that found the peer keeps it alive while it sends to it. The
// socket is closed when the last reference goes, so a descriptor is never reused under a
// thread that still writes to it.
//
// Sending never waits for the client: frames are queued in Output and written with
// non-blocking calls; what the socket does not take is written by the loop thread once the
// client reads. Past the options' OutputSoftLimit, the connections whose messages add to Output
// are held (TSenderHolds) until half of it has left, so a client slower than its senders slows
// them rather than being cut off. A client that takes nothing for OutputStallTimeout while
// output waits (TStallWatch), or lets more than MaxOutputBytes pile up, is closed as too slow.
// Receiving is paced the same way from the other side: once the frames received and
// not yet handled pass the engine's limits, the loop thread stops reading the connection
// until the handlers have caught up (ReturnInput).
class TSuperTcpPeer : public std::enable_shared_from_this<TSuperTcpPeer> {
 public:
  // What one Receive found.
  struct TReceived {
    bool Ok = true;              // false: a bad FrameLength; the connection must end
    bool NewFrames = false;      // complete frames wait to be cut
    bool Paused = false;         // enough waits unhandled: stop reading until ReturnInput says
    std::size_t Unfinished = 0;  // bytes of the frame still arriving
    std::size_t Room = 0;        // bytes of whole frames that may come before reading pauses
  };

  // Frames received and not handled yet.
  struct TPendingInput {
    std::uint32_t Frames = 0;
    std::size_t Bytes = 0;
    bool ReadPaused = false;
  };

  // The loop thread's own view of the connection.
  struct TLoopState {
    bool ReadReady = false;   // on the loop's list of connections that may have bytes to read
    bool ReadPaused = false;  // not read until the message threads ask for it again
    bool Gone = false;        // DisconnectPeer ran
    bool EndSeen = false;     // the client's end (or a reset) was reported: read until found
    std::uint32_t UnfinishedCounted = 0;  // its share of the engine's total of unfinished frames
    std::uint32_t ReadSize = 0;           // the most the next read may take (0: none read yet)
    // When bytes last came (or the connection did), for THeartbeatWatch.
    std::chrono::steady_clock::time_point LastHeard = std::chrono::steady_clock::now();
    TServerMetrics::TDisconnectReason Why = TServerMetrics::TDisconnectReason::Error;
  };

  // The engine's parts a peer reports to. The engine keeps one for all its peers, and it and
  // they outlive every peer; a peer keeps only a reference to it, which idle connections, many
  // thousands of them, save memory by.
  struct TEngineParts {
    const TEngineOptions& Options;
    TWriteScheduler& Writes;
    const TSenderHolds& Holds;
    TStallWatch& Stalls;
  };

  // engine outlives the peer. transport: how the connection's bytes cross its socket, made by
  // the listener that accepted it; null for plain bytes.
  TSuperTcpPeer(const TEngineParts& engine, int socket, std::string remoteIp, int remotePort,
                std::unique_ptr<TTransport> transport);
  ~TSuperTcpPeer();
  TSuperTcpPeer(const TSuperTcpPeer&) = delete;
  TSuperTcpPeer& operator=(const TSuperTcpPeer&) = delete;

  // REQUIRES: Lock held (it orders the frames of every sender). Serialises the message and
  // queues its frame behind everything queued for this connection; never waits. Inside a
  // TSendBatch of the calling thread the write is left to the engine's next FlushDeferred
  // (at once, though, once much is queued); otherwise it is written at once. Frames for a
  // closed connection are dropped, and so (with a line in the failure log) is a frame larger
  // than the engine's MaxFrameLength.
  void Send(TMessageObject& message) REQUIRES(Lock);
  // REQUIRES: Lock held. As Send, but the frame is serialised straight into its place in the
  // output (no copy on the way) and message's FrameBuffer is left as it is.
  void SendInPlace(const TMessageObject& message) REQUIRES(Lock);
  // REQUIRES: Lock held. As Send, for a frame serialised already.
  void SendFrame(const std::uint8_t* frame, std::size_t size) REQUIRES(Lock);
  // REQUIRES: Lock held. Queues the shared presence notice, written at once; a notice still
  // waiting to leave is replaced by it, so a connection never holds more than one unsent.
  void SendPresence(TSendBuffer::TSharedFrame frame) REQUIRES(Lock);
  // Takes Lock. Writes what waits in Output: a deferred write, or (roomReported) the loop
  // thread once the socket reported room again after a write found it full.
  void FlushOutput(bool roomReported = false) EXCLUDES(Lock);
  // Takes Lock. Bytes queued and not yet taken by the socket.
  std::size_t UnsentBytes() EXCLUDES(Lock);
  // Takes Lock. Whether a presence notice waits that has not begun to leave.
  bool HasUnsentPresence() EXCLUDES(Lock);

  // Loop thread. Reads from the connection as recv(2) does, through its transport (taking
  // Lock for a stateful one, and writing what the transport has to answer).
  ssize_t ReadSome(std::uint8_t* buffer, std::size_t size) EXCLUDES(Lock);
  // Whether a read shorter than asked leaves the socket drained.
  bool ShortReadDrains() const { return Transport.ShortReadDrains(); }
  // Whether the transport may carry frames yet (its handshake has finished). Any thread.
  bool Established() const { return Transport.Established(); }
  // Whether a handshake must still run before anything is read (THandshakeThreads). Any
  // thread.
  bool AwaitsHandshake() const { return Transport.AwaitsHandshake(); }
  // Handshake threads. Takes Lock. Runs the transport's handshake as far as the client's bytes
  // allow; once it has finished, what was queued for the connection meanwhile is written.
  TTransport::THandshake StepHandshake() EXCLUDES(Lock);
  bool StatefulTransport() const { return Transport.Stateful(); }
  TServerMetrics::TTransport TransportKind() const { return Transport.Kind(); }

  // Where Receive cuts the frames it completed, when it may (see there).
  struct TCutHere {
    TMessagePool& Pool;
    std::vector<std::unique_ptr<TMessageObject>>& Messages;
    std::vector<std::uint32_t>& Sizes;  // each message's frame size
  };

  // Loop thread. Appends received bytes and counts the frames they complete against the
  // read limits. With cutHere, when no earlier frame of this connection waits to be cut or
  // handled, the frames completed are cut at once into cutHere's Messages instead, for the
  // loop thread to handle itself, and are not counted: they cannot overtake anything. What
  // it passes on after all it counts with HoldInput.
  TReceived Receive(const std::uint8_t* bytes, std::size_t count, const TCutHere* cutHere = nullptr)
      EXCLUDES(Lock);
  // Loop thread: frames cut by Receive are passed on to be handled elsewhere after all, and
  // count against the read limits from now on (given back by ReturnInput). True when reading
  // must pause.
  bool HoldInput(std::uint32_t frames, std::size_t bytes) EXCLUDES(Lock);
  // Message threads, no lock held: frames of this connection were handled. True when reading
  // had paused and may resume now (the caller tells the loop thread).
  bool ReturnInput(std::uint32_t frames, std::size_t bytes) EXCLUDES(Lock);
  // Takes Lock.
  TPendingInput PendingInput() EXCLUDES(Lock);

  // Task threads (and the owner at the end). Takes Lock and cuts up to maxFrames complete
  // frames into messages from pool, stamped with this connection's Id and LoginCode, appended to
  // out in order; see TSuperTcpCommand::ExtractMessages.
  std::size_t CutMessages(TMessagePool& pool, std::vector<std::unique_ptr<TMessageObject>>& out,
                          std::size_t maxFrames, bool& more) EXCLUDES(Lock);
  // REQUIRES: Lock held. Whether whole frames wait to be cut.
  bool HasCompleteFrames() const REQUIRES(Lock) { return Command.HasCompleteFrames(); }
  // Takes Lock. Bytes received and not cut into messages yet.
  std::size_t UncutBytes() EXCLUDES(Lock);
  // Takes Lock. The code the connection logged in with ("" before its login).
  std::string CurrentLoginCode() EXCLUDES(Lock);
  // REQUIRES: Lock held, and the engine's EngineLock too, so that the request half's online
  // registry and the connections' codes change together.
  void SetLoginCode(std::string code) REQUIRES(Lock) { LoginCode = std::move(code); }
  // The PeerTable slot the connection holds (-1 before it has one). Any thread.
  std::int32_t Slot() const { return TableSlot; }
  // The handle that names this connection and no later one in its slot. Any thread once the
  // connection has its slot.
  TConnectionId Id() const { return {TableSlot, Generation}; }

  // REQUIRES: Lock held. DisconnectPeer: frames queued from now on are dropped, and those
  // waiting are dropped with their memory.
  void CloseOutput() REQUIRES(Lock);
  // REQUIRES: Lock held. Whether bytes queued for the connection were dropped unsent when it
  // closed (or was closed as too slow, which also discards what the kernel still held).
  bool DroppedOutput() const REQUIRES(Lock) { return Dropped; }
  // Takes Lock. DroppedOutput, for a caller that does not hold it.
  bool OutputWasDropped() EXCLUDES(Lock);
  // REQUIRES: Lock held. Whether the connection passed the output cap or stalled.
  bool ClosedAsTooSlow() const REQUIRES(Lock) { return TooSlow; }
  // REQUIRES: Lock held. Whether it was closed for taking nothing while output waited, and
  // how many bytes waited then.
  bool ClosedAsStalled() const REQUIRES(Lock) { return StalledWaiting != 0; }
  std::size_t StalledBytes() const REQUIRES(Lock) { return StalledWaiting; }

  // Takes Lock. sender's messages add to this connection's output past its soft limit: it is
  // not read until this connection has taken half of its output (or closed). Nothing when the
  // output has drained meanwhile or sender is held here already.
  void HoldSender(const std::shared_ptr<TSuperTcpPeer>& sender) EXCLUDES(Lock);
  // Whether connections this one sent to hold its reading back. Any thread.
  bool Held() const { return HeldBy.load() > 0; }

  // Shuts the connection down in both directions; the loop thread sees it and runs
  // DisconnectPeer. Any thread.
  void Shutdown();

  // Guards Command, Output, LoginCode and the input counts, and orders sends: every sender
  // holds it around Send. Taken after the engine's EngineLock, never before it.
  TMutex Lock;
  const int Socket;
  const std::string RemoteIp;
  const int RemotePort;

 private:
  // The engine's own bookkeeping of the connection.
  friend class TSuperTcpServer;
  friend class TSuperTcpTaskThread;
  friend class TAdmission;
  friend class TPeerTable;
  friend class TReadPath;
  friend class TSenderHolds;
  friend class TStallWatch;
  friend class THeartbeatWatch;
  friend class THandshakeThreads;

  const TEngineOptions& Options;
  const TEngineParts& Engine;
  // Written on the loop thread under EngineLock before the peer is shared; read anywhere.
  std::int32_t TableSlot = -1;
  // Given by TAdmission at accept, before the peer is shared; never 0, never reused.
  std::uint64_t Generation = 0;
  TSuperTcpCommand Command GUARDED_BY(Lock);
  // The cutter stamps it on each message's SenderCode.
  std::string LoginCode GUARDED_BY(Lock);

  // Set (under Lock) before every write attempt and cleared when Output is empty after it,
  // so the loop thread, reading it without the Lock when the socket has room again, never
  // misses bytes left by a write that found the socket full.
  std::atomic<bool> WaitingForRoom{false};
  // Set by the loop thread when it queued the slot for its task thread, cleared by the task
  // thread before it cuts: a connection is queued once however many reads come meanwhile.
  std::atomic<bool> CutQueued{false};
  // Set at accept while the connection counts among its address's connections that have not
  // logged in; cleared once, by whoever takes it off that count first (a login or the end).
  std::atomic<bool> AwaitingLogin{false};
  // Changed by TAdmission under its AwaitingLoginLock only: the connection counts among its
  // address's logged-in ones; it has been forgotten (closed), and counts nowhere any more.
  bool CountedLoggedIn = false;
  bool Forgotten = false;
  // Set once the client has sent a heartbeat: from then on, silence closes it
  // (THeartbeatWatch).
  std::atomic<bool> SendsHeartbeats{false};
  TLoopState Loop;  // Loop thread only.
  // Set while THandshakeThreads has the connection queued, so it is queued once.
  std::atomic<bool> HandshakeQueued{false};
  // Set while TStallWatch lists the connection, so it is listed once.
  std::atomic<bool> StallWatched{false};
  // How many connections hold this one's reading back (TSenderHolds); changed under their
  // Locks, read by the loop thread before each read.
  std::atomic<int> HeldBy{0};

  // REQUIRES: Lock held. Lists the connection with the calling thread's batch or writes now.
  void Queued() REQUIRES(Lock);
  // REQUIRES: Lock held. Whether a frame of size bytes goes out: not when the connection is
  // closed, nor (with a line in the failure log) when it is above MaxFrameLength.
  bool Takes(std::size_t size, std::uint8_t type) REQUIRES(Lock);
  // REQUIRES: Lock held. Writes Output; closes the connection as too slow past the cap.
  void WriteOutput() REQUIRES(Lock);
  // REQUIRES: Lock held.
  void CloseAsTooSlow() REQUIRES(Lock);
  // REQUIRES: Lock held. Drops what waits and resets the connection (both ways out as too
  // slow).
  void DropAndReset() REQUIRES(Lock);
  // Takes Lock. TStallWatch, loop thread: the client took nothing for the time-out. True when
  // the connection is to be closed now (false: it was closed already).
  bool MarkStalled() EXCLUDES(Lock);
  // REQUIRES: Lock held. Lets the held senders go when output has drained to half the soft
  // limit, or (all) when the connection closes.
  void ReleaseSenders(bool all) REQUIRES(Lock);

  // Bytes queued or sealed, not yet taken by the socket.
  std::size_t Waiting() const REQUIRES(Lock);

  TSendBuffer Output GUARDED_BY(Lock);
  // Null for a plain connection, which uses the shared plain transport. Neither changes; a
  // stateful transport is used only under Lock, apart from Established.
  const std::unique_ptr<TTransport> OwnTransport;
  TTransport& Transport;
  bool WriteDeferred GUARDED_BY(Lock) = false;       // listed for the engine's FlushDeferred
  bool SocketFull GUARDED_BY(Lock) = false;          // the last write found no room
  std::uint32_t PendingFrames GUARDED_BY(Lock) = 0;  // complete frames not handled yet
  std::size_t PendingBytes GUARDED_BY(Lock) = 0;     // their bytes
  bool ReadPaused GUARDED_BY(Lock) = false;
  // The size of this connection's recent frames, on average.
  std::uint32_t AverageFrame GUARDED_BY(Lock) = 0;
  // Set when the connection passed the output cap; nothing is queued for it any more.
  bool TooSlow GUARDED_BY(Lock) = false;
  // Connections held back by this one's output (see HoldSender); made when the first is held,
  // so an idle connection pays only the pointer.
  std::unique_ptr<std::vector<std::weak_ptr<TSuperTcpPeer>>> HeldSenders GUARDED_BY(Lock);
  // Bytes that waited when the connection was closed for taking nothing (at most
  // MaxOutputBytes, and then some); 0 otherwise.
  std::size_t StalledWaiting GUARDED_BY(Lock) = 0;
  bool Closed GUARDED_BY(Lock) = false;  // set by CloseOutput
  bool Dropped GUARDED_BY(Lock) = false;
};
