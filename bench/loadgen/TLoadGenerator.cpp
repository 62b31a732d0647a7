/*
 * Drives a chat-server benchmark over many non-blocking TCP connections, optionally wrapped in
 * TLS, and prints each measurement as a "RESULT key value" line on stdout. Run raises the
 * descriptor limit, optionally registers users through a few registrar connections, then runs one
 * workload (idle, relay, storm, slow or flood); each workload logs clients in and runs phases
 * bounded by PhaseDeadline. All I/O goes through PollOnce. A new connection sits in a ramp epoll
 * set, nested inside the main set and served ahead of it, until it logs in; after that most
 * connections move to the main set. Received bytes go to the protocol's Consume together with this
 * generator. The On* handlers update shared counters and the current relay run Run_, which
 * RelayRun sets up, drives and reports.
 */
#include "TLoadGenerator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Size of the one read buffer shared by all connections. It is also the point past which a
// client's input string is shrunk or compacted.
constexpr std::size_t kReadBufferSize = 256 * 1024;
// At most this many registrar connections are opened. Run also counts this many when it works out
// how many descriptors it needs.
constexpr std::uint32_t kMaxRegistrars = 16;
// Registration requests a registrar sends at once when it connects. Each reply then sends one
// more, so this many stay outstanding per registrar.
constexpr std::uint32_t kRegisterWindow = 32;
// A client whose connect fails is queued again until it has tried this many times. After that it
// counts as a login failure.
constexpr std::uint32_t kMaxConnectAttempts = 5;
// Full speed keeps this many messages per client in user space at most.
constexpr std::uint32_t kFullSpeedBatch = 16;
// Batches one full-speed sender writes per turn; a socket with room left is topped up again on
// its next EPOLLOUT, so filling a megabyte of socket buffer does not keep the clients that
// measure latency waiting.
constexpr std::uint32_t kBatchesPerTurn = 4;
// Tag bit that marks a registrar connection in epoll data.
constexpr std::uint64_t kRegistrarTag = 1ULL << 63;
// epoll data of the ramp set inside the main set.
constexpr std::uint64_t kRampTag = ~0ULL;
// Number of recv calls per event for a non-flood read. A short read ends the loop earlier.
constexpr int kReadsPerEvent = 8;
// A flooder gets one read of this size per event.
constexpr std::size_t kFloodReadSize = 32 * 1024;
// A slow client's receive buffer: small, so the server's bytes pile up on its side at once.
constexpr int kSlowReceiveBuffer = 4096;
// Chats to slow clients sent per loop round at most, and what a sender may have waiting.
constexpr std::uint64_t kFeedsPerRound = 512;
// Feed skips a slow client whose output buffer holds more than this many bytes.
constexpr std::size_t kFeedMaxQueued = 256 * 1024;

}  // namespace

// Sizes Clients_ as the readers plus, for the slow workload, SlowClients or, for the flood
// workload, Flooders. Example: Clients=1000 with 10 slow clients gives indices 0..1009, where
// 1000..1009 have Reads false. Readers_ counts only reading clients; presence completion waits for
// exactly that many. A failure to create either epoll descriptor is only detected in Run.
TLoadGenerator::TLoadGenerator(TLoadOptions options, std::unique_ptr<TLoadProtocol> protocol)
    : Options_(std::move(options)),
      Protocol_(std::move(protocol)),
      Tls_(Options_.Tls ? std::make_unique<TLoadTls>() : nullptr),
      Probe_(Options_.ServerPid),
      EpollFd_(epoll_create1(EPOLL_CLOEXEC)),
      RampEpollFd_(epoll_create1(EPOLL_CLOEXEC)),
      Epoch_(TClock::now()),
      Random_(Options_.Seed),
      ReadBuffer_(kReadBufferSize) {
  std::uint32_t total = Options_.Clients;
  if (Options_.Workload == TLoadOptions::TWorkload::Slow)
    total += Options_.SlowClients;
  if (Options_.Workload == TLoadOptions::TWorkload::Flood)
    total += Options_.Flooders;
  Clients_.resize(total);
  for (std::uint32_t i = 0; i < total; ++i) {
    Clients_[i].Index = i;
    // Codes are consecutive decimals from CodeBase: with CodeBase 5000, client 3 is "5000"+3 =
    // "5003".
    Clients_[i].Code = std::to_string(static_cast<std::uint64_t>(Options_.CodeBase) + i);
    // The slow clients come after the readers; the flood's paced clients come first.
    Clients_[i].Reads = Options_.Workload != TLoadOptions::TWorkload::Slow || i < Options_.Clients;
    // Priority clients (the flood's paced ones) stay in the ramp set after login and get full-size
    // reads under a flood.
    Clients_[i].Priority =
        Options_.Workload == TLoadOptions::TWorkload::Flood && i < Options_.Clients;
    if (Clients_[i].Reads)
      ++Readers_;
  }
}

// Close skips descriptors that are already closed, so clients closed during the run are not closed
// twice.
TLoadGenerator::~TLoadGenerator() {
  for (auto& client : Clients_)
    Close(client);
  for (auto& client : Registrars_)
    Close(client);
  if (RampEpollFd_ >= 0)
    close(RampEpollFd_);
  if (EpollFd_ >= 0)
    close(EpollFd_);
}

