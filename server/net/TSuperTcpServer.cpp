#include "TSuperTcpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>

#include "TFailureLog.h"
#include "TMutexLock.h"
#include "TSendBatch.h"
#include "TSuperTcpDefaultHandler.h"
#include "TSuperTcpMessageThread.h"
#include "TSuperTcpTaskThread.h"
#include "TTlsContext.h"
#include "TTlsSession.h"

namespace {

constexpr std::size_t kReadBufferSize = 64 * 1024;
// Reads and bytes per connection per loop round: enough to drain a fast sender, few enough
// that one busy connection cannot starve the others on this single thread. The loop handles
// many chats itself, so a round's bytes are also its work: a quiet client's chat waits for
// one turn of each busy connection, 16 KiB (about 150 chats) each.
constexpr int kReadsPerEvent = 4;
constexpr std::size_t kBytesPerTurn = 16 * 1024;
constexpr std::size_t kMinReadSize = 1024;
constexpr int kAcceptsPerEvent = 64;
constexpr int kMaxEvents = 256;
// Descriptors the process needs besides its connections (listening socket, epoll, eventfd,
// spare, database, offline files, standard streams).
constexpr rlim_t kSpareDescriptors = 64;
constexpr std::chrono::milliseconds kAcceptPause{100};
// How often the presence thread looks whether freed memory can go back to the system.
constexpr std::chrono::milliseconds kTrimCheckInterval{250};
// While the engine never goes quiet, freed memory still goes back this often.
constexpr std::chrono::seconds kBusyTrimInterval{10};
constexpr std::uint32_t kConnectionEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

// A list kept for its memory, emptied however the scope that fills it ends.
struct TEmptiedOnExit {
  std::vector<std::shared_ptr<TSuperTcpPeer>>& List;
  ~TEmptiedOnExit() { List.clear(); }
};

void CloseIfOpen(int& fd) {
  if (fd >= 0)
    ::close(fd);
  fd = -1;
}

}  // namespace

TSuperTcpServer::TSuperTcpServer(std::string bindAddress, std::int32_t port, std::int32_t capacity,
                                 std::unique_ptr<TSuperTcpHandler> handler)
    : BindAddress(std::move(bindAddress)),
      Port(port),
      Capacity(capacity),
      PeerTable(static_cast<std::size_t>(std::max(capacity, 0))),
      RequestHandler(handler ? std::move(handler) : std::make_unique<TSuperTcpDefaultHandler>()),
      FreeSlots((PeerTable.size() + 63) / 64, ~std::uint64_t{0}) {
  try {
    for (int lane = 0; lane < kLaneCount; ++lane) {
      TaskThreads.push_back(std::make_unique<TSuperTcpTaskThread>(*this, lane));
    }
    for (int lane = 0; lane < kLaneCount; ++lane) {
      MessageThreads.push_back(std::make_unique<TSuperTcpMessageThread>(*this, lane));
    }
  } catch (...) {
    // The threads already running must end before the members they use go away.
    SlotQueue.Close();
    MessageQueue.Close();
    TaskThreads.clear();
    MessageThreads.clear();
    throw;
  }
}

TSuperTcpServer::~TSuperTcpServer() {
  WorkersEnding.store(true);
  Stop();
  CloseDescriptors();  // a Start that failed before it had a listening socket
  SlotQueue.Close();
  MessageQueue.Close();
  for (auto& thread : TaskThreads)
    thread->Join();
  for (auto& thread : MessageThreads)
    thread->Join();
  try {
    // Frames of connections gone just before the end go to the drain with the rest.
    std::vector<std::shared_ptr<TSuperTcpPeer>> leaving;
    std::vector<std::unique_ptr<TMessageObject>> cut;
    for (int lane = 0; lane < kLaneCount; ++lane) {
      TakeLeaving(lane, leaving);
      for (const auto& peer : leaving) {
        bool more = false;
        peer->CutMessages(PoolOf(lane), cut, std::numeric_limits<std::size_t>::max(), more);
      }
      leaving.clear();
      for (auto& message : cut)
        MessageQueue.Push(std::move(message));
      cut.clear();
    }
  } catch (...) {
    // Out of memory at the very end: those frames are lost.
  }
  try {
    TEngineAccess access(*this);
    Handler().DrainQueuedMessages(access);
  } catch (...) {
    // Nothing sensible is left to do with them.
  }
  // A peer a caller still holds stays valid; its socket closes when that reference goes.
  for (auto& slot : PeerTable)
    slot.store(nullptr);
  Connections.clear();
  ReadyPeers.clear();
  MoreToRead.clear();
  TMutexLock lock(ResumeLock);
  Resumed.clear();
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
  ListenSocket = OpenListener(Port, ListeningPort);
  if (ListenSocket < 0)
    return false;
  if (Tls) {
    TlsListenSocket = OpenListener(TlsPort, ListeningTlsPort);
    if (TlsListenSocket < 0) {
      ListeningPort.store(0);
      CloseDescriptors();
      return false;
    }
  }
  RaiseFileLimit();
  SpareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  AcceptThread = std::thread([this] { AcceptLoop(); });
  try {
    PresenceThread = std::thread([this] { PresenceLoop(); });
  } catch (...) {
    Stop();
    throw;
  }
  return true;
}

