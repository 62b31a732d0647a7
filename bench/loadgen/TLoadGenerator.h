#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "TLatencyStats.h"
#include "TLoadClient.h"
#include "TLoadEvents.h"
#include "TLoadOptions.h"
#include "TLoadProtocol.h"
#include "TLoadTls.h"
#include "TServerProbe.h"

// Drives one server with thousands of connections from one thread and one epoll set (the
// set of connections served first, those still ramping up and the ones that measure latency
// under a flood, sits inside it), and prints each figure as a line "RESULT <key> <value>" on
// stdout (progress goes to stderr). Every phase is bounded by the phase time-out, so a run
// always ends by itself. Not thread-safe: everything runs on the thread that calls Run.
class TLoadGenerator : private TLoadEvents {
 public:
  TLoadGenerator(TLoadOptions options, std::unique_ptr<TLoadProtocol> protocol);
  ~TLoadGenerator() override;
  TLoadGenerator(const TLoadGenerator&) = delete;
  TLoadGenerator& operator=(const TLoadGenerator&) = delete;

  // Runs the chosen workload; returns 0 when every client logged in and every message
  // between reading clients arrived, 1 when the run was incomplete, 2 when it could not run
  // at all.
  int Run();

 private:
  using TClock = std::chrono::steady_clock;

  // Who sends what in one relay run. Each sender of a group sends its messages to random
  // other members of the same group.
  struct TRunPlan {
    // Send Each messages as fast as the server takes them (each client keeps its socket full).
    std::vector<std::uint32_t> Full;
    std::uint32_t FullEach = 0;
    // Send Each messages, paced at Rate messages per second over all of them.
    std::vector<std::uint32_t> Paced;
    std::uint32_t PacedEach = 0;
    std::uint32_t Rate = 0;
    // Meanwhile, send chats to the slow clients that are still open.
    bool Feed = false;
  };

  int RunIdle();
  // Logs every client in and lets presence settle; false when the logins failed.
  bool LoginAndSettle();
  // Every client sends Messages chats, paced at Rate over all of them.
  TRunPlan PacedPlan() const;
  int RunRelay();
  int RunStorm();
  int RunSlow();
  int RunFlood();

  // Registers every user over a few connections; accounts that exist already count as done.
  bool RegisterUsers();
  // Connects and logs in every client, at most InFlight at a time; with requestPresence each
  // client asks for presence right after its login.
  bool LoginAll(bool requestPresence);
  // Waits until every reading client's presence holds every user, or the deadline.
  bool WaitForPresence(TClock::time_point deadline);
  // Keeps the loop running until nothing has arrived for quietMs, or the deadline.
  void Drain(int quietMs, TClock::time_point deadline);
  // One relay run. Returns whether every message arrived once, at its addressee.
  bool RelayRun(std::string_view label, const TRunPlan& plan);
  void QueueChat(std::uint64_t job);
  // Full speed: tops up a client's Out with its next messages once the kernel took the last.
  void RefillFullSpeed(TLoadClient& client);
  // Sends the chats to slow clients that are due by now.
  void Feed();
  // Notes slow clients the server has closed (without reading from them).
  void CheckSlowClosed();
  std::uint32_t SlowOpen() const;
  std::vector<std::uint32_t> ClientRange(std::uint32_t first, std::uint32_t count) const;
  void ReportMemory(std::string_view prefix, std::int64_t rssBeforeKb) const;

  void PollOnce(int timeoutMs);
  void DrainRamp();
  void HandleEvent(TLoadClient& client, std::uint32_t events);
  bool StartConnect(TLoadClient& client);
  void OnConnected(TLoadClient& client);
  void ReadFrom(TLoadClient& client);
  void Flush(TLoadClient& client);
  void SetWriteInterest(TLoadClient& client, bool want);
  void Close(TLoadClient& client);
  // epoll data of a connection: the client's index, with kRegistrarTag for registrars.
  TLoadClient* ClientFor(std::uint64_t tag);
  bool IsRegistrar(const TLoadClient& client) const;
  std::uint64_t TagOf(const TLoadClient& client) const;

