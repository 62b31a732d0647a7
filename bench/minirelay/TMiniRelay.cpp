/*
 * Runs a single-threaded relay. Run waits on one epoll set that holds the listening socket, the
 * stop descriptor and every client, and reads each client's bytes into its input. CutFrames splits
 * that input into length-prefixed frames, decodes each into the shared Message_ and hands it to
 * the login, chat or register handler. Replies go into per-connection output that FlushDirty
 * writes at the end of the round; what a socket does not take waits for EPOLLOUT. Presence lists
 * go out in byte-bounded sweeps from the one serialised Presence_. A connection closed during a
 * round only gets Fd = -1; its descriptor is closed and its slot freed after the round.
 */
#include "TMiniRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "DateTime.h"
#include "LoopbackSocket.h"
#include "MessageTypes.h"

namespace {

// ResultCode values sent back: 2 for an accepted login or registration, and 254 for a login
// refused because the connection or its code is already logged in.
constexpr std::uint8_t kResultAccepted = 2;
constexpr std::uint8_t kResultOnline = 254;

}  // namespace

TMiniRelay::~TMiniRelay() {
  for (auto& connection : Connections_) {
    if (connection)
      close(connection->Fd);
  }
  if (ListenFd_ >= 0)
    close(ListenFd_);
  if (EpollFd_ >= 0)
    close(EpollFd_);
}

// On failure, error names the step and errno's text; a descriptor already opened is left for the
// destructor to close.
bool TMiniRelay::Listen(std::uint16_t port, int stopFd, std::string& error) {
  EpollFd_ = epoll_create1(EPOLL_CLOEXEC);
  if (EpollFd_ < 0) {
    error = std::string("epoll: ") + std::strerror(errno);
    return false;
  }
  ListenFd_ = ListenLoopback(port, SOMAXCONN, SOCK_NONBLOCK);
  if (ListenFd_ < 0) {
    error = "bind/listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    return false;
  }
  // Read back from the socket, so a request for port 0 reports the port the system chose.
  Port_ = LocalPort(ListenFd_);
  StopFd_ = stopFd;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = ListenFd_;
  // Both descriptors are watched for EPOLLIN with data.fd set to themselves, which is how Run
  // tells them apart from clients.
  epoll_ctl(EpollFd_, EPOLL_CTL_ADD, ListenFd_, &event);
  event.data.fd = StopFd_;
  epoll_ctl(EpollFd_, EPOLL_CTL_ADD, StopFd_, &event);
  // Presence_ is prepared once: its type and '*' sender stay fixed, and only Content is refilled
  // for each sweep.
  Presence_.MsgType = mtPresence;
  Presence_.FromCode.assign(1, '*');
  return true;
}