bool TSuperTcpServer::Stop() {
  if (ListenSocket < 0)
    return true;
  {
    TMutexLock lock(PresenceSignalLock);
    Stopping.store(true);
  }
  PresenceSignal.notify_all();
  WakeLoop();
  if (AcceptThread.joinable())
    AcceptThread.join();
  // With the loop gone nothing reads these connections any more: shut them down so their
  // clients see the end, without events. This also frees a presence send stuck on one.
  for (auto& [fd, peer] : Connections) {
    peer->Shutdown();
    ForgetNotLoggedIn(*peer);
  }
  Connections.clear();
  ReadyPeers.clear();
  MoreToRead.clear();
  LoginDeadlines = {};
  HandshakeDeadlines = {};
  if (PresenceThread.joinable())
    PresenceThread.join();
  CloseDescriptors();
  ListeningPort.store(0);
  ListeningTlsPort.store(0);
  return true;
}

int TSuperTcpServer::OpenListener(std::int32_t port, std::atomic<std::uint16_t>& boundPort) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const int reuse = 1;
  if (listener < 0 || ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      ::inet_pton(AF_INET, BindAddress.c_str(), &address.sin_addr) != 1 ||
      ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    StartError = "绑定套接字失败";
    StartFailedPort = port;
    if (listener >= 0)
      ::close(listener);
    return -1;
  }
  // A large backlog: a burst of clients connecting at once must wait in the queue for the
  // loop thread, not be refused.
  epoll_event listenEvent{};
  listenEvent.events = EPOLLIN;
  listenEvent.data.fd = listener;
  if (::listen(listener, SOMAXCONN) != 0 ||
      ::epoll_ctl(EpollFd, EPOLL_CTL_ADD, listener, &listenEvent) != 0) {
    StartError = "监听套接字失败";
    StartFailedPort = port;
    ::close(listener);
    return -1;
  }
  sockaddr_in bound{};
  socklen_t boundLength = sizeof bound;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0)
    boundPort.store(ntohs(bound.sin_port));
  return listener;
}

void TSuperTcpServer::CloseDescriptors() {
  CloseIfOpen(ListenSocket);
  CloseIfOpen(TlsListenSocket);
  CloseIfOpen(EpollFd);
  CloseIfOpen(WakeFd);
  CloseIfOpen(SpareFd);
}

std::uint16_t TSuperTcpServer::BoundPort() const {
  return ListeningPort.load();
}

std::shared_ptr<TSuperTcpPeer> TSuperTcpServer::PeerAt(std::int32_t slot) const {
  if (slot < 0 || static_cast<std::size_t>(slot) >= PeerTable.size())
    return nullptr;
  return PeerTable[static_cast<std::size_t>(slot)].load();
}

bool TSuperTcpServer::WaitPresenceMark(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  TMutexLock lock(PresenceSignalLock);
  while (!PresenceMarked && !Stopping.load()) {
    if (!lock.WaitUntil(PresenceSignal, deadline))
      break;
  }
  const bool marked = PresenceMarked;
  PresenceMarked = false;
  return marked;
}

void TSuperTcpServer::SignalPresenceMark() {
  {
    TMutexLock lock(PresenceSignalLock);
    PresenceMarked = true;
  }
  PresenceSignal.notify_one();
}

