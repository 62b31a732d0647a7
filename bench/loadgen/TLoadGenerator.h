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
#include "TServerProbe.h"

// Drives one server with thousands of connections from one thread and one epoll set (the
// set of connections still ramping up sits inside it and is served first), and
// prints each figure as a line "RESULT <key> <value>" on stdout (progress goes to stderr).
// Every phase is bounded by the phase time-out, so a run always ends by itself.
// Not thread-safe: everything runs on the thread that calls Run.
class TLoadGenerator : private TLoadEvents {
 public:
  TLoadGenerator(TLoadOptions options, std::unique_ptr<TLoadProtocol> protocol);
  ~TLoadGenerator() override;
  TLoadGenerator(const TLoadGenerator&) = delete;
  TLoadGenerator& operator=(const TLoadGenerator&) = delete;

  // Runs the chosen workload; returns 0 when every client logged in and every message
  // arrived, 1 when the run was incomplete, 2 when it could not run at all.
  int Run();

 private:
  using TClock = std::chrono::steady_clock;

  int RunIdle();
  int RunRelay();
  int RunStorm();

  // Registers every user over a few connections; accounts that exist already count as done.
  bool RegisterUsers();
  // Connects and logs in every client, at most InFlight at a time; with requestPresence each
  // client asks for presence right after its login.
  bool LoginAll(bool requestPresence);
  // Waits until every client's presence holds every user, or the deadline.
  bool WaitForPresence(TClock::time_point deadline);
  // Keeps the loop running until nothing has arrived for quietMs, or the deadline.
  void Drain(int quietMs, TClock::time_point deadline);
  // One relay run: every client sends Messages chats; rate 0 sends as fast as the sockets
  // take them. Returns whether every message arrived once, at its addressee.
  bool RelayRun(std::string_view label, std::uint32_t rate);
  void QueueChat(std::uint64_t job);
  // Full speed: tops up a client's Out with its next messages once the kernel took the last.
  void RefillFullSpeed(TLoadClient& client);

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
  TServerProbe Probe_;
  // Logged-in clients; the ramp set (connecting and logging-in clients, and registrars) sits
  // inside it, so that one wait covers both.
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

  // Registration phase.
  std::uint32_t NextToRegister_ = 0;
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

  // Presence, counted from the first login on.
  std::uint32_t PresenceComplete_ = 0;
  TClock::time_point PresenceCompleteAt_;
  std::uint64_t PresenceBytes_ = 0;
  std::uint64_t PresenceMessages_ = 0;

  // One relay run, reset as a whole. Message k of a run is sent by client k % Clients and
  // carries the id IdBase + k, so that ids stay unique across runs.
  struct TRelayRun {
    bool FullSpeed = false;
    std::uint64_t IdBase = 0;
    std::uint64_t Total = 0;
    std::vector<std::uint32_t> Addressee;
    std::vector<std::uint8_t> Arrived;
    std::uint64_t Delivered = 0;
    std::uint64_t Duplicates = 0;
    // Delivered to the wrong client, stamped with the wrong sender, or not ours at all.
    std::uint64_t Misrouted = 0;
    TClock::time_point LastDelivery;
    TLatencyStats Latency;
  };
  TRelayRun Run_;
};