void TMiniRelay::Run() {
  epoll_event events[1024];
  for (;;) {
    // The wait is chosen each round. It is 0 while a sweep is half done; until the next sweep is
    // due while notices are queued; kTrimAfterIdleMs while memory is owed back; otherwise forever.
    // The +1 offsets duration_cast truncation: 40.6 ms left becomes 40, then 41, so the wait does
    // not end just before NextPresence_.
    int timeoutMs = -1;
    if (SweepUnfinished_) {
      timeoutMs = 0;
    } else if (!PresenceQueue_.empty()) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          NextPresence_ - std::chrono::steady_clock::now());
      timeoutMs = static_cast<int>(std::max<std::int64_t>(0, wait.count() + 1));
    } else if (TrimOwed_) {
      timeoutMs = kTrimAfterIdleMs;
    }
    const int count = epoll_wait(EpollFd_, events, 1024, timeoutMs);
    // Any failure other than EINTR ends Run. On EINTR, count is -1, so the event loop is skipped
    // but the sweep, flush and close steps below still run.
    if (count < 0 && errno != EINTR)
      return;
    // Count 0 with an empty queue can only follow the kTrimAfterIdleMs wait, so a whole idle
    // period has passed.
    if (count == 0 && TrimOwed_ && PresenceQueue_.empty()) {
      // The remainders of presence sweeps have been freed as they drained; once the relay
      // is idle, hand that memory back so that its RSS is that of its connections.
      malloc_trim(0);
      TrimOwed_ = false;
    }
    for (int i = 0; i < count; ++i) {
      const int fd = events[i].data.fd;
      // Stopping returns at once, leaving the rest of this round's events unhandled.
      if (fd == StopFd_)
        return;
      if (fd == ListenFd_) {
        AcceptAll();
        continue;
      }
      // Events for slots out of range or already freed are skipped.
      if (static_cast<std::size_t>(fd) >= Connections_.size() || !Connections_[fd])
        continue;
      TConnection& connection = *Connections_[fd];
      if (connection.Fd < 0)
        continue;  // closed earlier in this round
      // Errors and hangups go through ReadFrom, where recv returns 0 or fails and the connection
      // is disconnected.
      if ((events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0)
        ReadFrom(connection);
      // Fd is checked again because ReadFrom may have disconnected the connection.
      if (connection.Fd >= 0 && (events[i].events & EPOLLOUT) != 0)
        Flush(connection);
    }
    // One notice per marked connection per sweep: a burst of logins collapses into one list.
    const auto now = std::chrono::steady_clock::now();
    // A sweep runs when one is unfinished or the interval has passed. NextPresence_ moves only
    // when a sweep finishes, so an unfinished sweep goes on every round with timeout 0. An empty
    // queue clears any unfinished flag.
    if (!PresenceQueue_.empty() && (SweepUnfinished_ || now >= NextPresence_)) {
      SweepUnfinished_ = !SendPresence();
      if (!SweepUnfinished_)
        NextPresence_ = now + kPresenceInterval;
    } else if (PresenceQueue_.empty()) {
      SweepUnfinished_ = false;
    }
    FlushDirty();
    // Descriptors are closed and slots freed only after all events and queued writes of the round,
    // so a number accept4 reuses later gets a fresh TConnection.
    for (const int fd : Closing_) {
      close(fd);
      Connections_[fd].reset();
    }
    Closing_.clear();
  }
}