bool TSuperTcpServer::SleepUnlessStopping(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  TMutexLock lock(PresenceSignalLock);
  while (!Stopping.load()) {
    if (!lock.WaitUntil(PresenceSignal, deadline))
      return !Stopping.load();
  }
  return false;
}

void TSuperTcpServer::PresenceLoop() {
  // Bursts (a login storm, a flood, large frames) leave freed memory in the heaps of many
  // threads, which glibc keeps for good. Once the engine has gone quiet for a check interval
  // after such work, or every so often while it never does, it goes back to the system.
  std::uint64_t seenActivity = Activity.load();
  bool busySinceTrim = false;
  auto nextCheck = std::chrono::steady_clock::now() + kTrimCheckInterval;
  auto lastTrim = std::chrono::steady_clock::now();
  TEngineAccess access(*this);
  while (!Stopping.load()) {
    Handler().NotifyPresence(access);
    const auto now = std::chrono::steady_clock::now();
    if (now < nextCheck)
      continue;
    nextCheck = now + kTrimCheckInterval;
    const std::uint64_t activity = Activity.load();
    const bool quiet = activity == seenActivity;
    seenActivity = activity;
    busySinceTrim = busySinceTrim || !quiet;
    if (busySinceTrim && (quiet || now - lastTrim >= kBusyTrimInterval)) {
      TSendBuffer::DropKeptPieces();
      ::malloc_trim(0);
      lastTrim = now;
      busySinceTrim = !quiet;
    }
  }
}

void TSuperTcpServer::DeferWrite(std::shared_ptr<TSuperTcpPeer> peer) {
  TMutexLock lock(DeferredLock);
  Deferred.push_back(std::move(peer));
  if (Deferred.size() == 1)
    DeferredSince.store(std::chrono::steady_clock::now().time_since_epoch().count());
}

void TSuperTcpServer::FlushDeferred() {
  // Each thread keeps its list's memory, and the engine's list gets it back by the swap, so
  // a flush allocates nothing.
  thread_local std::vector<std::shared_ptr<TSuperTcpPeer>> due;
  {
    TMutexLock lock(DeferredLock);
    due.swap(Deferred);
    DeferredSince.store(0);
  }
  const TEmptiedOnExit clearOnExit{due};
  for (const auto& peer : due) {
    try {
      peer->FlushOutput();
    } catch (...) {
      // Out of memory finishing a partly sent notice: the bytes stay, and the loop thread
      // writes them when the socket has room.
    }
  }
}

void TSuperTcpServer::FlushDeferredWhenDue(bool moreWorkHere) {
  const std::int64_t since = DeferredSince.load();
  if (since == 0)
    return;
  // A thread about to wait writes what is listed. Work queued elsewhere is no promise that
  // someone comes by soon: it may sit behind a request that waits for the database.
  if (!moreWorkHere) {
    FlushDeferred();
    return;
  }
  const auto waited = std::chrono::steady_clock::now().time_since_epoch() -
                      std::chrono::steady_clock::duration(since);
  if (waited >= kMaxWriteDelay)
    FlushDeferred();
}

void TSuperTcpServer::WakeLoop() {
  if (WakeFd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(WakeFd, &one, sizeof one);
  }
}

void TSuperTcpServer::ResumeReading(std::shared_ptr<TSuperTcpPeer> peer) {
  bool wasEmpty;
  {
    TMutexLock lock(ResumeLock);
    wasEmpty = Resumed.empty();
    Resumed.push_back(std::move(peer));
  }
  // One wake-up per batch of resumed connections: the loop takes them all.
  if (wasEmpty)
    WakeLoop();
}

bool TSuperTcpServer::AdmitNotLoggedIn(const std::shared_ptr<TSuperTcpPeer>& peer) {
  {
    TMutexLock lock(AwaitingLoginLock);
    std::uint32_t& count = AwaitingLoginByAddress[peer->RemoteIp];
    if (MaxNotLoggedInPerAddress != 0 && count >= MaxNotLoggedInPerAddress) {
      TFailureLog::Process().Report(
          "connection refused: too many connections not logged in from one address",
          peer->RemoteIp + ": " + std::to_string(count) + " already");
      return false;
    }
    ++count;
    peer->AwaitingLogin.store(true);
  }
  peer->Loop.Serial = ++NextSerial;
  if (LoginTimeout.count() > 0)
    LoginDeadlines.push(
        {std::chrono::steady_clock::now() + LoginTimeout, peer->Socket, peer->Loop.Serial});
  return true;
}