  void OnRegistered(TLoadClient& client, bool ok) override;
  void OnLoggedIn(TLoadClient& client, bool ok) override;
  void OnPresence(TLoadClient& client, std::size_t bytes) override;
  void OnChat(TLoadClient& client, std::string_view fromCode, std::string_view content) override;

  std::int64_t NowNs() const;
  double SecondsSince(TClock::time_point start, TClock::time_point end) const;
  TClock::time_point PhaseDeadline() const;
  void Report(std::string_view key, double value) const;
  void ReportInt(std::string_view key, std::int64_t value) const;

  TLoadOptions Options_;
  std::unique_ptr<TLoadProtocol> Protocol_;
  std::unique_ptr<TLoadTls> Tls_;  // with --tls
  TServerProbe Probe_;
  // Logged-in clients; the priority set (connecting and logging-in clients, registrars, and
  // the clients that measure latency under a flood) sits inside it, so that one wait covers
  // both.
  int EpollFd_ = -1;
  int RampEpollFd_ = -1;
  TClock::time_point Epoch_;
  std::mt19937_64 Random_;
  std::vector<char> ReadBuffer_;

  std::vector<TLoadClient> Clients_;
  std::vector<TLoadClient> Registrars_;
  // Clients not yet started, or to be retried after a failed connect.
  std::vector<std::uint32_t> ConnectQueue_;
  TClock::time_point LastArrival_;
  // Clients that read (all but the slow ones), and how many codes a complete list holds.
  std::uint32_t Readers_ = 0;

  // Registration phase.
  std::uint32_t NextToRegister_ = 0;
  std::uint32_t RegisterTotal_ = 0;  // users RegisterUsers registers: the first ones
  std::uint32_t Registered_ = 0;
  std::uint32_t RegisterFailures_ = 0;

  // Login phase.
  bool RequestPresence_ = false;
  std::uint32_t InFlightNow_ = 0;
  std::uint32_t LoggedIn_ = 0;
  std::uint32_t LoginFailures_ = 0;
  std::uint32_t ConnectFailures_ = 0;
  std::uint32_t Disconnects_ = 0;
  TClock::time_point LastLogin_;

  // Presence, counted from the first login on, for reading clients.
  std::uint32_t PresenceComplete_ = 0;
  TClock::time_point PresenceCompleteAt_;
  std::uint64_t PresenceBytes_ = 0;
  std::uint64_t PresenceMessages_ = 0;

  // Slow clients fed so far, those the server closed, and when the last of them went.
  std::uint64_t FeedSent_ = 0;
  std::uint64_t FeedBytes_ = 0;
  TClock::time_point FeedStart_;
  std::uint32_t FeedNext_ = 0;
  std::uint32_t SlowClosed_ = 0;
  TClock::time_point LastSlowClosed_;
  // The longest time from a slow client's last byte taken to its close.
  double SlowCloseAfter_ = 0;

  // One relay run, reset as a whole. Its first FullJobs messages are the full-speed ones,
  // message k sent by Full[k % Full.size()]; the paced ones follow, in the order they are due.
  // Message k carries the id IdBase + k, so that ids stay unique across runs.
  struct TRelayRun {
    TRunPlan Plan;
    std::uint64_t IdBase = 0;
    std::uint64_t Total = 0;
    std::uint64_t FullJobs = 0;
    std::vector<std::uint32_t> Addressee;
    std::vector<std::uint8_t> Arrived;
    std::uint64_t Delivered = 0;
    std::uint64_t Duplicates = 0;
    // Delivered to the wrong client, stamped with the wrong sender, or not ours at all.
    std::uint64_t Misrouted = 0;
    TClock::time_point LastDelivery;
    TClock::time_point LastFullDelivery;
    std::uint64_t FullDelivered = 0;
    TLatencyStats FullLatency;
    TLatencyStats PacedLatency;
  };
  TRelayRun Run_;
};
