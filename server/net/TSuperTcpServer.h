#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "TMessageObject.h"
#include "TMessagePool.h"
#include "TMessageQueueObject.h"
#include "TMutex.h"
#include "TPeerSlot.h"
#include "TSuperTcpHandler.h"
#include "TSuperTcpPeer.h"
#include "TSuperTcpQueue.h"
#include "ThreadAnnotations.h"

class TSuperTcpTaskThread;
class TTlsContext;
class TSuperTcpMessageThread;

// The network engine: one listening socket, a fixed PeerTable of Capacity slots, one epoll
// loop thread (AcceptThread) that accepts, receives, finishes writes the sockets could not
// take at once and takes connections down, 8 task threads that cut frames, 8 message threads
// and one presence thread that run the handler.
//
// Work moves in 8 lanes: a connection's frames are cut by the task thread and handled by the
// message thread of its slot's lane (TLaneQueue::LaneOf), so they are handled in the order
// they arrived. No engine thread ever waits for a client: sends are queued per connection and
// written without blocking (TSuperTcpPeer), a connection whose unsent bytes pass
// MaxOutputBytes is closed as too slow, and a connection whose frames wait unhandled past
// MaxPendingFrames or MaxPendingBytes is not read until they are handled.
//
// Lock order: EngineLock, then one peer's Lock; the queue locks, a pool's PoolLock, a slot's
// SlotLock, PresenceSignalLock, DeferredLock, LeavingLock, AwaitingLoginLock and ResumeLock are
// innermost. Nobody
// takes EngineLock while holding a peer's Lock. Events are raised with no engine or peer lock held.
//
// Threads: the owner (construction, Start, Stop, destruction), the loop thread (every accept,
// receive and DisconnectPeer, both events, the only writer of PeerTable and ConnectedCount
// while listening), 8 task threads, 8 message threads and the presence thread.
class TSuperTcpServer {
 public:
  using TPeerEvent = std::function<void(TSuperTcpPeer&)>;

  static constexpr int kLaneCount = TSuperTcpQueue::kLaneCount;
  static constexpr std::int32_t kDefaultMaxFrameLength = TMessageObject::kMaxFrameLength;
  // A few full presence lists at the console's capacity of 50,000 users (400 KB each).
  static constexpr std::size_t kDefaultMaxOutputBytes = 8 << 20;
  static constexpr std::uint32_t kDefaultMaxPendingFrames = 256;
  static constexpr std::size_t kDefaultMaxPendingBytes = 1 << 20;
  static constexpr std::size_t kDefaultMaxUnfinishedBytes = 64 << 20;
  // Connections that have not logged in: how long they may take, how much of a frame they may
  // have on its way, and how many one address may hold.
  static constexpr std::chrono::seconds kDefaultLoginTimeout{60};
  static constexpr std::int32_t kDefaultMaxFrameLengthBeforeLogin = 64 << 10;
  static constexpr std::uint32_t kDefaultMaxNotLoggedInPerAddress = 64;
  static constexpr std::chrono::seconds kDefaultTlsHandshakeTimeout{10};
  // The longest a deferred write waits while the queues never run dry.
  static constexpr std::chrono::milliseconds kMaxWriteDelay{2};

  // Creates the queues and the 16 worker threads; nothing listens until Start. A null
  // handler means TSuperTcpDefaultHandler.
  TSuperTcpServer(std::string bindAddress, std::int32_t port, std::int32_t capacity,
                  std::unique_ptr<TSuperTcpHandler> handler = nullptr);
  // Owner thread. Stops, joins every worker, lets the handler drain MessageQueue, then
  // releases the peers still in PeerTable.
  ~TSuperTcpServer();
  TSuperTcpServer(const TSuperTcpServer&) = delete;
  TSuperTcpServer& operator=(const TSuperTcpServer&) = delete;

  // Owner thread. Binds, listens and starts AcceptThread and PresenceThread. On false,
  // LastError() is "绑定套接字失败" or "监听套接字失败" ("初始化Winsock2失败." when not even the
  // epoll instance could be made).
  bool Start();
  // Owner thread. Ends AcceptThread and PresenceThread and closes the listening socket; open
  // connections are shut down without events. Does nothing when not listening. Always true.
  bool Stop();

  // The port actually bound (useful with port 0); 0 when not listening.
  std::uint16_t BoundPort() const;
  // The TLS listener's port actually bound; 0 when there is none.
  std::uint16_t BoundTlsPort() const { return ListeningTlsPort.load(); }
  // Owner thread: why the last Start failed.
  const std::string& LastError() const { return StartError; }
  // Owner thread: after a failed Start, the port it could not listen on.
  std::int32_t FailedPort() const { return StartFailedPort; }
  // Connections in PeerTable. Any thread.
  std::int32_t ConnectedCount() const { return ConnectedPeers.load(); }
  // True once the destructor has begun: the worker threads are ending, and what is still queued
  // goes to the handler's drain. Any thread.
  bool IsStopping() const { return WorkersEnding.load(std::memory_order_relaxed); }