void TSuperTcpServer::ForgetNotLoggedIn(TSuperTcpPeer& peer) {
  if (!peer.AwaitingLogin.exchange(false))
    return;
  TMutexLock lock(AwaitingLoginLock);
  const auto it = AwaitingLoginByAddress.find(peer.RemoteIp);
  if (it != AwaitingLoginByAddress.end() && --it->second == 0)
    AwaitingLoginByAddress.erase(it);
}

void TSuperTcpServer::MarkLoggedIn(TSuperTcpPeer& peer) {
  ForgetNotLoggedIn(peer);
}

int TSuperTcpServer::CloseLoginLaggards() {
  // A connection whose request is being handled (a login waiting for the database, say) is
  // looked at again this much later instead of being closed under it.
  const auto recheck = std::min<std::chrono::milliseconds>(LoginTimeout, std::chrono::seconds(1));
  const auto now = std::chrono::steady_clock::now();
  while (!LoginDeadlines.empty() && LoginDeadlines.top().At <= now) {
    const TLoginDeadline due = LoginDeadlines.top();
    LoginDeadlines.pop();
    const auto found = Connections.find(due.Socket);
    if (found == Connections.end())
      continue;
    const std::shared_ptr<TSuperTcpPeer> peer = found->second;
    if (peer->Loop.Serial != due.Serial || !peer->AwaitingLogin.load())
      continue;
    if (peer->PendingInput().Frames != 0) {
      LoginDeadlines.push({now + recheck, due.Socket, due.Serial});
      continue;
    }
    DisconnectPeer(peer);
  }
  if (LoginDeadlines.empty())
    return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(LoginDeadlines.top().At - now).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 1000 * 1000));
}

int TSuperTcpServer::CloseHandshakeLaggards() {
  const auto now = std::chrono::steady_clock::now();
  while (!HandshakeDeadlines.empty() && HandshakeDeadlines.top().At <= now) {
    const TLoginDeadline due = HandshakeDeadlines.top();
    HandshakeDeadlines.pop();
    const auto found = Connections.find(due.Socket);
    if (found == Connections.end() || found->second->Loop.Serial != due.Serial ||
        found->second->Established())
      continue;
    TFailureLog::Process().Report(
        "TLS handshake not finished in time",
        found->second->RemoteIp + ":" + std::to_string(found->second->RemotePort));
    DisconnectPeer(found->second);
  }
  if (HandshakeDeadlines.empty())
    return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(HandshakeDeadlines.top().At - now).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 1000 * 1000));
}

void TSuperTcpServer::HandOverLeaving(const std::shared_ptr<TSuperTcpPeer>& peer) {
  {
    TMutexLock peerLock(peer->Lock);
    if (!peer->Command.HasCompleteFrames())
      return;
  }
  const int lane = TSuperTcpQueue::LaneOf(peer->Slot());
  {
    TMutexLock lock(LeavingLock);
    Leaving[static_cast<std::size_t>(lane)].push_back(peer);
  }
  // Wakes the task thread; the slot itself may hold someone else by then, which does no harm.
  CutSlots[static_cast<std::size_t>(lane)].push_back(peer->Slot());
}

void TSuperTcpServer::TakeLeaving(int lane, std::vector<std::shared_ptr<TSuperTcpPeer>>& out) {
  TMutexLock lock(LeavingLock);
  auto& list = Leaving[static_cast<std::size_t>(lane)];
  if (list.empty())
    return;
  out.insert(out.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  list.clear();
}

void TSuperTcpServer::TakeResumed() {
  std::vector<std::shared_ptr<TSuperTcpPeer>> resumed;
  {
    TMutexLock lock(ResumeLock);
    resumed.swap(Resumed);
  }
  for (auto& peer : resumed) {
    if (peer->Loop.Gone)
      continue;
    peer->Loop.ReadPaused = false;
    peer->Loop.ReadSize =
        static_cast<std::uint32_t>(std::clamp(MaxPendingBytes / 2, kMinReadSize, kReadBufferSize));
    // Edge-triggered: bytes that came while it was paused raised no new event, so look.
    MarkReadReady(peer);
  }
}

void TSuperTcpServer::RaiseFileLimit() const {
  const rlim_t wanted = static_cast<rlim_t>(std::max(Capacity, 0)) + kSpareDescriptors;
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
    std::fprintf(stderr,
                 "qelTikoServer: open files limited to %llu (%s); about %llu users can be "
                 "connected at once, not %d; raise LimitNOFILE/ulimit -n for more\n",
                 static_cast<unsigned long long>(limit.rlim_cur),
                 raised ? "hard limit" : "the limit could not be raised",
                 static_cast<unsigned long long>(users), Capacity);
  }
}

