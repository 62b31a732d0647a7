#include "TSuperTcpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include "TFailureLog.h"
#include "TMutexLock.h"
#include "TSendBatch.h"
#include "TServerMetrics.h"
#include "TSuperTcpDefaultHandler.h"
#include "TSuperTcpMessageThread.h"
#include "TSuperTcpTaskThread.h"
#include "TTcpListener.h"
#include "TTlsListener.h"
#include "TWebListener.h"

namespace {

constexpr int kMaxEvents = 256;
// Descriptors the process needs besides its connections (listening socket, epoll, eventfd,
// spare, database, offline files, standard streams).
constexpr rlim_t kSpareDescriptors = 64;
constexpr std::uint32_t kConnectionEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

TConnectionEvent EventOf(const TSuperTcpPeer& peer) {
  return {peer.Id(), peer.RemoteIp, peer.RemotePort};
}

// REQUIRES: peer's Lock held, once per connection as it closes.
void CountClosed(const TSuperTcpPeer& peer, TServerMetrics::TDisconnectReason why)
    REQUIRES(peer.Lock) {
  TServerMetrics& metrics = TServerMetrics::Process();
  if (peer.Slot() >= 0)
    metrics.ConnectionClosed(peer.TransportKind());
  metrics.CountDisconnect(peer.ClosedAsTooSlow() ? TServerMetrics::TDisconnectReason::SlowReader
                                                 : why);
}

void CloseIfOpen(int& fd) {
  if (fd >= 0)
    ::close(fd);
  fd = -1;
}

}  // namespace

TSuperTcpServer::TSuperTcpServer(TEngineOptions options, std::unique_ptr<TSuperTcpHandler> handler)
    : Settings(std::move(options)),
      Peers(Settings.Capacity),
      Admission(Settings, [this] { WakeLoop(); }),
      Heartbeats(Settings),
      Holds(Peers, [this](const std::shared_ptr<TSuperTcpPeer>& peer) { ReadAgain(peer); }),
      Stalls(Settings.OutputStallTimeout, Settings.OutputSoftLimit / 2, [this] { WakeLoop(); }),
      RequestHandler(handler ? std::move(handler) : std::make_unique<TSuperTcpDefaultHandler>()),
      HandlerAccess(*this),
      Acceptor(MakeListeners(Settings),
               [this](int socket, const sockaddr_in& address, TListener& listener) {
                 AcceptPeer(socket, address, listener);
               }),
      Presence(*RequestHandler, HandlerAccess, Lanes),
      Handshakes(Settings.Tls ? std::max(Settings.HandshakeThreads, 1) : 0,
                 [this](const std::shared_ptr<TSuperTcpPeer>& peer) { ReadAgain(peer); }),
      ReadPath(Settings, Lanes, *RequestHandler, HandlerAccess, Holds, Handshakes, Connections,
               [this](const std::shared_ptr<TSuperTcpPeer>& peer) { DisconnectPeer(peer); }) {
  try {
    for (int lane = 0; lane < kLaneCount; ++lane) {
      TaskThreads.push_back(std::make_unique<TSuperTcpTaskThread>(*this, lane));
    }
    for (int lane = 0; lane < kLaneCount; ++lane) {
      MessageThreads.push_back(std::make_unique<TSuperTcpMessageThread>(*this, lane));
    }
  } catch (...) {
    // The threads already running must end before the members they use go away.
    Lanes.SlotQueue.Close();
    Lanes.MessageQueue.Close();
    TaskThreads.clear();
    MessageThreads.clear();
    throw;
  }
}