  // The peer in a slot, kept alive for the caller; null for an empty or out-of-range slot.
  // Any thread, no lock needed.
  std::shared_ptr<TSuperTcpPeer> PeerAt(std::int32_t slot) const;
  // The request half's view of this engine (for threads of its own, such as a cluster's).
  TEngineAccess Access() { return TEngineAccess(*this); }

  // Presence thread: waits until SignalPresenceMark is called or the timeout passes or Stop
  // begins. True when it was signalled.
  bool WaitPresenceMark(std::chrono::milliseconds timeout) EXCLUDES(PresenceSignalLock);
  // Any thread: wakes the presence thread (the online list changed).
  void SignalPresenceMark() EXCLUDES(PresenceSignalLock);
  // Presence thread: waits for the timeout unless Stop begins first (then false at once).
  bool SleepUnlessStopping(std::chrono::milliseconds timeout) EXCLUDES(PresenceSignalLock);

  // Any thread (the handler, once it has accepted a login): the connection is no longer
  // subject to the limits on connections that have not logged in.
  void MarkLoggedIn(TSuperTcpPeer& peer);

  // REQUIRES: peer's Lock held (TSuperTcpPeer::Send inside a TSendBatch). Lists the peer for
  // the next FlushDeferred.
  void DeferWrite(std::shared_ptr<TSuperTcpPeer> peer);
  // No lock held. Writes what waits for every listed peer.
  void FlushDeferred() EXCLUDES(DeferredLock);
  // No lock held, at the end of a stretch of work: FlushDeferred when the caller has no work
  // left of its own, or the oldest listing has waited kMaxWriteDelay. While a thread has more
  // to do its writes wait, so each client gets one write for everything sent to it meanwhile,
  // from every thread, instead of one per frame; an idle engine still writes every frame at
  // once.
  void FlushDeferredWhenDue(bool moreWorkHere = false);

  // Settings; change them only before Start.
  std::int32_t MaxFrameLength = kDefaultMaxFrameLength;
  // Unsent bytes past which a connection is closed as too slow. Must exceed the largest frame
  // the server sends.
  std::size_t MaxOutputBytes = kDefaultMaxOutputBytes;
  // Frames, and their bytes, of one connection received and not yet handled, past which the
  // connection is not read until half of them are handled. MaxPendingBytes counts whole
  // frames only, so a frame of MaxFrameLength always gets in.
  std::uint32_t MaxPendingFrames = kDefaultMaxPendingFrames;
  std::size_t MaxPendingBytes = kDefaultMaxPendingBytes;
  // Bytes of frames still arriving, all connections together, past which the connection
  // holding the most of them is closed.
  std::size_t MaxUnfinishedBytes = kDefaultMaxUnfinishedBytes;
  // A connection that has not logged in this long after it came, and has no request being
  // handled, is closed. Zero: never.
  std::chrono::milliseconds LoginTimeout = kDefaultLoginTimeout;
  // The largest FrameLength a connection that has not logged in may announce (so the most of
  // an unfinished frame it can make the engine hold); a larger one closes it.
  std::int32_t MaxFrameLengthBeforeLogin = kDefaultMaxFrameLengthBeforeLogin;
  // Connections not logged in from one address past which a new one from there is closed at
  // once. Zero: no limit.
  std::uint32_t MaxNotLoggedInPerAddress = kDefaultMaxNotLoggedInPerAddress;
  // With Tls set, Start also listens on TlsPort (0: any free port) for connections that speak
  // the same frames inside TLS.
  std::shared_ptr<const TTlsContext> Tls;
  std::int32_t TlsPort = 0;
  // A TLS connection whose handshake has not finished this long after it came is closed.
  std::chrono::milliseconds TlsHandshakeTimeout = kDefaultTlsHandshakeTimeout;
  TPeerEvent OnPeerConnect;     // Loop thread, no lock held.
  TPeerEvent OnPeerDisconnect;  // Loop thread, no lock held; exceptions are swallowed.

  const std::string BindAddress;
  const std::int32_t Port;

 private:
  friend class TEngineAccess;
  friend class TSuperTcpTaskThread;
  friend class TSuperTcpMessageThread;

  TSuperTcpHandler& Handler() { return *RequestHandler; }