// The ramp set is registered inside the main set under kRampTag, so the main epoll_wait wakes
// whenever any ramping socket is ready. Exit codes: 2 means setup failed, 1 means the benchmark
// failed, 0 means success.
int TLoadGenerator::Run() {
  epoll_event rampEvent{};
  rampEvent.events = EPOLLIN;
  rampEvent.data.u64 = kRampTag;
  if (EpollFd_ < 0 || RampEpollFd_ < 0 ||
      epoll_ctl(EpollFd_, EPOLL_CTL_ADD, RampEpollFd_, &rampEvent) != 0) {
    std::fprintf(stderr, "epoll_create1: %s\n", std::strerror(errno));
    return 2;
  }
  // Every client needs one descriptor; leave room for registrars, epoll and stdio.
  rlimit limit{};
  // If getrlimit fails, the zeroed limit makes both checks fall through to the error below.
  getrlimit(RLIMIT_NOFILE, &limit);
  // Example: 10000 clients need 10000 + 16 + 64 = 10080 descriptors.
  const rlim_t needed = static_cast<rlim_t>(Clients_.size()) + kMaxRegistrars + 64;
  if (limit.rlim_cur < needed) {
    // The soft limit can be raised only up to the hard limit. When the hard limit is too low, the
    // next check fails.
    limit.rlim_cur = std::min(limit.rlim_max, needed);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < needed) {
    std::fprintf(stderr,
                 "qel_loadgen: %zu clients need %llu descriptors, the limit is %llu "
                 "(raise it with ulimit -n)\n",
                 Clients_.size(), static_cast<unsigned long long>(needed),
                 static_cast<unsigned long long>(limit.rlim_cur));
    return 2;
  }
  // Registration uses separate registrar connections before any workload begins; it covers the
  // codes the clients later log in with.
  if (Options_.Register && !RegisterUsers())
    return 1;
  switch (Options_.Workload) {
    case TLoadOptions::TWorkload::Idle:
      return RunIdle();
    case TLoadOptions::TWorkload::Relay:
      return RunRelay();
    case TLoadOptions::TWorkload::Storm:
      return RunStorm();
    case TLoadOptions::TWorkload::Slow:
      return RunSlow();
    case TLoadOptions::TWorkload::Flood:
      return RunFlood();
  }
  // Reached only if Workload holds a value none of the cases above names.
  return 2;
}

// Measures the server's resident memory and open descriptors before and after every client logs in
// and sits idle. Example: RSS goes from 100000 KB to 150000 KB with 10000 clients, so 50000 * 1024
// / 10000 = 5120 bytes per connection.
int TLoadGenerator::RunIdle() {
  // Give the server a moment to settle after start-up or registration before the baseline.
  Drain(200, TClock::now() + std::chrono::seconds(2));
  const std::int64_t rssBefore = Probe_.RssKb();
  const std::int64_t fdsBefore = Probe_.OpenFds();
  const auto start = TClock::now();
  // false: no presence request is sent after login.
  const bool loggedIn = LoginAll(false);
  ReportInt("idle.clients", LoggedIn_);
  Report("idle.login_s", SecondsSince(start, LastLogin_));
  bool settled = true;
  if (Protocol_->PushesPresence())
    settled = WaitForPresence(PhaseDeadline());
  // Longer than a server that hands memory back once idle needs to notice it is idle.
  Drain(500, TClock::now() + std::chrono::seconds(5));
  const std::int64_t rssAfter = Probe_.RssKb();
  const std::int64_t fdsAfter = Probe_.OpenFds();
  if (Probe_.Known()) {
    ReportInt("idle.rss_before_kb", rssBefore);
    ReportInt("idle.rss_after_kb", rssAfter);
    if (LoggedIn_ > 0) {
      Report("idle.rss_per_conn_b",
             static_cast<double>(rssAfter - rssBefore) * 1024.0 / static_cast<double>(LoggedIn_));
    }
    ReportInt("idle.fds_before", fdsBefore);
    ReportInt("idle.fds", fdsAfter);
  }
  ReportInt("idle.disconnects", Disconnects_);
  // Succeeds only if every client logged in, presence settled (or the server pushes none), and no
  // logged-in connection dropped.
  return loggedIn && settled && Disconnects_ == 0 ? 0 : 1;
}

// Shared prologue of the relay, slow and flood workloads. Only a login failure aborts; presence
// that does not settle just prints a warning.
bool TLoadGenerator::LoginAndSettle() {
  if (!LoginAll(false))
    return false;
  if (Protocol_->PushesPresence() && !WaitForPresence(PhaseDeadline()))
    std::fprintf(stderr, "qel_loadgen: presence did not settle; relaying anyway\n");
  // Presence notices still in flight would count against the relay's CPU time.
  Drain(300, PhaseDeadline());
  return true;
}

// Rate is the aggregate rate over all paced jobs, not a per-client rate: RelayRun schedules jobs
// overall from elapsed * Rate.
TLoadGenerator::TRunPlan TLoadGenerator::PacedPlan() const {
  TRunPlan plan;
  plan.Paced = ClientRange(0, Options_.Clients);
  plan.PacedEach = Options_.Messages;
  plan.Rate = Options_.Rate;
  return plan;
}

// Runs twice over the same clients, first at full speed and then paced. Message ids continue from
// one run to the next through Run_.IdBase.
int TLoadGenerator::RunRelay() {
  if (!LoginAndSettle())
    return 1;
  TRunPlan full;
  full.Full = ClientRange(0, Options_.Clients);
  full.FullEach = Options_.Messages;
  const bool fullOk = RelayRun("relay.full", full);
  Drain(300, PhaseDeadline());
  const bool pacedOk = RelayRun("relay.paced", PacedPlan());
  ReportInt("relay.disconnects", Disconnects_);
  return fullOk && pacedOk && Disconnects_ == 0 ? 0 : 1;
}

int TLoadGenerator::RunSlow() {
  if (!LoginAndSettle())
    return 1;
  // The readers' paced relay, first alone, then while the slow clients are fed until the
  // server closes them (or the phase ends).
  TRunPlan plan = PacedPlan();
  const bool calmOk = RelayRun("slow.calm", plan);
  Drain(300, PhaseDeadline());
  const std::int64_t rssBefore = Probe_.RssKb();
  // Set before the fed run, so Feed's schedule and CheckSlowClosed's timings both count from this
  // moment.
  FeedStart_ = TClock::now();
  plan.Feed = true;
  const bool fedOk = RelayRun("slow.fed", plan);
  // After the fed relay ends, feeding continues until every slow client is closed, FeedSeconds
  // pass, or the phase times out, whichever comes first.
  const auto deadline = std::min(
      PhaseDeadline(), TClock::now() + std::chrono::duration_cast<TClock::duration>(
                                           std::chrono::duration<double>(Options_.FeedSeconds)));
  while (SlowOpen() > 0 && TClock::now() < deadline) {
    Feed();
    // A 1 ms wait keeps the loop turning often enough for Feed to hold its rate.
    PollOnce(1);
    CheckSlowClosed();
  }
  ReportInt("slow.clients", Options_.SlowClients);
  ReportInt("slow.closed", SlowClosed_);
  if (SlowClosed_ > 0) {
    Report("slow.close_s", SlowCloseAfter_);
    // Time from the start of feeding to the last slow client the server closed.
    Report("slow.close_from_feed_s", SecondsSince(FeedStart_, LastSlowClosed_));
  }
  ReportInt("slow.fed_bytes", static_cast<std::int64_t>(FeedBytes_));
  ReportMemory("slow", rssBefore);
  ReportInt("slow.disconnects", Disconnects_);
  return calmOk && fedOk && Disconnects_ == 0 ? 0 : 1;
}