void TSuperTcpServer::AcceptLoop() {
  std::vector<std::uint8_t> readBuffer(kReadBufferSize);
  std::vector<epoll_event> events(kMaxEvents);
  while (!Stopping.load()) {
    int timeout = CloseLoginLaggards();
    const int untilHandshakeDue = CloseHandshakeLaggards();
    if (untilHandshakeDue >= 0)
      timeout = timeout < 0 ? untilHandshakeDue : std::min(timeout, untilHandshakeDue);
    if (!ReadyPeers.empty() || !MoreToRead.empty()) {
      timeout = 0;  // bytes wait to be read: only look for new events
    } else if (AcceptPaused) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          AcceptResumeAt - std::chrono::steady_clock::now());
      const int untilResume = static_cast<int>(std::max<std::int64_t>(0, left.count()));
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
      } else if (fd == ListenSocket || fd == TlsListenSocket) {
        AcceptReady(fd);
      } else {
        PeerReady(fd, events[static_cast<std::size_t>(i)].events);
      }
    }
    if (Stopping.load())
      break;
    {
      // What the handler sends for the frames handled here leaves when the round ends: one
      // write per connection for all of it.
      TSendBatch sends(*this);
      ReadReadyPeers(readBuffer.data(), readBuffer.size());
      QueueCutSlots();
    }
    ResumeAcceptingWhenDue();
  }
}

void TSuperTcpServer::AcceptReady(int listenSocket) {
  for (int i = 0; i < kAcceptsPerEvent; ++i) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int socket = ::accept4(listenSocket, reinterpret_cast<sockaddr*>(&address), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket < 0) {
      switch (errno) {
        case EAGAIN:
          return;  // backlog drained
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
          continue;  // that client is gone; the next one may be fine
        case EMFILE:
        case ENFILE:
          ShedOneConnection(listenSocket);
          return;
        default:  // ENOBUFS, ENOMEM, ...: retrying at once would only spin
          PauseAccepting();
          return;
      }
    }
    if (IsStopping() || ConnectedPeers.load() >= Capacity) {
      ::close(socket);  // table full or going away: closed at once, no peer, no event
      continue;
    }
    AcceptPeer(socket, &address, listenSocket == TlsListenSocket);
  }
}

// Out of descriptors, the pending client would sit in the backlog and keep the listening
// socket readable, so the loop would spin. Give up the spare descriptor for a moment to
// accept that client and close it; if even that fails, stop watching the listening socket
// for a short while.
void TSuperTcpServer::ShedOneConnection(int listenSocket) {
  if (SpareFd >= 0) {
    CloseIfOpen(SpareFd);
    const int socket = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket >= 0)
      ::close(socket);
    SpareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  if (SpareFd < 0)
    PauseAccepting();
}

void TSuperTcpServer::PauseAccepting() {
  if (AcceptPaused)
    return;
  for (const int listener : {ListenSocket, TlsListenSocket}) {
    if (listener < 0)
      continue;
    epoll_event event{};
    event.data.fd = listener;
    ::epoll_ctl(EpollFd, EPOLL_CTL_MOD, listener, &event);
  }
  AcceptPaused = true;
  AcceptResumeAt = std::chrono::steady_clock::now() + kAcceptPause;
}

void TSuperTcpServer::ResumeAcceptingWhenDue() {
  if (!AcceptPaused || std::chrono::steady_clock::now() < AcceptResumeAt)
    return;
  if (SpareFd < 0)
    SpareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (const int listener : {ListenSocket, TlsListenSocket}) {
    if (listener < 0)
      continue;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    ::epoll_ctl(EpollFd, EPOLL_CTL_MOD, listener, &event);
  }
  AcceptPaused = false;
}

