#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <unordered_map>

struct TEngineOptions;
class TSuperTcpPeer;

// Closes connections that promised heartbeats and then fell silent. A client that sends
// heartbeats (every 30 s) tells the engine it is alive even when it has nothing else to say;
// once one has come, a connection from which nothing at all arrives for the options'
// HeartbeatIdleLimit is taken for a frozen or vanished client, and closed, so its code is free
// again. A connection that never sent one is never closed for silence.
//
// The connections themselves are looked at once per quarter of the limit (at most once a
// second), and only after the first heartbeat since start: a server whose clients send none
// does no work here.
class THeartbeatWatch {
 public:
  using TConnections = std::unordered_map<int, std::shared_ptr<TSuperTcpPeer>>;
  using TClose = std::function<void(const std::shared_ptr<TSuperTcpPeer>&)>;

  explicit THeartbeatWatch(const TEngineOptions& options) : Options(options) {}

  // Any thread: peer sent a heartbeat. True the first time any connection did, when the loop
  // thread must be woken to start looking.
  bool Arm(TSuperTcpPeer& peer);
  // Loop thread: closes (through close) the watched connections silent for the limit; the
  // milliseconds until it wants to look again, or -1 when nothing is watched.
  int CloseSilent(const TConnections& connections, const TClose& close);

 private:
  const TEngineOptions& Options;
  std::atomic<bool> AnyArmed{false};
  std::chrono::steady_clock::time_point NextLook{};  // Loop thread only.
};
