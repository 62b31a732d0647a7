#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "TMessageObject.h"
#include "TMessageQueueObject.h"
#include "TPeerSlot.h"
#include "TSuperTcpHandler.h"
#include "TSuperTcpPeer.h"
#include "TSuperTcpQueue.h"

class TSuperTcpTaskThread;
class TSuperTcpMessageThread;

// The network engine: one listening socket, a fixed PeerTable of Capacity slots, one epoll
// loop thread (AcceptThread) that accepts, receives and takes connections down, 8 task
// threads that cut frames, 8 message threads and one presence thread that run the handler.
//
// Lock order: EngineLock, then one peer's Lock; the queue locks, a slot's SlotLock and
// PresenceSignalLock are innermost. HeldLock is taken with no other lock held and holds only
// a queue lock inside. Nobody takes EngineLock while holding a peer's Lock.
// Events are raised with no engine or peer lock held.
//
// Threads: the owner (construction, Start, Stop, destruction), the loop thread (every accept,
// receive and DisconnectPeer, both events, the only writer of PeerTable and ConnectedCount
// while listening), 8 task threads, 8 message threads and the presence thread.
class TSuperTcpServer {
 public:
  using TPeerEvent = std::function<void(TSuperTcpPeer&)>;

  static constexpr std::int32_t kDefaultMaxFrameLength = 1 << 20;
  static constexpr std::chrono::milliseconds kDefaultSendTimeout{5000};
  // The longest a relayed frame is held back while the message queue never runs dry.
  static constexpr std::chrono::milliseconds kMaxHoldTime{5};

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
  // LastError is "绑定套接字失败" or "监听套接字失败" ("初始化Winsock2失败." when not even the
  // epoll instance could be made).
  bool Start();
  // Owner thread. Ends AcceptThread and PresenceThread and closes the listening socket; open
  // connections are shut down without events. Does nothing when not listening. Always true.
  bool Stop();

  // The port actually bound (useful with port 0); 0 when not listening.
  std::uint16_t BoundPort() const;

  // The peer in a slot, kept alive for the caller; null for an empty or out-of-range slot.
  // Any thread, no lock needed.
  std::shared_ptr<TSuperTcpPeer> PeerAt(std::int32_t slot) const;

  // Presence thread: waits until some peer is marked or the timeout passes or Stop begins.
  // True when a peer was marked.
  bool WaitPresenceMark(std::chrono::milliseconds timeout);
  // Called by TSuperTcpPeer::MarkPresence.
  void SignalPresenceMark();

  TSuperTcpHandler& Handler() { return *RequestHandler; }

  // Message threads, no lock held: sends message to peer under its Lock. While more messages
  // are queued the frame may be held back by the kernel, so the frames a busy client receives
  // leave in few segments instead of one each; PushHeldFrames sends them at the latest when
  // the queue runs dry or the oldest has waited kMaxHoldTime.
  void SendRelayed(const std::shared_ptr<TSuperTcpPeer>& peer, TMessageObject& message);
  // Message threads, after each message, no lock held: pushes the held-back frames out when
  // MessageQueue is empty or they have waited long enough.
  void PushHeldFrames();

  // Settings; change them only before Start.
  std::int32_t MaxFrameLength = kDefaultMaxFrameLength;
  std::chrono::milliseconds SendTimeout = kDefaultSendTimeout;
  TPeerEvent OnPeerConnect;     // Loop thread, no lock held.
  TPeerEvent OnPeerDisconnect;  // Loop thread, no lock held; exceptions are swallowed.

  std::string LastError;
  const std::string BindAddress;
  const std::int32_t Port;
  std::atomic<std::int32_t> Capacity;
  std::atomic<std::int32_t> ConnectedCount{0};  // Changed on the loop thread under EngineLock.

  // Guards PeerTable writes, ConnectedCount, the request half's registry, all database and all
  // offline-file work.
  std::mutex EngineLock;
  TSuperTcpQueue SlotQueue;
  TMessageQueueObject MessageQueue;
  // Written under EngineLock on the loop thread; read anywhere through PeerAt.
  std::vector<TPeerSlot> PeerTable;

 private:
  void AcceptLoop();
  void AcceptReady();
  void AcceptPeer(int socket, const void* address);
  void ShedOneConnection();
  void PauseAccepting();
  void ResumeAcceptingWhenDue();
  void PeerReady(int socket, std::uint32_t events, std::uint8_t* readBuffer,
                 std::size_t readBufferSize);
  void DisconnectPeer(std::shared_ptr<TSuperTcpPeer> peer);
  std::int32_t FindFreeSlot() const;
  void SetSlotFree(std::int32_t slot, bool isFree);
  void RaiseFileLimit() const;
  void CloseDescriptors();

  std::unique_ptr<TSuperTcpHandler> RequestHandler;

  // Set by the owner in Start and Stop; the loop thread only reads them while it runs.
  int ListenSocket = -1;
  int EpollFd = -1;
  int WakeFd = -1;  // eventfd: Stop writes it to end epoll_wait
  // Given up for a moment to accept-and-close when out of descriptors. Loop thread while it
  // runs, the owner otherwise.
  int SpareFd = -1;
  std::atomic<std::uint16_t> ListeningPort{0};
  std::thread AcceptThread;
  std::thread PresenceThread;
  std::vector<std::unique_ptr<TSuperTcpTaskThread>> TaskThreads;
  std::vector<std::unique_ptr<TSuperTcpMessageThread>> MessageThreads;

  // Set by Stop; read by the loop and presence threads. Written under PresenceSignalLock so
  // a presence wait cannot miss it.
  std::atomic<bool> Stopping{false};
  std::mutex PresenceSignalLock;
  std::condition_variable PresenceSignal;
  bool PresenceMarked = false;  // Guarded by PresenceSignalLock.

  // Connections with frames held back by SendRelayed, each listed once (its FramesHeld set).
  std::mutex HeldLock;
  std::vector<std::shared_ptr<TSuperTcpPeer>> HeldPeers;  // Guarded by HeldLock.
  std::chrono::steady_clock::time_point HeldSince;        // Guarded by HeldLock.

  // Loop thread only (the owner after the loop is joined). Every connection with a
  // descriptor registered in epoll, by descriptor.
  std::unordered_map<int, std::shared_ptr<TSuperTcpPeer>> Connections;
  // One bit per PeerTable slot, set when it is empty, so the lowest empty slot is found
  // without loading every slot. Guarded by EngineLock; changed only on the loop thread.
  std::vector<std::uint64_t> FreeSlots;
  // Loop thread only: accepting is paused for a moment when accept fails for want of
  // descriptors or memory, so a pending client does not make the loop spin.
  bool AcceptPaused = false;
  std::chrono::steady_clock::time_point AcceptResumeAt;
};