  void AcceptLoop();
  // Owner thread: a listening socket on BindAddress:port, registered with epoll; -1 (and
  // LastError) when it cannot be made.
  int OpenListener(std::int32_t port, std::atomic<std::uint16_t>& boundPort);
  void AcceptReady(int listenSocket);
  void AcceptPeer(int socket, const void* address, bool tls);
  void ShedOneConnection(int listenSocket);
  void PauseAccepting();
  void ResumeAcceptingWhenDue();
  void PeerReady(int socket, std::uint32_t events);
  void MarkReadReady(const std::shared_ptr<TSuperTcpPeer>& peer);
  void ReadReadyPeers(std::uint8_t* readBuffer, std::size_t readBufferSize);
  bool ReadFrom(const std::shared_ptr<TSuperTcpPeer>& peer, std::uint8_t* readBuffer,
                std::size_t readBufferSize);
  // Loop thread: offers the messages Receive cut to the handler's HandleAtOnce, in order; the
  // first it declines and all behind it are queued to the connection's lane. True when the
  // connection's reading must pause for what was queued.
  bool HandleCutHere(const std::shared_ptr<TSuperTcpPeer>& peer);
  void CountUnfinished(TSuperTcpPeer& peer, std::size_t unfinished);
  void ShedUnfinishedFrames();
  void QueueCutSlots();
  void TakeResumed();
  // Loop thread. False (and one line to the failure log) when peer's address holds
  // MaxNotLoggedInPerAddress connections that have not logged in already; otherwise counts it
  // among them and gives it its login deadline.
  bool AdmitNotLoggedIn(const std::shared_ptr<TSuperTcpPeer>& peer);
  // Takes peer off its address's count, once, whoever comes first.
  void ForgetNotLoggedIn(TSuperTcpPeer& peer);
  // Loop thread: closes the connections past their login deadline; the time until the next
  // deadline, or -1 when there is none.
  int CloseLoginLaggards();
  // Loop thread: closes the TLS connections past their handshake deadline; the time until
  // the next deadline, or -1 when there is none.
  int CloseHandshakeLaggards();
  void DisconnectPeer(std::shared_ptr<TSuperTcpPeer> peer);
  // Loop thread: writes the one line that says why, when peer is closed as too slow.
  void ReportTooSlow(TSuperTcpPeer& peer);
  std::int32_t FindFreeSlot() const REQUIRES(EngineLock);
  void SetSlotFree(std::int32_t slot, bool isFree) REQUIRES(EngineLock);
  void RaiseFileLimit() const;
  void CloseDescriptors();
  void WakeLoop();
  void PresenceLoop();

  // Loop thread: peer has left its slot with whole frames not cut yet; its lane's task thread
  // cuts them all the same (the chats among them still count).
  void HandOverLeaving(const std::shared_ptr<TSuperTcpPeer>& peer);
  // Task threads, and the owner once they are joined: takes the lane's connections handed over.
  void TakeLeaving(int lane, std::vector<std::shared_ptr<TSuperTcpPeer>>& out);

  // Message threads: reading of peer had paused and may resume; the loop thread is told.
  void ResumeReading(std::shared_ptr<TSuperTcpPeer> peer);
  // Message threads: a batch of this many messages was handled (for the memory trimming).
  void NoteActivity(std::size_t count) { Activity.fetch_add(count, std::memory_order_relaxed); }
  TMessagePool& PoolOf(int lane) { return MessagePools[static_cast<std::size_t>(lane)]; }

  std::string StartError;  // Owner thread.
  std::int32_t StartFailedPort =
      0;  // Owner thread: after a failed Start, the port it could not listen on.
  const std::int32_t Capacity;
  std::atomic<std::int32_t> ConnectedPeers{0};  // Changed on the loop thread under EngineLock.

  // Guards PeerTable writes, ConnectedPeers and FreeSlots, and the request half's shared state
  // (TEngineAccess::EngineLock).
  TMutex EngineLock ACQUIRED_BEFORE(PresenceSignalLock, DeferredLock, LeavingLock,
                                    AwaitingLoginLock, ResumeLock);
  TSuperTcpQueue SlotQueue;
  TMessageQueueObject MessageQueue;
  // Written under EngineLock on the loop thread; read anywhere through PeerAt.
  std::vector<TPeerSlot> PeerTable;

  std::unique_ptr<TSuperTcpHandler> RequestHandler;
  std::array<TMessagePool, kLaneCount> MessagePools;