void TSuperTcpServer::AcceptPeer(int socket, const void* address, bool tls) {
  // Every send is one whole frame: Nagle would only hold a frame back behind the client's
  // delayed ACK (tens of milliseconds), never merge anything worth waiting for.
  const int noDelay = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  const auto& client = *static_cast<const sockaddr_in*>(address);
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &client.sin_addr, ip, sizeof ip);
  std::shared_ptr<TSuperTcpPeer> peer;
  try {
    peer = std::make_shared<TSuperTcpPeer>(
        *this, socket, ip, ntohs(client.sin_port),
        tls ? std::make_unique<TTlsSession>(*Tls, socket) : nullptr);
    // Refused: the peer closes the socket as it goes.
    if (!AdmitNotLoggedIn(peer))
      return;
    if (tls && TlsHandshakeTimeout.count() > 0)
      HandshakeDeadlines.push(
          {std::chrono::steady_clock::now() + TlsHandshakeTimeout, socket, peer->Loop.Serial});
    Connections.emplace(socket, peer);
  } catch (...) {
    if (!peer)
      ::close(socket);
    else
      ForgetNotLoggedIn(*peer);
    return;  // out of memory: this client is turned away
  }

  // Watching the socket before the slot is assigned is safe: its events are only handled on
  // this thread, after this function returns. Edge-triggered for both directions: reading
  // can pause without touching the registration, and room in the socket is reported only
  // after a write found it full.
  epoll_event event{};
  event.events = kConnectionEvents;
  event.data.fd = socket;
  if (::epoll_ctl(EpollFd, EPOLL_CTL_ADD, socket, &event) != 0) {
    DisconnectPeer(peer);  // never had a slot: OnPeerDisconnect only
    return;
  }

  std::int32_t slot;
  {
    TMutexLock lock(EngineLock);
    slot = FindFreeSlot();
    if (slot >= 0) {
      peer->TableSlot = slot;
      SetSlotFree(slot, false);
      PeerTable[static_cast<std::size_t>(slot)].store(peer);
      ConnectedPeers.fetch_add(1);
    }
  }
  if (slot < 0) {
    DisconnectPeer(peer);
    return;
  }
  Activity.fetch_add(1, std::memory_order_relaxed);
  if (OnPeerConnect) {
    try {
      OnPeerConnect(*peer);
    } catch (...) {
      // A failing observer must not end the loop that serves every connection.
    }
  }
  // The first read, like every later one, takes no more than the read limits leave room for.
  peer->Loop.ReadSize =
      static_cast<std::uint32_t>(std::clamp(MaxPendingBytes, kMinReadSize, kReadBufferSize));
  // Bytes may have come before the registration; with edge triggering nothing would say so.
  MarkReadReady(peer);
}

std::int32_t TSuperTcpServer::FindFreeSlot() const {
  for (std::size_t word = 0; word < FreeSlots.size(); ++word) {
    if (FreeSlots[word] == 0)
      continue;
    const std::size_t slot =
        word * 64 + static_cast<std::size_t>(std::countr_zero(FreeSlots[word]));
    return slot < PeerTable.size() ? static_cast<std::int32_t>(slot) : -1;
  }
  return -1;
}

void TSuperTcpServer::SetSlotFree(std::int32_t slot, bool isFree) {
  const auto index = static_cast<std::size_t>(slot);
  const std::uint64_t bit = std::uint64_t{1} << (index % 64);
  if (isFree) {
    FreeSlots[index / 64] |= bit;
  } else {
    FreeSlots[index / 64] &= ~bit;
  }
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
    if (peer->Loop.ReadPaused)
      DisconnectPeer(peer);
    else
      MarkReadReady(peer);
    return;
  }
  if ((events & EPOLLOUT) != 0 && peer->WaitingForRoom.load())
    peer->FlushOutput(true);
  if ((events & (EPOLLIN | EPOLLRDHUP)) != 0)
    MarkReadReady(peer);
}

void TSuperTcpServer::MarkReadReady(const std::shared_ptr<TSuperTcpPeer>& peer) {
  if (peer->Loop.ReadReady || peer->Loop.ReadPaused || peer->Loop.Gone)
    return;
  peer->Loop.ReadReady = true;
  ReadyPeers.push_back(peer);
}

