#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "TAcceptor.h"
#include "TAdmission.h"
#include "TEngineAccess.h"
#include "TEngineOptions.h"
#include "THandshakeThreads.h"
#include "THeartbeatWatch.h"
#include "TLanes.h"
#include "TListener.h"
#include "TMutex.h"
#include "TPeerTable.h"
#include "TPresenceThread.h"
#include "TReadPath.h"
#include "TSenderHolds.h"
#include "TStallWatch.h"
#include "TSuperTcpHandler.h"
#include "TSuperTcpPeer.h"
#include "TWriteScheduler.h"
#include "ThreadAnnotations.h"

class TSuperTcpTaskThread;
class TSuperTcpMessageThread;

// The network engine. It wires a few parts, each with one job, and runs the loop thread that
// owns the epoll set:
// - TListener (TTcpListener, TTlsListener): a listening socket and the transport of the
//   connections it takes; TAcceptor takes connections off them;
// - TAdmission: limits on connections that have not logged in (per address, login and
//   handshake deadlines);
// - THeartbeatWatch: connections that sent heartbeats and then fell silent;
// - TPeerTable: the connections by slot;
// - TWriteScheduler: when what the threads sent is written;
// - TSenderHolds and TStallWatch: a connection's output backlog slows its senders, and one
//   whose client takes nothing is closed;
// - THandshakeThreads: TLS handshakes, off the loop thread;
// - the lanes: 8 task threads cut frames (SlotQueue), 8 message threads and one presence thread
//   run the handler (MessageQueue).
// The loop thread (AcceptThread) accepts, reads and cuts on receipt (offering frames to the
// handler's HandleAtOnce), finishes writes the sockets could not take at once and takes
// connections down.
//
// Work moves in 8 lanes: a connection's frames are cut by the task thread and handled by the
// message thread of its slot's lane (TLaneQueue::LaneOf), so they are handled in the order
// they arrived. No engine thread ever waits for a client: sends are queued per connection and
// written without blocking (TSuperTcpPeer), a connection whose unsent bytes pass
// MaxOutputBytes or that takes nothing for OutputStallTimeout is closed as too slow, a
// connection whose messages fill another's output past OutputSoftLimit is not read until that
// output has gone down (TSenderHolds), and a connection whose frames wait unhandled past
// MaxPendingFrames or MaxPendingBytes is not read until they are handled.
//
// Lock order: EngineLock, then one peer's Lock; the queue locks, a pool's PoolLock, a slot's
// SlotLock, PresenceSignalLock, DeferredLock (TWriteScheduler), LeavingLock, AwaitingLoginLock
// (TAdmission), ResumeLock and StallLock (TStallWatch) are innermost. Nobody takes EngineLock while
// holding a peer's Lock. Events are raised with no engine or peer lock held.
//
// Threads: the owner (construction, Start, Stop, destruction), the loop thread (every accept,
// receive and DisconnectPeer, both events, the only writer of the peer table while
// listening), 8 task threads, 8 message threads, the presence thread and, with TLS, the
// handshake threads.
class TSuperTcpServer {
 public:
  static constexpr int kLaneCount = TLanes::kCount;

  // Creates the queues and the 16 worker threads; nothing listens until Start. A null
  // handler means TSuperTcpDefaultHandler.
  explicit TSuperTcpServer(TEngineOptions options,
                           std::unique_ptr<TSuperTcpHandler> handler = nullptr);
  // Owner thread. Stops, joins every worker, lets the handler drain MessageQueue, then
  // releases the peers still in the table.
  ~TSuperTcpServer();
  TSuperTcpServer(const TSuperTcpServer&) = delete;
  TSuperTcpServer& operator=(const TSuperTcpServer&) = delete;

  // Owner thread. Opens every listener and starts AcceptThread and PresenceThread. On false,
  // LastError() is "绑定套接字失败" or "监听套接字失败" ("初始化Winsock2失败." when not even the
  // epoll instance could be made).
  bool Start();
  // Owner thread. Ends AcceptThread and PresenceThread and closes the listeners; open
  // connections are shut down without events. Does nothing when not listening.
  void Stop();

  const TEngineOptions& Options() const { return Settings; }
  // Every listener, in the order they were opened: plain TCP first. Their BoundPort may be
  // read from any thread; 0 while not listening.
  const std::vector<std::unique_ptr<TListener>>& Listeners() const { return Acceptor.Listeners(); }
  // The plain listener's port actually bound (useful with port 0); 0 when not listening.
  std::uint16_t BoundPort() const;
  // The TLS listener's port actually bound; 0 when there is none.
  std::uint16_t BoundTlsPort() const;
  // The web listener's bound port; 0 without one.
  std::uint16_t BoundWebPort() const;
  // Owner thread: why the last Start failed.
  const std::string& LastError() const { return StartError; }
  // Owner thread: after a failed Start, the port it could not listen on.
  std::int32_t FailedPort() const { return StartFailedPort; }
  // Connections in the table. Any thread.
  std::int32_t ConnectedCount() const { return Peers.Count(); }
  // True once the destructor has begun: the worker threads are ending, and what is still queued
  // goes to the handler's drain. Any thread.
  bool IsStopping() const { return WorkersEnding.load(std::memory_order_relaxed); }