TSuperTcpServer::~TSuperTcpServer() {
  WorkersEnding.store(true);
  Stop();
  CloseDescriptors();  // a Start that failed before it had a listening socket
  Lanes.SlotQueue.Close();
  Lanes.MessageQueue.Close();
  for (auto& thread : TaskThreads)
    thread->Join();
  for (auto& thread : MessageThreads)
    thread->Join();
  try {
    // Frames of connections gone just before the end go to the drain with the rest.
    std::vector<std::shared_ptr<TSuperTcpPeer>> leaving;
    std::vector<std::unique_ptr<TMessageObject>> cut;
    for (int lane = 0; lane < kLaneCount; ++lane) {
      Lanes.TakeLeaving(lane, leaving);
      for (const auto& peer : leaving) {
        bool more = false;
        peer->CutMessages(Lanes.PoolOf(lane), cut, std::numeric_limits<std::size_t>::max(), more);
      }
      leaving.clear();
      for (auto& message : cut)
        Lanes.MessageQueue.Push(std::move(message));
      cut.clear();
    }
  } catch (...) {
    // Out of memory at the very end: those frames are lost.
  }
  try {
    Handler().DrainQueuedMessages(HandlerAccess);
  } catch (...) {
    // Nothing sensible is left to do with them.
  }
  // A peer a caller still holds stays valid; its socket closes when that reference goes.
  Peers.Clear();
  Connections.clear();
  ReadPath.Clear();
  TMutexLock lock(ResumeLock);
  Resumed.clear();
  Released.clear();
}

bool TSuperTcpServer::Start() {
  if (AcceptThread.joinable())
    return true;
  CloseDescriptors();
  Stopping.store(false);

  EpollFd = ::epoll_create1(EPOLL_CLOEXEC);
  WakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (EpollFd < 0 || WakeFd < 0) {
    StartError = "初始化Winsock2失败.";
    CloseDescriptors();
    return false;
  }

  epoll_event wakeEvent{};
  wakeEvent.events = EPOLLIN;
  wakeEvent.data.fd = WakeFd;
  if (::epoll_ctl(EpollFd, EPOLL_CTL_ADD, WakeFd, &wakeEvent) != 0) {
    StartError = "监听套接字失败";
    return false;
  }
  if (!Acceptor.Open(Settings.BindAddress, EpollFd, StartError, StartFailedPort)) {
    CloseDescriptors();
    return false;
  }
  RaiseFileLimit();

  AcceptThread = std::thread([this] { AcceptLoop(); });
  try {
    Presence.Start();
  } catch (...) {
    Stop();
    throw;
  }
  return true;
}

void TSuperTcpServer::Stop() {
  if (!AcceptThread.joinable())
    return;
  Stopping.store(true);
  Presence.RequestStop();
  WakeLoop();
  if (AcceptThread.joinable())
    AcceptThread.join();
  // With the loop gone nothing reads these connections any more: shut them down so their
  // clients see the end, without events. This also frees a presence send stuck on one.
  for (auto& [fd, peer] : Connections) {
    peer->Shutdown();
    Admission.Forget(*peer);
    if (peer->Slot() >= 0)
      TServerMetrics::Process().ConnectionClosed(peer->TransportKind());
  }
  Connections.clear();
  ReadPath.Clear();
  Stalls.Clear();
  Admission.ClearDeadlines();
  Presence.Join();
  CloseDescriptors();
}

std::vector<std::unique_ptr<TListener>> TSuperTcpServer::MakeListeners(
    const TEngineOptions& options) {
  std::vector<std::unique_ptr<TListener>> listeners;
  listeners.push_back(std::make_unique<TTcpListener>(options.Port));
  if (options.Tls)
    listeners.push_back(
        std::make_unique<TTlsListener>(options.TlsPort, options.Tls, options.TlsHandshakeTimeout));
  if (options.WebPort >= 0) {
    TWebConnection::TSettings web;
    web.AllowedOrigins = options.WebOrigins;
    web.Tls = options.WebTls && options.Tls;
    web.MaxFrameLength = static_cast<std::size_t>(options.MaxFrameLength);
    // JSON takes more bytes than the frame it makes (UTF-8 for GBK, escapes): room for that.
    web.MaxMessageBeforeLogin = static_cast<std::size_t>(options.MaxFrameLengthBeforeLogin) * 2;
    web.MaxMessage = static_cast<std::size_t>(options.MaxFrameLength) * 3;
    std::shared_ptr<const TTlsContext> tls = web.Tls ? options.Tls : nullptr;
    listeners.push_back(std::make_unique<TWebListener>(options.WebPort, std::move(web),
                                                       std::move(tls), options.WebUpgradeTimeout));
  }
  return listeners;
}

void TSuperTcpServer::CloseDescriptors() {
  Acceptor.Close();
  CloseIfOpen(EpollFd);
  CloseIfOpen(WakeFd);
}

std::uint16_t TSuperTcpServer::BoundPort() const {
  return Listeners().front()->BoundPort();
}