// The second run adds the flooders, indices Clients..Clients+Flooders-1, as full-speed senders
// beside the paced clients. QueueChat picks an addressee within the sender's own group, so
// flooders only write to each other.
int TLoadGenerator::RunFlood() {
  if (!LoginAndSettle())
    return 1;
  // The paced clients' relay, first alone, then while the flooders send as fast as the
  // server takes their messages.
  TRunPlan plan = PacedPlan();
  const bool calmOk = RelayRun("flood.calm", plan);
  Drain(300, PhaseDeadline());
  const std::int64_t rssBefore = Probe_.RssKb();
  plan.Full = ClientRange(Options_.Clients, Options_.Flooders);
  plan.FullEach = Options_.FloodMessages;
  const bool floodOk = RelayRun("flood.flood", plan);
  ReportMemory("flood", rssBefore);
  ReportInt("flood.disconnects", Disconnects_);
  return calmOk && floodOk && Disconnects_ == 0 ? 0 : 1;
}

// Yields first, first+1, ..., for count entries; a count of 0 gives an empty range.
std::vector<std::uint32_t> TLoadGenerator::ClientRange(std::uint32_t first,
                                                       std::uint32_t count) const {
  std::vector<std::uint32_t> range(count);
  for (std::uint32_t i = 0; i < count; ++i)
    range[i] = first + i;
  return range;
}

// Does nothing when the probe cannot observe the server process. Otherwise it reports memory
// before, at peak and now.
void TLoadGenerator::ReportMemory(std::string_view prefix, std::int64_t rssBeforeKb) const {
  if (!Probe_.Known())
    return;
  const std::string key(prefix);
  ReportInt(key + ".rss_before_kb", rssBeforeKb);
  ReportInt(key + ".rss_peak_kb", Probe_.PeakRssKb());
  ReportInt(key + ".rss_after_kb", Probe_.RssKb());
}

// Chats due so far = elapsed * FeedRate / FeedBytes, so FeedRate is in bytes per second. Example:
// FeedRate 1000000 and FeedBytes 1000 give 2500 due after 2.5 s. If FeedSent_ is 2000, at most 500
// are sent, capped at 512 per call.
void TLoadGenerator::Feed() {
  const double elapsed = std::chrono::duration<double>(TClock::now() - FeedStart_).count();
  const auto due = static_cast<std::uint64_t>(elapsed * Options_.FeedRate / Options_.FeedBytes);
  const std::string text(Options_.FeedBytes, 'f');
  for (std::uint64_t sent = 0; FeedSent_ < due && sent < kFeedsPerRound; ++sent) {
    // The next open slow client, round robin. It sends the chat to itself: it never reads,
    // so the server's bytes for it pile up, and the readers' own sockets carry none of it.
    TLoadClient* target = nullptr;
    // Checks at most SlowClients candidates, which is one full turn of the ring. FeedNext_
    // advances past skipped candidates too.
    for (std::uint32_t tries = 0; tries < Options_.SlowClients && target == nullptr; ++tries) {
      TLoadClient& candidate = Clients_[Options_.Clients + FeedNext_++ % Options_.SlowClients];
      if (candidate.Fd >= 0 && candidate.Out.Size() <= kFeedMaxQueued)
        target = &candidate;
    }
    if (target == nullptr)
      return;  // closed, or the server does not take them faster: fed at its pace
    Protocol_->AppendChat(*target, target->Code, text);
    // Sends at once. Feed does not batch, so each chat reaches the server when it is due.
    Flush(*target);
    ++FeedSent_;
    FeedBytes_ += text.size();
  }
}

// Detects slow clients the server has closed. These clients never read, so their receive queue
// changes only when the server delivers more bytes. FIONREAD therefore shows the last moment the
// server sent something (LastTaken). A zero-timeout poll then reports any hangup.
void TLoadGenerator::CheckSlowClosed() {
  const auto now = TClock::now();
  std::vector<pollfd> entries;
  std::vector<std::uint32_t> owners;
  for (std::uint32_t i = Options_.Clients; i < Clients_.size(); ++i) {
    TLoadClient& client = Clients_[i];
    if (!client.Reads && client.Fd >= 0) {
      int queued = 0;
      if (::ioctl(client.Fd, FIONREAD, &queued) == 0 && queued != client.Queued) {
        client.Queued = queued;
        client.LastTaken = now;
      }
      entries.push_back({client.Fd, POLLRDHUP, 0});
      owners.push_back(i);
    }
  }
  // Returns when no slow client is open or none has hung up.
  if (entries.empty() || ::poll(entries.data(), entries.size(), 0) <= 0)
    return;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if ((entries[i].revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0) {
      TLoadClient& client = Clients_[owners[i]];
      // Measured from the last byte it took; one that took none since the feed began, from
      // the feed's start.
      const auto since = std::max(client.LastTaken, FeedStart_);
      // SlowCloseAfter_ keeps the longest such delay over all closed slow clients.
      SlowCloseAfter_ = std::max(SlowCloseAfter_, SecondsSince(since, now));
      Close(client);
      ++SlowClosed_;
      LastSlowClosed_ = now;
    }
  }
}

// Counts slow (non-reading) clients whose descriptor is still open.
std::uint32_t TLoadGenerator::SlowOpen() const {
  std::uint32_t open = 0;
  for (const auto& client : Clients_) {
    if (!client.Reads && client.Fd >= 0)
      ++open;
  }
  return open;
}

// Logs in every client as fast as InFlight allows and times how long until every reader sees the
// whole online list. If the server does not push presence, each client asks for it after its
// login.
int TLoadGenerator::RunStorm() {
  const auto start = TClock::now();
  const bool loggedIn = LoginAll(!Protocol_->PushesPresence());
  ReportInt("storm.clients", LoggedIn_);
  Report("storm.login_s", SecondsSince(start, LastLogin_));
  const bool converged = WaitForPresence(PhaseDeadline());
  if (converged)
    Report("storm.converge_s", SecondsSince(start, PresenceCompleteAt_));
  // Notices the server still owes after convergence are presence traffic too.
  Drain(500, TClock::now() + std::chrono::seconds(10));
  ReportInt("storm.presence_bytes", static_cast<std::int64_t>(PresenceBytes_));
  ReportInt("storm.presence_msgs", static_cast<std::int64_t>(PresenceMessages_));
  ReportInt("storm.disconnects", Disconnects_);
  return loggedIn && converged && Disconnects_ == 0 ? 0 : 1;
}

