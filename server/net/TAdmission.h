#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "TEpisodeLog.h"
#include "TMutex.h"
#include "ThreadAnnotations.h"

struct TEngineOptions;
class TSuperTcpPeer;

// What one address may hold, and what a connection that has not logged in yet may do: how many
// such connections one address may hold at once (the ones past that wait their turn, accepted
// and not read), how many logged-in ones, how long one may take to log in, and how long its
// transport may take to be established. The counts and the waiting connections are thread safe
// (AwaitingLoginLock, innermost); the deadlines are the loop thread's.
class TAdmission {
 public:
  using TConnections = std::unordered_map<int, std::shared_ptr<TSuperTcpPeer>>;
  using TClose = std::function<void(const std::shared_ptr<TSuperTcpPeer>&)>;
  // A connection that waited gets its turn; called with no lock held, from any thread.
  using TWake = std::function<void()>;

  enum class TAdmit {
    Admitted,  // counted among its address's connections not logged in; may be read
    Waits,     // kept here, unread, until TakeTurns hands it back
    Refused,   // over every limit: to be closed
  };

  TAdmission(const TEngineOptions& options, TWake wake) : Options(options), Wake(std::move(wake)) {}

  // Loop thread, at accept. Gives the connection the generation that tells it from every other
  // connection (the half of its TConnectionId that is never reused), then: Admitted, with its
  // login deadline and, when handshakeTimeout is not zero, its handshake deadline; Waits when
  // its address holds MaxNotLoggedInPerAddress connections not logged in already (deadlines
  // are given at its turn); Refused (one failure log line per address and episode) when the
  // address has as many waiting as may wait.
  TAdmit Admit(const std::shared_ptr<TSuperTcpPeer>& peer,
               std::chrono::milliseconds handshakeTimeout) EXCLUDES(AwaitingLoginLock);
  // Loop thread: the waiting connections whose turn has come, admitted now (counted, with their
  // deadlines), appended to out in the order they came.
  void TakeTurns(std::vector<std::shared_ptr<TSuperTcpPeer>>& out) EXCLUDES(AwaitingLoginLock);
  // Any thread: connections waiting for their turn, all addresses together.
  std::size_t WaitingCount() const { return Waiting.load(std::memory_order_relaxed); }

  // Any thread, once a login has been accepted: takes peer off its address's count of
  // connections not logged in and counts it among the logged-in ones. False (and one failure
  // log line per address and episode) when the address holds MaxLoggedInPerAddress logged-in
  // connections already: the login must not be entered, and the connection is to be closed.
  bool LoggedIn(TSuperTcpPeer& peer) EXCLUDES(AwaitingLoginLock);
  // Any thread: peer left (or is being shut down); takes it off every count, once, whoever
  // comes first. Wakes the loop (TWake) when a connection waiting from its address may now go.
  void Forget(TSuperTcpPeer& peer) EXCLUDES(AwaitingLoginLock);
  // Loop thread: closes (through close) the connections of connections past a deadline; the
  // time until the next deadline in milliseconds, or -1 when there is none.
  int CloseLaggards(const TConnections& connections, const TClose& close);
  // Loop thread, when it ends: the deadlines of connections that are all gone, and the
  // connections still waiting (closed as they are released).
  void ClearDeadlines() EXCLUDES(AwaitingLoginLock);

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
  // A heap whose entries can be sifted: a connection that logged in leaves its entry behind,
  // and at 10,000 logins a minute those would hold as much memory as the connections.
  struct TDeadlines : std::priority_queue<TDeadline, std::vector<TDeadline>, std::greater<>> {
    std::vector<TDeadline>& Entries() { return c; }
    // Size after the last sifting: the next comes once the heap has grown well past it.
    std::size_t Sifted = 0;
  };

  struct TWaiting {
    std::shared_ptr<TSuperTcpPeer> Peer;
    std::chrono::milliseconds HandshakeTimeout;
  };
  // One address's counts; an entry goes when all three are zero.
  struct TAddress {
    std::uint32_t AwaitingLogin = 0;
    std::uint32_t LoggedIn = 0;
    std::deque<TWaiting> Waiting;
  };

  // The most connections of one address that may wait their turn.
  std::size_t MaxWaitingPerAddress() const;
  void GiveDeadlines(const TSuperTcpPeer& peer, std::chrono::milliseconds handshakeTimeout);
  // REQUIRES: AwaitingLoginLock. Takes peer off its address's connections not logged in; true
  // when a connection waiting from there may go now.
  bool StopAwaiting(TSuperTcpPeer& peer) REQUIRES(AwaitingLoginLock);
  void DropIfUnused(const std::string& ip) REQUIRES(AwaitingLoginLock);
  int CloseLoginLaggards(const TConnections& connections, const TClose& close);
  int CloseHandshakeLaggards(const TConnections& connections, const TClose& close);
  static int UntilNext(const TDeadlines& deadlines, std::chrono::steady_clock::time_point now);
  // Drops the entries whose connection is gone or settled (settled(peer)), once they may
  // outnumber the live ones, and gives their room back.
  template <typename TSettled>
  static void Sift(TDeadlines& deadlines, const TConnections& connections, TSettled settled);

  const TEngineOptions& Options;
  const TWake Wake;
  TEpisodeLog Episodes;
  TMutex AwaitingLoginLock;
  std::unordered_map<std::string, TAddress> Addresses GUARDED_BY(AwaitingLoginLock);
  // Addresses with connections waiting whose turn may have come.
  std::vector<std::string> TurnsDue GUARDED_BY(AwaitingLoginLock);
  std::atomic<std::size_t> Waiting{0};
  std::uint64_t LastGeneration = 0;  // Loop thread only.
  TDeadlines LoginDeadlines;         // Loop thread only.
  TDeadlines HandshakeDeadlines;     // Loop thread only.
};