  // The peer in a slot, kept alive for the caller; null for an empty or out-of-range slot.
  // Any thread, no lock needed.
  std::shared_ptr<TSuperTcpPeer> PeerAt(std::int32_t slot) const { return Peers.PeerAt(slot); }
  // The request half's view of this engine (for threads of its own, such as a cluster's).
  TEngineAccess& Access() { return HandlerAccess; }

  // The scheduler of the engine's deferred writes, for a thread that sends inside a
  // TSendBatch of its own.
  TWriteScheduler& WriteScheduler() { return Writes; }

  // Any thread (the handler, once it has accepted a login): the connection is no longer
  // subject to the limits on connections that have not logged in, and counts among its
  // address's logged-in ones. False when the address holds MaxLoggedInPerAddress of those
  // already: the connection is shut down instead (the loop thread then takes it down).
  bool MarkLoggedIn(TSuperTcpPeer& peer);

 private:
  friend class TEngineAccess;
  friend class TSuperTcpTaskThread;
  friend class TSuperTcpMessageThread;

  TSuperTcpHandler& Handler() { return *RequestHandler; }

  // The listeners the options ask for; one line per kind of connection.
  static std::vector<std::unique_ptr<TListener>> MakeListeners(const TEngineOptions& options);
  void AcceptLoop();
  // Loop thread: a client the acceptor took; it becomes a connection unless the table is full.
  void AcceptPeer(int socket, const sockaddr_in& client, TListener& listener);
  // Loop thread, at accept: the options' TCP keepalive on socket.
  void KeepAlive(int socket) const;
  // Loop thread: an admitted connection gets its slot, its events and its first read.
  void EnterPeer(const std::shared_ptr<TSuperTcpPeer>& peer);
  // Loop thread: connections that waited for their address's turn go in.
  void AdmitWaiting();
  void PeerReady(int socket, std::uint32_t events);
  void TakeResumed();
  void DisconnectPeer(std::shared_ptr<TSuperTcpPeer> peer);
  // Loop thread: writes the one line that says why, when peer is closed as too slow.
  void ReportTooSlow(TSuperTcpPeer& peer);
  void RaiseFileLimit() const;
  void CloseDescriptors();
  void WakeLoop();

  // Message threads: reading of peer had paused and may resume; the loop thread is told.
  void ResumeReading(std::shared_ptr<TSuperTcpPeer> peer) EXCLUDES(ResumeLock);
  // Any thread (under the Lock of the connection that held it, or a handshake thread): peer is
  // held back by nobody any more (TSenderHolds), or its handshake is over (THandshakeThreads);
  // the loop thread reads it again.
  void ReadAgain(std::shared_ptr<TSuperTcpPeer> peer) EXCLUDES(ResumeLock);
  // Lists peer for the loop thread (Released or Resumed) and wakes it.
  void TellLoop(std::shared_ptr<TSuperTcpPeer> peer, bool released) EXCLUDES(ResumeLock);

  const TEngineOptions Settings;
  std::string StartError;  // Owner thread.
  std::int32_t StartFailedPort =
      0;  // Owner thread: after a failed Start, the port it could not listen on.

  // Guards the peer table's changes and the request half's shared state
  // (TEngineAccess::EngineLock).
  TMutex EngineLock ACQUIRED_BEFORE(ResumeLock);
  TPeerTable Peers;
  TAdmission Admission;
  THeartbeatWatch Heartbeats;
  TWriteScheduler Writes;
  TSenderHolds Holds;
  // Its watched connections are the loop thread's (CloseStalled).
  TStallWatch Stalls;
  // What every peer is given: the parts above.
  const TSuperTcpPeer::TEngineParts PeerParts{Settings, Writes, Holds, Stalls};
  TLanes Lanes;

  std::unique_ptr<TSuperTcpHandler> RequestHandler;
  // The handler's view of the engine, given to every call into it.
  TEngineAccess HandlerAccess;

  // The listeners, opened and closed by the owner in Start and Stop, accepted from on the
  // loop thread while it runs.
  TAcceptor Acceptor;
  // Set by the owner in Start and Stop; the loop thread only reads them while it runs.
  int EpollFd = -1;
  int WakeFd = -1;  // eventfd: Stop and ResumeReading write it to end epoll_wait
  std::thread AcceptThread;
  std::vector<std::unique_ptr<TSuperTcpTaskThread>> TaskThreads;
  std::vector<std::unique_ptr<TSuperTcpMessageThread>> MessageThreads;

  // Set by Stop; read by the loop thread.
  std::atomic<bool> Stopping{false};

  // Set first thing by the destructor: message threads stop taking messages, so what is
  // still queued goes to the handler's drain.
  std::atomic<bool> WorkersEnding{false};

  // Connections whose reading may resume, for the loop thread.
  TMutex ResumeLock;
  std::vector<std::shared_ptr<TSuperTcpPeer>> Resumed GUARDED_BY(ResumeLock);
  // Connections to read again (ReadAgain), for the loop thread.
  std::vector<std::shared_ptr<TSuperTcpPeer>> Released GUARDED_BY(ResumeLock);

  // Loop thread only (the owner after the loop is joined). Every connection with a
  // descriptor registered in epoll, by descriptor.
  TAdmission::TConnections Connections;
  TPresenceThread Presence;
  // TLS handshakes, off the loop thread; none without TLS. Made before the read path that
  // queues to it and gone after it.
  THandshakeThreads Handshakes;
  // Loop thread only: reading, cutting on receipt and handling at once.
  TReadPath ReadPath;
};