// Registers the codes of the first total clients, capped by RegisterCount when that is nonzero. It
// uses up to 16 registrars that pipeline requests. NextToRegister_ is shared by all registrars, so
// each code is sent once. Example: 100 users open 16 registrars; 5 users open 5.
bool TLoadGenerator::RegisterUsers() {
  auto total = static_cast<std::uint32_t>(Clients_.size());
  if (Options_.RegisterCount != 0)
    total = std::min(total, Options_.RegisterCount);
  RegisterTotal_ = total;
  const std::uint32_t count = std::min(kMaxRegistrars, total);
  Registrars_.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    Registrars_[i].Index = i;
    if (!StartConnect(Registrars_[i]))
      return false;
  }
  const auto start = TClock::now();
  const auto deadline = PhaseDeadline();
  // The loop ends when every request has had a reply, at the deadline, or once every registrar
  // connection has closed.
  while (Registered_ + RegisterFailures_ < total && TClock::now() < deadline) {
    const bool anyOpen = std::any_of(Registrars_.begin(), Registrars_.end(),
                                     [](const TLoadClient& c) { return c.Fd >= 0; });
    if (!anyOpen)
      break;
    PollOnce(10);
  }
  // Closed here so registrars hold no descriptors during the workload.
  for (auto& registrar : Registrars_)
    Close(registrar);
  Report("register.s", SecondsSince(start, TClock::now()));
  // Counts refusals and requests that never got a reply alike.
  ReportInt("register.failed", total - Registered_);
  if (Registered_ < total) {
    std::fprintf(stderr, "qel_loadgen: only %u of %u users registered\n", Registered_, total);
    return false;
  }
  return true;
}

// The queue is filled in descending order, so pop_back connects client 0 first. At most InFlight
// clients are connecting or logging in at once. InFlightNow_ drops on a login reply, on a failure,
// or on a close during login.
bool TLoadGenerator::LoginAll(bool requestPresence) {
  RequestPresence_ = requestPresence;
  ConnectQueue_.clear();
  const auto total = static_cast<std::uint32_t>(Clients_.size());
  for (std::uint32_t i = total; i-- > 0;)
    ConnectQueue_.push_back(i);
  const auto deadline = PhaseDeadline();
  std::uint32_t reported = 0;
  // Ends when every client has logged in or finally failed, or at the deadline. LoggedIn_ and
  // LoginFailures_ are not reset here.
  while (LoggedIn_ + LoginFailures_ < total && TClock::now() < deadline) {
    while (!ConnectQueue_.empty() && InFlightNow_ < Options_.InFlight) {
      TLoadClient& client = Clients_[ConnectQueue_.back()];
      ConnectQueue_.pop_back();
      if (!StartConnect(client)) {
        ++LoginFailures_;
      }
    }
    PollOnce(10);
    // Prints progress every 5000 logins.
    if (LoggedIn_ >= reported + 5000) {
      reported = LoggedIn_;
      std::fprintf(stderr, "qel_loadgen: %u logged in\n", LoggedIn_);
    }
  }
  if (LoggedIn_ < total) {
    std::fprintf(stderr, "qel_loadgen: %u of %u logged in (%u refused, %u connects failed)\n",
                 LoggedIn_, total, LoginFailures_, ConnectFailures_);
    return false;
  }
  return true;
}

// Waits only for readers: slow clients read nothing and never complete.
bool TLoadGenerator::WaitForPresence(TClock::time_point deadline) {
  while (PresenceComplete_ < Readers_ && TClock::now() < deadline)
    PollOnce(10);
  if (PresenceComplete_ < Readers_) {
    std::fprintf(stderr, "qel_loadgen: presence complete at %u of %u clients\n", PresenceComplete_,
                 Readers_);
    return false;
  }
  return true;
}

// Polls until no read has happened for quietMs or the deadline passes. LastArrival_ is reset first
// so the quiet time counts from now; ReadFrom refreshes it on every read.
void TLoadGenerator::Drain(int quietMs, TClock::time_point deadline) {
  LastArrival_ = TClock::now();
  const auto quiet = std::chrono::milliseconds(quietMs);
  while (TClock::now() < deadline && TClock::now() - LastArrival_ < quiet)
    PollOnce(10);
}

