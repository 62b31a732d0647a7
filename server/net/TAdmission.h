#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "TMutex.h"
#include "ThreadAnnotations.h"

struct TEngineOptions;
class TSuperTcpPeer;

// What a connection that has not logged in yet may do: how many of them one address may hold,
// how long one may take to log in, and how long its transport may take to be established.
// The counts are thread safe (AwaitingLoginLock, innermost); the deadlines are the loop
// thread's.
class TAdmission {
 public:
  using TConnections = std::unordered_map<int, std::shared_ptr<TSuperTcpPeer>>;
  using TClose = std::function<void(const std::shared_ptr<TSuperTcpPeer>&)>;

  explicit TAdmission(const TEngineOptions& options) : Options(options) {}

  // Loop thread, at accept. False (and one line to the failure log) when peer's address holds
  // MaxNotLoggedInPerAddress connections that have not logged in already; otherwise counts it
  // among them, gives it the generation that tells it from every other connection (the half
  // of its TConnectionId that is never reused) and
  // gives it its login deadline and, when handshakeTimeout is not zero, its handshake deadline.
  bool Admit(TSuperTcpPeer& peer, std::chrono::milliseconds handshakeTimeout)
      EXCLUDES(AwaitingLoginLock);
  // Any thread: peer logged in or left; takes it off its address's count, once, whoever comes
  // first.
  void Forget(TSuperTcpPeer& peer) EXCLUDES(AwaitingLoginLock);
  // Loop thread: closes (through close) the connections of connections past a deadline; the
  // time until the next deadline in milliseconds, or -1 when there is none.
  int CloseLaggards(const TConnections& connections, const TClose& close);
  // Loop thread, when it ends: the deadlines of connections that are all gone.
  void ClearDeadlines();

 private:
  // When a connection is due to have logged in (or finished its handshake), soonest first. A
  // connection is named by its descriptor and its generation, so an entry holds no memory of
  // a connection that has gone.
  struct TDeadline {
    std::chrono::steady_clock::time_point At;
    int Socket;
    std::uint64_t Generation;
    bool operator>(const TDeadline& other) const { return At > other.At; }
  };
  using TDeadlines = std::priority_queue<TDeadline, std::vector<TDeadline>, std::greater<>>;

  int CloseLoginLaggards(const TConnections& connections, const TClose& close);
  int CloseHandshakeLaggards(const TConnections& connections, const TClose& close);
  static int UntilNext(const TDeadlines& deadlines, std::chrono::steady_clock::time_point now);

  const TEngineOptions& Options;
  TMutex AwaitingLoginLock;
  std::unordered_map<std::string, std::uint32_t> AwaitingLoginByAddress
      GUARDED_BY(AwaitingLoginLock);
  std::uint64_t LastGeneration = 0;  // Loop thread only.
  TDeadlines LoginDeadlines;         // Loop thread only.
  TDeadlines HandshakeDeadlines;     // Loop thread only.
};