void TSuperTcpServer::ReadReadyPeers(std::uint8_t* readBuffer, std::size_t readBufferSize) {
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
  const TEmptiedOnExit clearOnExit{Serving};
  for (std::size_t i = 0; i < Serving.size(); ++i) {
    if (i == fresh && fresh != 0)
      TSendBatch::FlushCurrent();
    std::shared_ptr<TSuperTcpPeer>& peer = Serving[i];
    if (!peer->Loop.Gone && ReadFrom(peer, readBuffer, readBufferSize)) {
      MoreToRead.push_back(std::move(peer));
    } else {
      peer->Loop.ReadReady = false;
    }
  }
  if (UnfinishedTotal > MaxUnfinishedBytes)
    ShedUnfinishedFrames();
}

bool TSuperTcpServer::ReadFrom(const std::shared_ptr<TSuperTcpPeer>& peer, std::uint8_t* readBuffer,
                               std::size_t readBufferSize) {
  std::size_t taken = 0;
  for (int i = 0; i < kReadsPerEvent && taken < kBytesPerTurn; ++i) {
    // Near its limits a connection is read in smaller pieces, so it does not overshoot them
    // by a whole buffer; before its first frame nothing is known of its frames' size, and
    // only the byte limit bounds the read.
    const std::size_t size = peer->Loop.ReadSize == 0
                                 ? std::clamp(MaxPendingBytes, kMinReadSize, kReadBufferSize)
                                 : peer->Loop.ReadSize;
    const std::size_t wanted = std::min({size, readBufferSize, kBytesPerTurn - taken});
    const ssize_t count = peer->ReadSome(readBuffer, wanted);
    if (count > 0) {
      taken += static_cast<std::size_t>(count);
      // From the lane's pool, which the messages passed on go back to as well.
      const TSuperTcpPeer::TCutHere cutHere{PoolOf(TSuperTcpQueue::LaneOf(peer->Slot())), CutHere,
                                            CutHereSizes};
      TSuperTcpPeer::TReceived received =
          peer->Receive(readBuffer, static_cast<std::size_t>(count), &cutHere);
      if (!CutHere.empty() && HandleCutHere(peer))
        received.Paused = true;
      if (!received.Ok) {
        // A FrameLength outside the accepted range (which before a login is small: nothing
        // large is needed then, so a large frame coming is a client holding memory).
        DisconnectPeer(peer);
        return false;
      }
      CountUnfinished(*peer, received.Unfinished);
      peer->Loop.ReadSize =
          static_cast<std::uint32_t>(std::clamp(received.Room, kMinReadSize, kReadBufferSize));
      if (received.NewFrames && !peer->CutQueued.exchange(true))
        CutSlots[static_cast<std::size_t>(TSuperTcpQueue::LaneOf(peer->Slot()))].push_back(
            peer->Slot());
      if (received.Paused) {
        peer->Loop.ReadPaused = true;
        return false;
      }
      // Drained; new bytes raise a new event. Once the end has been reported, though, no
      // event comes any more: reading goes on until it finds the end itself.
      if (static_cast<std::size_t>(count) < wanted && !peer->Loop.EndSeen &&
          peer->ShortReadDrains())
        return false;
    } else if (count == 0) {
      DisconnectPeer(peer);  // the client closed
      return false;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return false;
    } else {
      DisconnectPeer(peer);  // ECONNRESET, ETIMEDOUT, ...
      return false;
    }
  }
  return true;
}

bool TSuperTcpServer::HandleCutHere(const std::shared_ptr<TSuperTcpPeer>& peer) {
  struct TClearOnExit {
    TSuperTcpServer& Server;
    ~TClearOnExit() {
      Server.CutHere.clear();
      Server.CutHereSizes.clear();
      Server.HandledHere.clear();
      Server.PassedOn.clear();
    }
  } clearOnExit{*this};
  TEngineAccess access(*this);
  std::size_t handled = 0;
  for (; handled < CutHere.size(); ++handled) {
    bool done;
    try {
      done = Handler().HandleAtOnce(access, *CutHere[handled]);
    } catch (...) {
      done = true;  // as in a message thread: a handler that throws loses that message
    }
    if (!done)
      break;
  }
  NoteActivity(handled);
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
    MessageQueue.PushAllTo(TSuperTcpQueue::LaneOf(peer->Slot()), PassedOn);
  }
  try {
    for (std::size_t i = 0; i < handled; ++i)
      HandledHere.push_back(std::move(CutHere[i]));
    PoolOf(TSuperTcpQueue::LaneOf(peer->Slot())).Give(HandledHere);
  } catch (...) {
    // Not kept for reuse: released on the way out.
  }
  return paused;
}