// Jobs 0..FullJobs-1 are full-speed and the rest are paced. Full job j is sent by Full[j %
// senders], so full slot s owns jobs s, s+senders, and so on; RefillFullSpeed builds the same
// numbers as Sent * senders + FullSlot. A message id is IdBase + job.
bool TLoadGenerator::RelayRun(std::string_view label, const TRunPlan& plan) {
  const std::string prefix(label);
  // Read before Run_ is reset. The new base follows the previous run's ids, so a late message from
  // that run falls outside this run's range. Example: run 1 uses ids 0..999, so run 2 starts at
  // 1000.
  const std::uint64_t idBase = Run_.IdBase + Run_.Total;
  Run_ = TRelayRun();
  Run_.Plan = plan;
  Run_.IdBase = idBase;
  Run_.FullJobs = static_cast<std::uint64_t>(plan.Full.size()) * plan.FullEach;
  const std::uint64_t pacedJobs = static_cast<std::uint64_t>(plan.Paced.size()) * plan.PacedEach;
  Run_.Total = Run_.FullJobs + pacedJobs;
  // Both tables are indexed by job: the intended addressee and whether the job has arrived yet.
  Run_.Addressee.assign(Run_.Total, 0);
  Run_.Arrived.assign(Run_.Total, 0);
  Run_.FullLatency.Reserve(Run_.FullJobs);
  Run_.PacedLatency.Reserve(pacedJobs);
  // Every client starts with Sent 0 and no full slot; only the plan's full senders get a slot
  // below.
  for (auto& client : Clients_) {
    client.Sent = 0;
    client.FullSlot = -1;
  }
  for (std::size_t slot = 0; slot < plan.Full.size(); ++slot)
    Clients_[plan.Full[slot]].FullSlot = static_cast<std::int32_t>(slot);

  const std::int64_t cpuBefore = Probe_.CpuNs();
  const auto start = TClock::now();
  Run_.LastDelivery = start;
  const auto deadline = PhaseDeadline();
  const auto stall = std::chrono::duration_cast<TClock::duration>(
      std::chrono::duration<double>(Options_.StallSeconds));
  std::uint64_t pacedQueued = 0;
  // Gives each full sender its first batches; later refills happen in HandleEvent.
  for (const std::uint32_t index : plan.Full)
    RefillFullSpeed(Clients_[index]);
  TClock::time_point lastSend = start;
  while (Run_.Delivered < Run_.Total) {
    const auto now = TClock::now();
    if (now >= deadline)
      break;
    // Full senders are done when each has sent FullEach messages and its output buffer is empty.
    const bool fullSent = std::all_of(plan.Full.begin(), plan.Full.end(), [&](std::uint32_t i) {
      return Clients_[i].Sent >= plan.FullEach && Clients_[i].Out.Empty();
    });
    if (pacedJobs > 0) {
      const double elapsed = std::chrono::duration<double>(now - start).count();
      // due = min(pacedJobs, floor(elapsed * Rate) + 1). The +1 sends one job immediately.
      // Example: Rate 1000 after 0.0105 s gives 10 + 1 = 11.
      const auto due =
          std::min<std::uint64_t>(pacedJobs, static_cast<std::uint64_t>(elapsed * plan.Rate) + 1);
      while (pacedQueued < due)
        QueueChat(Run_.FullJobs + pacedQueued++);
    }
    const bool allSent = fullSent && pacedQueued >= pacedJobs;
    if (!allSent)
      lastSend = now;
    // Once everything is sent, the run ends if neither a send nor a delivery happens for
    // StallSeconds. The jobs still undelivered make the run fail.
    if (allSent && now - std::max(lastSend, Run_.LastDelivery) > stall)
      break;
    if (plan.Feed) {
      Feed();
      CheckSlowClosed();
    }
    // A 1 ms wait keeps the paced schedule and the feed on time; full-only runs wait up to 10 ms.
    PollOnce(pacedJobs > 0 || plan.Feed ? 1 : 10);
  }
  const std::int64_t cpuAfter = Probe_.CpuNs();

  ReportInt(prefix + ".expected", static_cast<std::int64_t>(Run_.Total));
  ReportInt(prefix + ".delivered", static_cast<std::int64_t>(Run_.Delivered));
  ReportInt(prefix + ".duplicates", static_cast<std::int64_t>(Run_.Duplicates));
  ReportInt(prefix + ".misrouted", static_cast<std::int64_t>(Run_.Misrouted));
  if (pacedJobs > 0)
    ReportInt(prefix + ".offered_per_s", plan.Rate);
  // In a mixed run the paced messages only keep time: the rate is the full-speed ones'.
  const bool mixed = Run_.FullJobs > 0 && pacedJobs > 0;
  // In a mixed run, throughput counts only full-speed deliveries, up to the last one of them.
  const double seconds = SecondsSince(start, mixed ? Run_.LastFullDelivery : Run_.LastDelivery);
  const std::uint64_t counted = mixed ? Run_.FullDelivered : Run_.Delivered;
  if (counted > 0 && seconds > 0)
    Report(prefix + ".msgs_per_s", static_cast<double>(counted) / seconds);
  // A run of one kind reports its latency plainly; a mixed run reports the full-speed
  // messages plainly and the paced ones as paced_*.
  const auto latency = [&](const std::string& key, TLatencyStats& stats) {
    // Latency samples are in nanoseconds from NowNs, so dividing by 1000 gives microseconds.
    Report(key + "p50_us", static_cast<double>(stats.Percentile(50)) / 1000.0);
    Report(key + "p99_us", static_cast<double>(stats.Percentile(99)) / 1000.0);
    Report(key + "max_us", static_cast<double>(stats.Max()) / 1000.0);
  };
  if (Run_.FullJobs > 0)
    latency(prefix + ".", Run_.FullLatency);
  if (pacedJobs > 0)
    latency(prefix + (Run_.FullJobs > 0 ? ".paced_" : "."), Run_.PacedLatency);
  // CpuNs is negative when the probe cannot read it, and then nothing is reported. Server CPU time
  // is spread over every delivered message.
  if (cpuBefore >= 0 && cpuAfter >= 0 && Run_.Delivered > 0) {
    Report(prefix + ".cpu_us_per_msg", static_cast<double>(cpuAfter - cpuBefore) / 1000.0 /
                                           static_cast<double>(Run_.Delivered));
  }
  // Clearing the slots stops HandleEvent from refilling after the run ends.
  for (auto& client : Clients_)
    client.FullSlot = -1;
  // Succeeds only if every job arrived exactly once and every one was correctly routed.
  return Run_.Delivered == Run_.Total && Run_.Duplicates == 0 && Run_.Misrouted == 0;
}

// The sender is group[job % size]. The addressee is drawn from the other size-1 members: a draw
// from 0..size-2 at or above the sender's position shifts up by one. Example: size 4, position 2,
// draw 2 becomes 3. The group needs at least two members.
void TLoadGenerator::QueueChat(std::uint64_t job) {
  const bool full = job < Run_.FullJobs;
  const std::vector<std::uint32_t>& group = full ? Run_.Plan.Full : Run_.Plan.Paced;
  const std::uint64_t position = (full ? job : job - Run_.FullJobs) % group.size();
  TLoadClient& sender = Clients_[group[position]];
  std::uniform_int_distribution<std::uint64_t> pick(0, group.size() - 2);
  std::uint64_t other = pick(Random_);
  if (other >= position)
    ++other;
  const std::size_t servers = Options_.Ports.size();
  // On a cluster, re-drawn until the addressee is on another server (a few draws at most).
  for (int draw = 0; Options_.CrossNode && servers > 1 && draw < 64 &&
                     group[other] % servers == group[position] % servers;
       ++draw) {
    other = pick(Random_);
    if (other >= position)
      ++other;
  }
  const std::uint32_t addressee = group[other];
  Run_.Addressee[job] = addressee;
  ++sender.Sent;
  // The content is "id sendNs"; OnChat parses it back to find the job and the latency.
  char content[64];
  const int length = std::snprintf(content, sizeof content, "%llu %lld",
                                   static_cast<unsigned long long>(Run_.IdBase + job),
                                   static_cast<long long>(NowNs()));
  Protocol_->AppendChat(sender, Clients_[addressee].Code,
                        std::string_view(content, static_cast<std::size_t>(length)));
  // Full-speed chats are flushed by RefillFullSpeed once per batch.
  if (!full)
    Flush(sender);
}