void TMiniRelay::AcceptAll() {
  for (;;) {
    const int fd = accept4(ListenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
      return;  // EAGAIN, or EMFILE: the backlog keeps the rest for later
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The table grows to the highest descriptor plus one, so descriptor 7 with a size of 5 makes
    // the size 8. Slots are reused when the kernel reuses numbers.
    if (static_cast<std::size_t>(fd) >= Connections_.size()) {
      Connections_.resize(static_cast<std::size_t>(fd) + 1);
    }
    Connections_[fd] = std::make_unique<TConnection>();
    Connections_[fd]->Fd = fd;
    epoll_event event{};
    // New connections watch only EPOLLIN; Flush adds EPOLLOUT only while output is pending.
    event.events = EPOLLIN;
    event.data.fd = fd;
    epoll_ctl(EpollFd_, EPOLL_CTL_ADD, fd, &event);
  }
}

void TMiniRelay::ReadFrom(TConnection& connection) {
  // One recv of at most 64 KiB per event. EPOLLIN is level-triggered, so any bytes left are
  // reported again in the next round.
  const ssize_t count = recv(connection.Fd, ReadBuffer_.data(), ReadBuffer_.size(), 0);
  if (count < 0 && (errno == EAGAIN || errno == EINTR))
    return;
  // 0 means the peer closed; any error other than EAGAIN or EINTR also disconnects.
  if (count <= 0) {
    Disconnect(connection);
    return;
  }
  connection.In.append(ReadBuffer_.data(), static_cast<std::size_t>(count));
  if (!CutFrames(connection))
    Disconnect(connection);
}

bool TMiniRelay::CutFrames(TConnection& connection) {
  for (;;) {
    const std::size_t available = connection.In.size() - connection.InStart;
    if (available < TMessageObject::kLengthFieldSize)
      break;
    const auto* start =
        reinterpret_cast<const std::uint8_t*>(connection.In.data()) + connection.InStart;
    const std::int32_t length = TMessageObject::ReadFrameLength(start);
    // A length outside kMinFrameLength..kMaxFrameLength ends the connection before its body is
    // awaited. A frame missing even one byte of its body breaks out to wait for more input.
    if (length < TMessageObject::kMinFrameLength || length > kMaxFrameLength)
      return false;
    const std::size_t frameSize =
        TMessageObject::kLengthFieldSize + static_cast<std::size_t>(length);
    if (available < frameSize)
      break;
    // Message_ is shared: each frame overwrites it and handlers reply by reserialising it, so each
    // frame is fully handled before the next is loaded.
    Message_.LoadFromBuffer(start, frameSize);
    connection.InStart += frameSize;
    Handle(connection);
    // The input is left as it is, since the connection is already being closed.
    if (connection.Fd < 0)
      return true;  // closed while handling
  }
  // Fully consumed input is emptied, and its memory is released when its capacity exceeds
  // kKeptCapacity. A partial frame is moved to the front only once more than 64 KiB of consumed
  // bytes precede it, so moves stay rare.
  if (connection.InStart == connection.In.size()) {
    if (connection.In.capacity() > TOutBuffer::kKeptCapacity) {
      std::string().swap(connection.In);
    } else {
      connection.In.clear();
    }
    connection.InStart = 0;
  } else if (connection.InStart > ReadBuffer_.size()) {
    connection.In.erase(0, connection.InStart);
    connection.InStart = 0;
  }
  return true;
}

void TMiniRelay::Handle(TConnection& connection) {
  switch (Message_.MsgType) {
    case mtLogin:
      HandleLogin(connection);
      break;
    case mtChat:
      HandleChat(connection);
      break;
    case mtRegister:
      // No accounts to keep: every registration succeeds.
      Message_.ResultCode = kResultAccepted;
      SendMessage(connection);
      break;
    // Other message types are ignored with no reply.
    default:
      break;
  }
}

void TMiniRelay::HandleLogin(TConnection& connection) {
  std::string key = Key(Message_.FromCode);
  // Codes compare through Key, ignoring case, so "ab" and "AB" are the same user. A second login
  // on one connection, or a code already online, gets 254 and changes nothing.
  if (!connection.Code.empty() || Online_.contains(key)) {
    Message_.ResultCode = kResultOnline;
    SendMessage(connection);
    return;
  }
  Online_.emplace(std::move(key), connection.Fd);
  OnlineOrder_.push_back(connection.Fd);
  connection.Code = Message_.FromCode;
  // OnlineText_ stays in login order, and the reply carries the whole list including the new code.
  OnlineText_ += connection.Code;
  OnlineText_ += "\r\n";
  Message_.ResultCode = kResultAccepted;
  Message_.Content = OnlineText_;
  SendMessage(connection);
  // Every other online connection is then owed a presence notice.
  MarkOthers(connection);
}

void TMiniRelay::HandleChat(TConnection& connection) {
  const auto found = Online_.find(Key(Message_.ToCode));
  // A chat to a code not online is counted as dropped, and the sender gets no reply.
  if (found == Online_.end()) {
    ++Dropped_;
    return;
  }
  // FromCode is overwritten with the code this connection logged in with, whatever the frame
  // carried; before login it is empty. The same frame, reserialised, is queued to the addressee,
  // and Relayed counts queued frames, not delivered ones.
  Message_.FromCode = connection.Code;
  Message_.SendTime = LocalNowAsDays();
  TConnection& addressee = *Connections_[found->second];
  SendMessage(addressee);
  ++Relayed_;
}

void TMiniRelay::SendMessage(TConnection& connection) {
  if (connection.Fd < 0)
    return;
  Message_.Serialize();
  Queue(connection, reinterpret_cast<const char*>(Message_.FrameData()), Message_.FrameSize());
}

void TMiniRelay::Queue(TConnection& connection, const char* bytes, std::size_t count) {
  // The Dirty flag, cleared only by FlushDirty, lists a connection at most once per round. A
  // connection that already has pending output is not listed, because it has EPOLLOUT set.
  if (connection.Out.Empty() && !connection.Dirty) {
    connection.Dirty = true;
    Dirty_.push_back(connection.Fd);
  }
  connection.Out.Append(bytes, count);
}

void TMiniRelay::FlushDirty() {
  // Everything queued in one round leaves in one write per connection, as a server that
  // batches its output does; one write per frame would cost a system call per message.
  for (const int fd : Dirty_) {
    TConnection* connection = Connections_[fd].get();
    // Connections disconnected earlier in the round are skipped, and their output is dropped.
    if (connection == nullptr || connection->Fd < 0)
      continue;
    connection->Dirty = false;
    Flush(*connection);
  }
  Dirty_.clear();
}

void TMiniRelay::Flush(TConnection& connection) {
  const bool pending = !connection.Out.Drain(connection.Fd);
  // A write attempt that still leaves more than kMaxPendingOut unsent disconnects the connection.
  if (pending && connection.Out.Size() > kMaxPendingOut) {
    Disconnect(connection);
    return;
  }
  // epoll_ctl runs only when pending differs from WantWrite. EPOLLOUT is added when output first
  // stays behind and removed once it drains, so a steady state costs no system call.
  if (pending != connection.WantWrite) {
    epoll_event event{};
    event.events = EPOLLIN | (pending ? EPOLLOUT : 0U);
    event.data.fd = connection.Fd;
    epoll_ctl(EpollFd_, EPOLL_CTL_MOD, connection.Fd, &event);
    connection.WantWrite = pending;
  }
}

bool TMiniRelay::SendPresence() {
  Presence_.Content = OnlineText_;
  Presence_.Serialize();
  std::size_t kept = 0;
  std::size_t written = 0;
  std::size_t next = 0;
  // The budget is checked before each write, so a round may go past it by at most one frame.
  // Example: queue [5,6,7] with a frame of at least the budget: fd 5 is written, the loop stops at
  // 6, and the queue becomes [6,7].
  for (; next < PresenceQueue_.size() && written < kSweepBytesPerRound; ++next) {
    const int fd = PresenceQueue_[next];
    TConnection* connection = Connections_[fd].get();
    // Entries that are closed or no longer pending leave the queue, since they are not kept.
    if (connection == nullptr || connection->Fd < 0 || !connection->PresencePending)
      continue;
    if (!connection->Out.Empty()) {
      // Still busy with earlier output: it gets the list of a later sweep instead.
      PresenceQueue_[kept++] = fd;
      continue;
    }
    connection->PresencePending = false;
    written += Presence_.FrameSize();
    // Straight from the one serialised list: thousands of copies of a long list would make
    // the relay's memory the size of the lists, not of its connections.
    if (!connection->Out.Write(connection->Fd, Presence_.FrameData(), Presence_.FrameSize())) {
      // Write kept the rest in Out; Flush then sets EPOLLOUT or disconnects the connection if it
      // is over the limit.
      Flush(*connection);
    }
  }
  // A sweep counts as finished once every entry was examined. Busy entries kept in the queue wait
  // for the next interval, not the next round.
  const bool finished = next == PresenceQueue_.size();
  for (; next < PresenceQueue_.size(); ++next)
    PresenceQueue_[kept++] = PresenceQueue_[next];
  PresenceQueue_.resize(kept);
  // Set after every sweep round, so the idle trim in Run follows.
  TrimOwed_ = true;
  return finished;
}

void TMiniRelay::MarkOthers(const TConnection& except) {
  for (const int fd : OnlineOrder_) {
    TConnection& other = *Connections_[fd];
    // A connection already pending is not queued again, so a burst of logins adds each connection
    // at most once.
    if (fd == except.Fd || other.PresencePending)
      continue;
    other.PresencePending = true;
    PresenceQueue_.push_back(fd);
  }
}

void TMiniRelay::Disconnect(TConnection& connection) {
  // A second call on the same connection does nothing.
  if (connection.Fd < 0)
    return;
  const int fd = connection.Fd;
  epoll_ctl(EpollFd_, EPOLL_CTL_DEL, fd, nullptr);
  if (!connection.Code.empty()) {
    // The leaving code is removed and OnlineText_ is rebuilt from the remaining codes in login
    // order; the others are then owed a notice.
    Online_.erase(Key(connection.Code));
    OnlineOrder_.erase(std::find(OnlineOrder_.begin(), OnlineOrder_.end(), fd));
    OnlineText_.clear();
    for (const int other : OnlineOrder_) {
      OnlineText_ += Connections_[other]->Code;
      OnlineText_ += "\r\n";
    }
    MarkOthers(connection);
  }
  // The descriptor stays open until the round ends, so that its number cannot be reused
  // by an accept while events of this round still name it.
  connection.Fd = -1;
  Closing_.push_back(fd);
}

// Upper-cases each byte separately through toupper; the key serves as Online_'s index.
std::string TMiniRelay::Key(const std::string& code) {
  std::string key = code;
  for (char& c : key)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return key;
}