void TSuperTcpServer::CountUnfinished(TSuperTcpPeer& peer, std::size_t unfinished) {
  // A frame still arriving is below MaxFrameLength, so it fits the 32-bit count.
  UnfinishedTotal = UnfinishedTotal - peer.Loop.UnfinishedCounted + unfinished;
  peer.Loop.UnfinishedCounted = static_cast<std::uint32_t>(unfinished);
}

void TSuperTcpServer::ShedUnfinishedFrames() {
  // Frames still arriving cannot be handled, so pausing reads would free nothing: the
  // connection holding the most of them goes, until the total is within bounds again.
  while (UnfinishedTotal > MaxUnfinishedBytes) {
    std::shared_ptr<TSuperTcpPeer> largest;
    for (const auto& [fd, peer] : Connections) {
      if (!largest || peer->Loop.UnfinishedCounted > largest->Loop.UnfinishedCounted)
        largest = peer;
    }
    if (!largest || largest->Loop.UnfinishedCounted == 0)
      return;
    std::fprintf(stderr,
                 "qelTikoServer: %s:%d closed: frames still arriving held %zu bytes on all "
                 "connections, more than %zu; this one held %u\n",
                 largest->RemoteIp.c_str(), largest->RemotePort, UnfinishedTotal,
                 MaxUnfinishedBytes, static_cast<unsigned>(largest->Loop.UnfinishedCounted));
    DisconnectPeer(largest);
  }
}

void TSuperTcpServer::QueueCutSlots() {
  for (std::size_t lane = 0; lane < CutSlots.size(); ++lane) {
    if (!CutSlots[lane].empty())
      SlotQueue.PushAllTo(static_cast<int>(lane), CutSlots[lane]);
  }
}

void TSuperTcpServer::DisconnectPeer(std::shared_ptr<TSuperTcpPeer> peer) {
  // Shut down first, so a client that is still sending sees the end at once.
  peer->Shutdown();
  ::epoll_ctl(EpollFd, EPOLL_CTL_DEL, peer->Socket, nullptr);
  peer->Loop.Gone = true;
  CountUnfinished(*peer, 0);
  ForgetNotLoggedIn(*peer);
  Activity.fetch_add(1, std::memory_order_relaxed);
  ReportTooSlow(*peer);
  if (OnPeerDisconnect) {
    try {
      OnPeerDisconnect(*peer);
    } catch (...) {
      // The disconnect goes on whatever the observer does.
    }
  }
  {
    TMutexLock lock(EngineLock);
    {
      TMutexLock peerLock(peer->Lock);
      peer->CloseOutput();
      if (peer->Slot() >= 0)
        PeerTable[static_cast<std::size_t>(peer->Slot())].store(nullptr);
    }
    if (peer->Slot() >= 0) {
      SetSlotFree(peer->Slot(), true);
      ConnectedPeers.fetch_sub(1);
      try {
        TEngineAccess access(*this);
        // The same lock as EngineLock, reached through the handler's view of the engine.
        access.EngineLock().AssertHeld();
        Handler().PeerLeaving(access, *peer);
      } catch (...) {
        // The slot is free already; the registry is the handler's to keep right.
      }
    }
  }
  if (peer->Slot() >= 0)
    HandOverLeaving(peer);
  Connections.erase(peer->Socket);
}

void TSuperTcpServer::ReportTooSlow(TSuperTcpPeer& peer) {
  std::string loginCode;
  {
    TMutexLock peerLock(peer.Lock);
    if (!peer.ClosedAsTooSlow())
      return;
    loginCode = peer.LoginCode;
  }
  std::fprintf(stderr,
               "qelTikoServer: %s:%d%s%s%s closed: it did not read, and more than %zu bytes "
               "waited for it\n",
               peer.RemoteIp.c_str(), peer.RemotePort, loginCode.empty() ? "" : " (",
               loginCode.c_str(), loginCode.empty() ? "" : ")", MaxOutputBytes);
}