// Writes up to kBatchesPerTurn batches of kFullSpeedBatch. Example: FullEach 100 with Sent 90
// gives one batch of 10 and then stops. If the kernel leaves bytes in Out, Flush turns on write
// interest and the next EPOLLOUT finishes them. If everything was taken and more remains, write
// interest is turned on here so the next EPOLLOUT refills.
void TLoadGenerator::RefillFullSpeed(TLoadClient& client) {
  if (client.FullSlot < 0)
    return;
  const std::uint64_t senders = Run_.Plan.Full.size();
  const std::uint32_t each = Run_.Plan.FullEach;
  // Refilled only once the kernel took everything, so send stamps stay close to the write.
  for (std::uint32_t turn = 0; turn < kBatchesPerTurn; ++turn) {
    if (client.Fd < 0 || client.Sent >= each || !client.Out.Empty())
      return;
    const std::uint32_t batch = std::min(kFullSpeedBatch, each - client.Sent);
    for (std::uint32_t i = 0; i < batch; ++i) {
      QueueChat(static_cast<std::uint64_t>(client.Sent) * senders +
                static_cast<std::uint64_t>(client.FullSlot));
    }
    Flush(client);
  }
  if (client.Fd >= 0 && client.Sent < each && client.Out.Empty())
    SetWriteInterest(client, true);
}

void TLoadGenerator::PollOnce(int timeoutMs) {
  // Connections still connecting or logging in are served first and between every few
  // others: behind thousands of sockets full of presence lists, a login reply would
  // otherwise wait for the generator, and the ramp would measure the generator. The clients
  // that measure latency under a flood are served between every two others: one flooder's
  // event can mean megabytes to read.
  DrainRamp();
  // With 8, the ramp set is drained before events at indices 7, 15, 23, and so on. With 1 (flood),
  // it is drained before every event.
  const int servedBetween = Options_.Workload == TLoadOptions::TWorkload::Flood ? 1 : 8;
  epoll_event events[64];
  const int count = epoll_wait(EpollFd_, events, 64, timeoutMs);
  for (int i = 0; i < count; ++i) {
    // The kRampTag event is the nested set itself, not a client, so it is only drained.
    if (i % servedBetween == servedBetween - 1 || events[i].data.u64 == kRampTag) {
      DrainRamp();
      if (events[i].data.u64 == kRampTag)
        continue;
    }
    // A client closed earlier in this batch of events is skipped.
    TLoadClient* client = ClientFor(events[i].data.u64);
    if (client != nullptr && client->Fd >= 0)
      HandleEvent(*client, events[i].events);
  }
}

// Uses a zero timeout so it never blocks.
void TLoadGenerator::DrainRamp() {
  epoll_event events[64];
  const int count = epoll_wait(RampEpollFd_, events, 64, 0);
  for (int i = 0; i < count; ++i) {
    TLoadClient* client = ClientFor(events[i].data.u64);
    if (client != nullptr && client->Fd >= 0)
      HandleEvent(*client, events[i].events);
  }
}

// The top bit marks a registrar index. kRampTag also has that bit set, but its index is far out of
// range, so it maps to nullptr.
TLoadClient* TLoadGenerator::ClientFor(std::uint64_t tag) {
  if ((tag & kRegistrarTag) != 0) {
    const std::uint64_t index = tag & ~kRegistrarTag;
    return index < Registrars_.size() ? &Registrars_[index] : nullptr;
  }
  return tag < Clients_.size() ? &Clients_[tag] : nullptr;
}

// Opens a non-blocking connect and places the socket in the ramp set. Failures before the socket
// is registered return false without touching the client.
bool TLoadGenerator::StartConnect(TLoadClient& client) {
  const bool registrar = IsRegistrar(client);
  const std::uint64_t slot = TagOf(client);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "qel_loadgen: socket: %s\n", std::strerror(errno));
    return false;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Set before connect so the small buffer applies to the window the connection advertises.
  if (!client.Reads) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSlowReceiveBuffer, sizeof kSlowReceiveBuffer);
  }
  if (Options_.SourceAddresses > 1) {
    // Defer the port choice to connect, so each source address has its own port range.
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    // Picks loopback source 127.0.0.(1 + slot % SourceAddresses). Example: with 4 addresses, slot
    // 6 uses 127.0.0.3.
    source.sin_addr.s_addr =
        htonl((127U << 24) | (1U + static_cast<std::uint32_t>(slot % Options_.SourceAddresses)));
    if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      std::fprintf(stderr, "qel_loadgen: bind: %s\n", std::strerror(errno));
      close(fd);
      return false;
    }
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  // Spreads clients over the servers by index; registrars use their own index.
  server.sin_port = htons(Options_.Ports[client.Index % Options_.Ports.size()]);
  inet_pton(AF_INET, Options_.Host.c_str(), &server.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 &&
      errno != EINPROGRESS) {
    std::fprintf(stderr, "qel_loadgen: connect: %s\n", std::strerror(errno));
    close(fd);
    return false;
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT;
  event.data.u64 = slot;
  // Both directions are watched: EPOLLOUT signals that the connect finished.
  if (epoll_ctl(RampEpollFd_, EPOLL_CTL_ADD, fd, &event) != 0) {
    close(fd);
    return false;
  }
  client.Fd = fd;
  client.Ramping = true;
  client.State = TLoadClient::TState::Connecting;
  // Matches the EPOLLOUT just registered, so SetWriteInterest knows the current mask.
  client.WantWrite = true;
  client.In.clear();
  client.InStart = 0;
  client.Out = TOutBuffer();
  client.OnlineCount = 0;
  client.PresenceComplete = false;
  // Not reset here, so retries accumulate toward kMaxConnectAttempts.
  ++client.ConnectAttempts;
  if (!registrar)
    ++InFlightNow_;
  return true;
}