  // Set by the owner in Start and Stop; the loop thread only reads them while it runs.
  int ListenSocket = -1;
  int TlsListenSocket = -1;
  int EpollFd = -1;
  int WakeFd = -1;  // eventfd: Stop and ResumeReading write it to end epoll_wait
  // Given up for a moment to accept-and-close when out of descriptors. Loop thread while it
  // runs, the owner otherwise.
  int SpareFd = -1;
  std::atomic<std::uint16_t> ListeningPort{0};
  std::atomic<std::uint16_t> ListeningTlsPort{0};
  std::thread AcceptThread;
  std::thread PresenceThread;
  std::vector<std::unique_ptr<TSuperTcpTaskThread>> TaskThreads;
  std::vector<std::unique_ptr<TSuperTcpMessageThread>> MessageThreads;

  // Set by Stop; read by the loop and presence threads. Written under PresenceSignalLock so
  // a presence wait cannot miss it.
  std::atomic<bool> Stopping{false};
  TMutex PresenceSignalLock;
  std::condition_variable PresenceSignal;
  bool PresenceMarked GUARDED_BY(PresenceSignalLock) = false;

  // Set first thing by the destructor: message threads stop taking messages, so what is
  // still queued goes to the handler's drain.
  std::atomic<bool> WorkersEnding{false};

  // Peers whose writes were deferred, and since when the oldest waits (steady clock, ns).
  TMutex DeferredLock;
  std::vector<std::shared_ptr<TSuperTcpPeer>> Deferred GUARDED_BY(DeferredLock);
  std::atomic<std::int64_t> DeferredSince{0};  // 0: none listed.

  // Connections gone with frames left to cut, per lane, for the task threads.
  TMutex LeavingLock;
  std::array<std::vector<std::shared_ptr<TSuperTcpPeer>>, kLaneCount> Leaving
      GUARDED_BY(LeavingLock);

  // Connections not logged in yet, per remote address. AwaitingLoginLock is innermost.
  TMutex AwaitingLoginLock;
  std::unordered_map<std::string, std::uint32_t> AwaitingLoginByAddress
      GUARDED_BY(AwaitingLoginLock);
  // Loop thread only: when each connection not logged in yet is due to have done so, soonest
  // first. A connection is named by its descriptor and its Loop.Serial, so an entry holds no
  // memory of a connection that has gone.
  struct TLoginDeadline {
    std::chrono::steady_clock::time_point At;
    int Socket;
    std::uint64_t Serial;
    bool operator>(const TLoginDeadline& other) const { return At > other.At; }
  };
  std::uint64_t NextSerial = 0;  // Loop thread only.
  std::priority_queue<TLoginDeadline, std::vector<TLoginDeadline>, std::greater<>> LoginDeadlines;
  // Loop thread only: the same for TLS handshakes.
  std::priority_queue<TLoginDeadline, std::vector<TLoginDeadline>, std::greater<>>
      HandshakeDeadlines;

  // Connections whose reading may resume, for the loop thread.
  TMutex ResumeLock;
  std::vector<std::shared_ptr<TSuperTcpPeer>> Resumed GUARDED_BY(ResumeLock);

  // Messages handled and connections closed; the presence thread gives freed memory back
  // to the system once this stops moving.
  std::atomic<std::uint64_t> Activity{0};

  // Loop thread only (the owner after the loop is joined). Every connection with a
  // descriptor registered in epoll, by descriptor.
  std::unordered_map<int, std::shared_ptr<TSuperTcpPeer>> Connections;
  // Loop thread only: connections that may have bytes to read: those an event has named since
  // the last round, and those that had more to read after their last turn. Serving is the
  // round's own list.
  std::vector<std::shared_ptr<TSuperTcpPeer>> ReadyPeers;
  std::vector<std::shared_ptr<TSuperTcpPeer>> MoreToRead;
  std::vector<std::shared_ptr<TSuperTcpPeer>> Serving;
  // Loop thread only: slots with new complete frames, per lane, queued once per loop round.
  std::array<std::vector<std::int32_t>, kLaneCount> CutSlots;
  // Loop thread only: messages cut on receipt (TSuperTcpPeer::TCutHere) and their frame
  // sizes; they come from their lane's pool and go back to it.
  std::vector<std::unique_ptr<TMessageObject>> CutHere;
  std::vector<std::uint32_t> CutHereSizes;
  std::vector<std::unique_ptr<TMessageObject>> HandledHere;
  std::vector<TQueuedMessage> PassedOn;
  // Loop thread only: bytes of frames still arriving, all connections together.
  std::size_t UnfinishedTotal = 0;
  // One bit per PeerTable slot, set when it is empty, so the lowest empty slot is found
  // without loading every slot. Changed only on the loop thread.
  std::vector<std::uint64_t> FreeSlots GUARDED_BY(EngineLock);
  // Loop thread only: accepting is paused for a moment when accept fails for want of
  // descriptors or memory, so a pending client does not make the loop spin.
  bool AcceptPaused = false;
  std::chrono::steady_clock::time_point AcceptResumeAt;
};