std::uint16_t TSuperTcpServer::BoundTlsPort() const {
  return Settings.Tls ? Listeners()[1]->BoundPort() : 0;
}

std::uint16_t TSuperTcpServer::BoundWebPort() const {
  return Settings.WebPort >= 0 ? Listeners().back()->BoundPort() : 0;
}

void TSuperTcpServer::WakeLoop() {
  if (WakeFd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(WakeFd, &one, sizeof one);
  }
}

void TSuperTcpServer::ResumeReading(std::shared_ptr<TSuperTcpPeer> peer) {
  TellLoop(std::move(peer), false);
}

void TSuperTcpServer::ReadAgain(std::shared_ptr<TSuperTcpPeer> peer) {
  TellLoop(std::move(peer), true);
}

void TSuperTcpServer::TellLoop(std::shared_ptr<TSuperTcpPeer> peer, bool released) {
  bool wasEmpty;
  {
    TMutexLock lock(ResumeLock);
    wasEmpty = Resumed.empty() && Released.empty();
    (released ? Released : Resumed).push_back(std::move(peer));
  }
  // One wake-up per batch of connections: the loop takes them all.
  if (wasEmpty)
    WakeLoop();
}

void TSuperTcpServer::TakeResumed() {
  std::vector<std::shared_ptr<TSuperTcpPeer>> resumed;
  std::vector<std::shared_ptr<TSuperTcpPeer>> released;
  {
    TMutexLock lock(ResumeLock);
    resumed.swap(Resumed);
    released.swap(Released);
  }
  for (const auto& peer : resumed)
    ReadPath.Resume(peer);
  // Edge-triggered: bytes that came while it was held or in its handshake raised no new event
  // here, so look.
  for (const auto& peer : released)
    ReadPath.MarkReady(peer);
}

bool TSuperTcpServer::MarkLoggedIn(TSuperTcpPeer& peer) {
  if (Admission.LoggedIn(peer))
    return true;
  peer.Shutdown();  // the loop thread sees it and takes the connection down
  return false;
}

void TSuperTcpServer::RaiseFileLimit() const {
  const rlim_t wanted = static_cast<rlim_t>(std::max(Settings.Capacity, 0)) + kSpareDescriptors;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted)
    return;
  const rlim_t reachable =
      limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = reachable;
  const bool raised = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
  if (!raised)
    limit.rlim_cur = before;
  if (limit.rlim_cur < wanted) {
    // Said in users, since that is what the operator plans with: every connection holds one
    // descriptor, and the engine, the database and the log files keep the spare ones.
    const rlim_t users =
        limit.rlim_cur > kSpareDescriptors ? limit.rlim_cur - kSpareDescriptors : 0;
    TFailureLog::Process().Write(
        TFailureLog::TLevel::Warning,
        "qelTikoServer: open files limited to " +
            std::to_string(static_cast<unsigned long long>(limit.rlim_cur)) + " (" +
            (raised ? "hard limit" : "the limit could not be raised") + "); about " +
            std::to_string(static_cast<unsigned long long>(users)) +
            " users can be connected at once, not " + std::to_string(Settings.Capacity) +
            "; raise LimitNOFILE/ulimit -n for more");
  }
}

void TSuperTcpServer::AcceptLoop() {
  std::vector<epoll_event> events(kMaxEvents);
  while (!Stopping.load()) {
    const auto close = [this](const std::shared_ptr<TSuperTcpPeer>& peer) { DisconnectPeer(peer); };
    int timeout = Admission.CloseLaggards(Connections, [this](const auto& peer) {
      peer->Loop.Why = TServerMetrics::TDisconnectReason::Idle;
      DisconnectPeer(peer);
    });
    if (const int untilLook = Stalls.CloseStalled(close); untilLook >= 0)
      timeout = timeout < 0 ? untilLook : std::min(timeout, untilLook);
    if (const int untilLook = Heartbeats.CloseSilent(Connections, close); untilLook >= 0)
      timeout = timeout < 0 ? untilLook : std::min(timeout, untilLook);
    if (ReadPath.HasWork()) {
      timeout = 0;  // bytes wait to be read: only look for new events
    } else if (const int untilResume = Acceptor.UntilResume(); untilResume >= 0) {
      timeout = timeout < 0 ? untilResume : std::min(timeout, untilResume);
    }
    const int count = ::epoll_wait(EpollFd, events.data(), kMaxEvents, timeout);
    if (count < 0) {
      if (errno == EINTR)
        continue;
      return;  // only a broken epoll descriptor gets here; Stop still joins and cleans up
    }
    for (int i = 0; i < count && !Stopping.load(); ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == WakeFd) {
        std::uint64_t value;
        [[maybe_unused]] const ssize_t n = ::read(WakeFd, &value, sizeof value);
        TakeResumed();
      } else if (TListener* const listener = Acceptor.ListenerOf(fd)) {
        Acceptor.AcceptReady(*listener);
      } else {
        PeerReady(fd, events[static_cast<std::size_t>(i)].events);
      }
    }
    if (Stopping.load())
      break;
    {
      // What the handler sends for the frames handled here leaves when the round ends: one
      // write per connection for all of it.
      TSendBatch sends(Writes);
      ReadPath.ReadRound();
    }
    AdmitWaiting();
    Acceptor.ResumeWhenDue();
  }
}