// Finishes a pending connect, then reads, writes and refills as the events allow.
void TLoadGenerator::HandleEvent(TLoadClient& client, std::uint32_t events) {
  if (client.State == TLoadClient::TState::Connecting) {
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR holds the result of the asynchronous connect.
    getsockopt(client.Fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0 || (events & (EPOLLERR | EPOLLHUP)) != 0) {
      ++ConnectFailures_;
      const bool registrar = IsRegistrar(client);
      const bool retry = !registrar && client.ConnectAttempts < kMaxConnectAttempts;
      if (!registrar)
        --InFlightNow_;
      Close(client);
      if (registrar)
        return;
      if (retry) {
        // Retries go to the front, and pop_back takes from the back, so they follow every client
        // not yet tried.
        ConnectQueue_.insert(ConnectQueue_.begin(), client.Index);
      } else {
        ++LoginFailures_;
      }
      return;
    }
    // No error and not yet writable means the connect is still in progress.
    if ((events & EPOLLOUT) == 0)
      return;
    OnConnected(client);
  }
  if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0)
    ReadFrom(client);
  if (client.Fd >= 0 && (events & EPOLLOUT) != 0)
    Flush(client);
  // Reading also flushes; whichever emptied Out, a full-speed sender tops it up now, since
  // with nothing left to write it would get no further EPOLLOUT to do it on.
  if (client.FullSlot >= 0 && client.Out.Empty())
    RefillFullSpeed(client);
}

// The state moves to LoggingIn before Flush, so Flush now updates write interest; it leaves the
// interest alone while connecting. A registrar fills its request window instead of logging in.
void TLoadGenerator::OnConnected(TLoadClient& client) {
  client.State = TLoadClient::TState::LoggingIn;
  // The handshake runs inside the first write and the reads after it.
  if (Tls_ && client.Tls == nullptr)
    client.Tls = Tls_->Open(client.Fd);
  if (IsRegistrar(client)) {
    while (client.PendingReplies < kRegisterWindow && NextToRegister_ < RegisterTotal_) {
      Protocol_->AppendRegister(client, Clients_[NextToRegister_++].Code);
      ++client.PendingReplies;
    }
  } else {
    Protocol_->AppendLogin(client);
  }
  Flush(client);
}

void TLoadGenerator::ReadFrom(TLoadClient& client) {
  bool closed = false;
  // Under a flood, one event of a flooder is one small read, so the clients that measure
  // latency are not kept waiting behind megabytes of its messages; the rest is read on the
  // next events (epoll is level-triggered).
  const bool flood = Options_.Workload == TLoadOptions::TWorkload::Flood && !client.Priority;
  const std::size_t readSize = flood ? kFloodReadSize : ReadBuffer_.size();
  const int reads = flood ? 1 : kReadsPerEvent;
  // A TLS read returns one record at a time: only running dry tells that all was read,
  // and what the session decrypted already raises no event.
  for (int i = 0; i < reads || (client.Tls && TLoadTls::HasPending(client.Tls)); ++i) {
    const ssize_t count = client.Tls ? TLoadTls::Read(client.Tls, ReadBuffer_.data(), readSize)
                                     : recv(client.Fd, ReadBuffer_.data(), readSize, 0);
    if (count > 0) {
      client.In.append(ReadBuffer_.data(), static_cast<std::size_t>(count));
      // A short plain read means the socket is empty for now.
      if (static_cast<std::size_t>(count) < readSize && !client.Tls)
        break;
      continue;
    }
    // EAGAIN and EINTR end reading with the connection still open. A zero return (peer closed) or
    // any other error marks it closed.
    if (count < 0 && (errno == EAGAIN || errno == EINTR))
      break;
    closed = true;
    break;
  }
  LastArrival_ = TClock::now();
  // InStart marks how much of In has been consumed so far.
  const bool ok = Protocol_->Consume(client, *this);
  if (client.InStart >= client.In.size()) {
    // Thousands of clients each keeping the capacity of the largest presence list they
    // ever received would cost gigabytes.
    if (client.In.capacity() > kReadBufferSize) {
      std::string().swap(client.In);
    } else {
      client.In.clear();
    }
    client.InStart = 0;
  } else if (client.InStart > kReadBufferSize) {
    client.In.erase(0, client.InStart);
    client.InStart = 0;
  }
  if (client.Fd >= 0 && !client.Out.Empty())
    Flush(client);
  // Only OnLoggedIn sets Closed on a still-open socket, and it has already counted the refusal.
  if (client.State == TLoadClient::TState::Closed) {
    Close(client);  // a refused login
  } else if (!ok || closed) {
    if (!ok)
      std::fprintf(stderr, "qel_loadgen: client %s broke the protocol\n", client.Code.c_str());
    // A drop after login counts as a disconnect. A drop during login counts as a login failure and
    // frees an in-flight slot. A registrar drop counts as neither.
    if (client.State == TLoadClient::TState::LoggedIn) {
      ++Disconnects_;
    } else if (!IsRegistrar(client)) {
      --InFlightNow_;
      ++LoginFailures_;
    }
    Close(client);
  }
}

// Drain returns true once everything is written. While connecting, EPOLLOUT must stay registered
// to see the connect complete, so write interest is left unchanged.
void TLoadGenerator::Flush(TLoadClient& client) {
  const bool pending =
      client.Tls ? !TLoadTls::Drain(client.Tls, client.Out) : !client.Out.Drain(client.Fd);
  if (client.State != TLoadClient::TState::Connecting)
    SetWriteInterest(client, pending);
}

// Skips the epoll_ctl call when the interest is unchanged. It modifies whichever set holds the
// descriptor, as Ramping tells.
void TLoadGenerator::SetWriteInterest(TLoadClient& client, bool want) {
  if (client.WantWrite == want || client.Fd < 0)
    return;
  epoll_event event{};
  event.events = EPOLLIN | (want ? EPOLLOUT : 0U);
  event.data.u64 = TagOf(client);
  epoll_ctl(client.Ramping ? RampEpollFd_ : EpollFd_, EPOLL_CTL_MOD, client.Fd, &event);
  client.WantWrite = want;
}

// A client is a registrar if its address lies inside Registrars_' storage.
bool TLoadGenerator::IsRegistrar(const TLoadClient& client) const {
  return !Registrars_.empty() && &client >= Registrars_.data() &&
         &client < Registrars_.data() + Registrars_.size();
}

// A registrar's tag is its index with the top bit set; a client's tag is its plain index.
std::uint64_t TLoadGenerator::TagOf(const TLoadClient& client) const {
  return IsRegistrar(client) ? kRegistrarTag | client.Index : client.Index;
}