void TSuperTcpServer::AcceptPeer(int socket, const sockaddr_in& client, TListener& listener) {
  // Connections waiting their turn hold descriptors too: together with the table they stay
  // within the capacity the descriptor limit was raised for.
  if (IsStopping() || static_cast<std::size_t>(Peers.Count()) + Admission.WaitingCount() >=
                          static_cast<std::size_t>(Peers.Capacity())) {
    ::close(socket);  // table full or going away: closed at once, no peer, no event
    return;
  }
  // Every send is one whole frame: Nagle would only hold a frame back behind the client's
  // delayed ACK (tens of milliseconds), never merge anything worth waiting for.
  const int noDelay = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  KeepAlive(socket);
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &client.sin_addr, ip, sizeof ip);
  std::shared_ptr<TSuperTcpPeer> peer;
  try {
    peer = std::make_shared<TSuperTcpPeer>(PeerParts, socket, ip, ntohs(client.sin_port),
                                           listener.MakeTransport(socket));
    // Refused: the peer closes the socket as it goes. Waiting: admission keeps it, unread,
    // and hands it back through TakeTurns.
    const TAdmission::TAdmit admit = Admission.Admit(peer, listener.HandshakeTimeout());
    if (admit == TAdmission::TAdmit::Refused)
      TServerMetrics::Process().CountDisconnect(TServerMetrics::TDisconnectReason::Limit);
    if (admit != TAdmission::TAdmit::Admitted)
      return;
  } catch (...) {
    if (!peer)
      ::close(socket);
    return;  // out of memory: this client is turned away
  }
  EnterPeer(peer);
}

void TSuperTcpServer::AdmitWaiting() {
  if (Admission.WaitingCount() == 0)
    return;
  std::vector<std::shared_ptr<TSuperTcpPeer>> turns;
  Admission.TakeTurns(turns);
  for (const auto& peer : turns)
    EnterPeer(peer);
}

void TSuperTcpServer::EnterPeer(const std::shared_ptr<TSuperTcpPeer>& peer) {
  const int socket = peer->Socket;
  try {
    Connections.emplace(socket, peer);
  } catch (...) {
    Admission.Forget(*peer);
    return;  // out of memory: this client is turned away
  }

  // Watching the socket before the slot is assigned is safe: its events are only handled on
  // this thread, after this function returns. Edge-triggered for both directions: reading
  // can pause without touching the registration, and room in the socket is reported only
  // after a write found it full. A connection that waited its turn has its bytes reported
  // now: adding a socket reports what is ready already.
  epoll_event event{};
  event.events = kConnectionEvents;
  event.data.fd = socket;
  if (::epoll_ctl(EpollFd, EPOLL_CTL_ADD, socket, &event) != 0) {
    DisconnectPeer(peer);  // never had a slot: OnPeerDisconnect only
    return;
  }

  bool inTable;
  {
    TMutexLock lock(EngineLock);
    inTable = Peers.Insert(peer);
  }
  if (inTable)
    TServerMetrics::Process().ConnectionOpened(peer->TransportKind());
  if (!inTable) {
    DisconnectPeer(peer);
    return;
  }
  Lanes.NoteActivity(1);
  if (Settings.OnPeerConnect) {
    try {
      Settings.OnPeerConnect(EventOf(*peer));
    } catch (...) {
      // A failing observer must not end the loop that serves every connection.
    }
  }
  ReadPath.Start(peer);
}