void TLoadGenerator::Close(TLoadClient& client) {
  if (client.Fd < 0)
    return;
  // The TLS session is closed before its descriptor.
  TLoadTls::Close(client.Tls);
  client.Tls = nullptr;
  // Closing removes the descriptor from the epoll set.
  close(client.Fd);
  client.Fd = -1;
  client.State = TLoadClient::TState::Closed;
  client.WantWrite = false;
}

// Each reply frees a slot in the window and immediately queues the next code. This keeps up to
// kRegisterWindow requests outstanding until every code has been sent.
void TLoadGenerator::OnRegistered(TLoadClient& client, bool ok) {
  if (ok) {
    ++Registered_;
  } else {
    ++RegisterFailures_;
  }
  if (client.PendingReplies > 0)
    --client.PendingReplies;
  if (NextToRegister_ < RegisterTotal_) {
    Protocol_->AppendRegister(client, Clients_[NextToRegister_++].Code);
    ++client.PendingReplies;
  }
}

void TLoadGenerator::OnLoggedIn(TLoadClient& client, bool ok) {
  // A reply outside LoggingIn is ignored, so a repeated reply cannot count the login twice.
  if (client.State != TLoadClient::TState::LoggingIn)
    return;
  --InFlightNow_;
  if (!ok) {
    ++LoginFailures_;
    client.State = TLoadClient::TState::Closed;
    return;
  }
  client.State = TLoadClient::TState::LoggedIn;
  if (!client.Reads) {
    // A slow client reads nothing more: the server's bytes for it pile up.
    epoll_ctl(RampEpollFd_, EPOLL_CTL_DEL, client.Fd, nullptr);
  } else if (!client.Priority) {
    // From now on it is one of the many.
    epoll_event event{};
    // Carries over the current write interest, so pending output still gets its EPOLLOUT in the
    // main set.
    event.events = EPOLLIN | (client.WantWrite ? EPOLLOUT : 0U);
    event.data.u64 = TagOf(client);
    epoll_ctl(RampEpollFd_, EPOLL_CTL_DEL, client.Fd, nullptr);
    epoll_ctl(EpollFd_, EPOLL_CTL_ADD, client.Fd, &event);
    client.Ramping = false;
  }
  ++LoggedIn_;
  LastLogin_ = TClock::now();
  if (RequestPresence_)
    Protocol_->AppendPresenceRequest(client);
}

// A reader is complete once its OnlineCount reaches the total client count, slow clients and
// flooders included. The moment the last reader completes is when presence converged.
void TLoadGenerator::OnPresence(TLoadClient& client, std::size_t bytes) {
  PresenceBytes_ += bytes;
  ++PresenceMessages_;
  if (client.Reads && !client.PresenceComplete && client.OnlineCount >= Clients_.size()) {
    client.PresenceComplete = true;
    if (++PresenceComplete_ == Readers_)
      PresenceCompleteAt_ = TClock::now();
  }
}

// Parses "id sendNs". A job arrives once; repeats count as duplicates before routing is checked. A
// wrong addressee or sender code counts as misrouted, yet the delivery is still counted. Latency
// is receive time minus send time, both from NowNs in this process.
void TLoadGenerator::OnChat(TLoadClient& client, std::string_view fromCode,
                            std::string_view content) {
  const std::int64_t now = NowNs();
  unsigned long long id = 0;
  long long sentAt = 0;
  const char* begin = content.data();
  const char* end = begin + content.size();
  auto parsed = std::from_chars(begin, end, id);
  // The id must be followed by a space; anything else counts as misrouted.
  if (parsed.ec != std::errc() || parsed.ptr == end || *parsed.ptr != ' ') {
    ++Run_.Misrouted;
    return;
  }
  parsed = std::from_chars(parsed.ptr + 1, end, sentAt);
  // An id outside this run's range, such as a late message from an earlier run, counts as
  // misrouted.
  if (parsed.ec != std::errc() || id < Run_.IdBase || id - Run_.IdBase >= Run_.Total) {
    ++Run_.Misrouted;
    return;
  }
  const std::uint64_t job = id - Run_.IdBase;
  if (Run_.Arrived[job] != 0) {
    ++Run_.Duplicates;
    return;
  }
  Run_.Arrived[job] = 1;
  ++Run_.Delivered;
  Run_.LastDelivery = TClock::now();
  const bool full = job < Run_.FullJobs;
  const std::vector<std::uint32_t>& group = full ? Run_.Plan.Full : Run_.Plan.Paced;
  // The sender is recomputed from the job the same way QueueChat chose it.
  const std::uint32_t sender = group[(full ? job : job - Run_.FullJobs) % group.size()];
  if (Run_.Addressee[job] != client.Index || fromCode != Clients_[sender].Code)
    ++Run_.Misrouted;
  if (full) {
    ++Run_.FullDelivered;
    Run_.LastFullDelivery = Run_.LastDelivery;
    Run_.FullLatency.Add(now - sentAt);
  } else {
    Run_.PacedLatency.Add(now - sentAt);
  }
}

// Nanoseconds since construction. Senders and receivers share this clock, so their difference is
// latency.
std::int64_t TLoadGenerator::NowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(TClock::now() - Epoch_).count();
}

// Returns 0 when end is not after start, such as a timestamp never set during the phase.
double TLoadGenerator::SecondsSince(TClock::time_point start, TClock::time_point end) const {
  return end <= start ? 0.0 : std::chrono::duration<double>(end - start).count();
}

// Computed from now on each call, so each phase gets the full PhaseTimeoutSeconds.
TLoadGenerator::TClock::time_point TLoadGenerator::PhaseDeadline() const {
  return TClock::now() + std::chrono::duration_cast<TClock::duration>(
                             std::chrono::duration<double>(Options_.PhaseTimeoutSeconds));
}

// Printed with three decimals and flushed at once, so a reader of the pipe sees each result as
// soon as it is measured.
void TLoadGenerator::Report(std::string_view key, double value) const {
  std::printf("RESULT %.*s %.3f\n", static_cast<int>(key.size()), key.data(), value);
  std::fflush(stdout);
}

// Same as Report, for integer values.
void TLoadGenerator::ReportInt(std::string_view key, std::int64_t value) const {
  std::printf("RESULT %.*s %lld\n", static_cast<int>(key.size()), key.data(),
              static_cast<long long>(value));
  std::fflush(stdout);
}