void TSuperTcpServer::KeepAlive(int socket) const {
  if (Settings.KeepaliveIdle.count() <= 0)
    return;
  const int on = 1;
  const int idle = static_cast<int>(Settings.KeepaliveIdle.count());
  const int interval =
      static_cast<int>(std::max<std::int64_t>(Settings.KeepaliveInterval.count(), 1));
  const int probes = std::max(Settings.KeepaliveProbes, 1);
  // A failure leaves the connection as it would have been without keepalive; nothing else
  // depends on it.
  ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

void TSuperTcpServer::PeerReady(int socket, std::uint32_t events) {
  const auto found = Connections.find(socket);
  if (found == Connections.end())
    return;
  const std::shared_ptr<TSuperTcpPeer> peer = found->second;
  // HUP means both directions are shut (by us for a client too slow to read, or by a
  // reset): there is nobody left to write to. What the client sent before it went is still
  // read (the read then finds the end and takes the connection down), unless reading is
  // paused, in which case the rest is not waited for.
  if ((events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0)
    peer->Loop.EndSeen = true;
  if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
    if (peer->Loop.ReadPaused || peer->Held())
      DisconnectPeer(peer);
    else
      ReadPath.MarkReady(peer);
    return;
  }
  if ((events & EPOLLOUT) != 0 && peer->WaitingForRoom.load())
    peer->FlushOutput(true);
  if ((events & (EPOLLIN | EPOLLRDHUP)) != 0)
    ReadPath.MarkReady(peer);
}

void TSuperTcpServer::DisconnectPeer(std::shared_ptr<TSuperTcpPeer> peer) {
  // Shut down first, so a client that is still sending sees the end at once.
  peer->Shutdown();
  ::epoll_ctl(EpollFd, EPOLL_CTL_DEL, peer->Socket, nullptr);
  peer->Loop.Gone = true;
  Admission.Forget(*peer);
  Lanes.NoteActivity(1);
  ReportTooSlow(*peer);
  if (Settings.OnPeerDisconnect) {
    try {
      Settings.OnPeerDisconnect(EventOf(*peer));
    } catch (...) {
      // The disconnect goes on whatever the observer does.
    }
  }
  {
    TMutexLock lock(EngineLock);
    {
      TMutexLock peerLock(peer->Lock);
      CountClosed(*peer, peer->Loop.Why);
      peer->CloseOutput();
      if (peer->Slot() >= 0)
        Peers.Remove(*peer);
    }
    if (peer->Slot() >= 0) {
      try {
        // The same lock as EngineLock, reached through the handler's view of the engine.
        HandlerAccess.EngineLock().AssertHeld();
        Handler().PeerLeaving(HandlerAccess, peer->Id(), peer->CurrentLoginCode(),
                              peer->OutputWasDropped());
      } catch (...) {
        // The slot is free already; the registry is the handler's to keep right.
      }
    }
  }
  ReadPath.Gone(peer);
  Connections.erase(peer->Socket);
}

void TSuperTcpServer::ReportTooSlow(TSuperTcpPeer& peer) {
  std::string loginCode;
  std::size_t stalledBytes;
  {
    TMutexLock peerLock(peer.Lock);
    if (!peer.ClosedAsTooSlow())
      return;
    loginCode = peer.LoginCode;
    stalledBytes = peer.ClosedAsStalled() ? peer.StalledBytes() : 0;
  }
  // A line for every such close, not rate-limited: each names its own client, and there are no
  // more of them than connections.
  const std::string who = "qelTikoServer: " + peer.RemoteIp + ":" +
                          std::to_string(peer.RemotePort) +
                          (loginCode.empty() ? "" : " (" + loginCode + ")");
  if (stalledBytes != 0) {
    TFailureLog::Process().Write(
        TFailureLog::TLevel::Warning,
        who + " closed: it took nothing for " +
            std::to_string(static_cast<long long>(Settings.OutputStallTimeout.count())) +
            " ms while " + std::to_string(stalledBytes) + " bytes waited for it");
    return;
  }
  TFailureLog::Process().Write(TFailureLog::TLevel::Warning,
                               who + " closed: it did not read, and more than " +
                                   std::to_string(Settings.MaxOutputBytes) +
                                   " bytes waited for it");
}
