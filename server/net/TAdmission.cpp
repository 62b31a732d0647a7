/*
 * Limits connections per remote address before and after login and enforces login and handshake
 * deadlines. Admit counts a peer as awaiting login, or queues it on its address when the
 * not-logged-in cap is reached. LoggedIn and Forget release that count through StopAwaiting, which
 * records the address in TurnsDue; Wake then prompts the owner, and TakeTurns admits queued peers
 * in order. Counters, queues and TurnsDue are shared under AwaitingLoginLock. Two deadline heaps,
 * keyed by socket and generation, are swept by CloseLaggards, which returns how long the loop may
 * wait.
 */
#include "TAdmission.h"

#include <algorithm>

#include "TEngineOptions.h"
#include "TFailureLog.h"
#include "TMutexLock.h"
#include "TSuperTcpPeer.h"

// When the logged-in cap is set, it bounds the queue; otherwise Capacity does, and a negative
// Capacity counts as 0. With both at 0, every newcomer that would have to wait is refused.
std::size_t TAdmission::MaxWaitingPerAddress() const {
  if (Options.MaxLoggedInPerAddress != 0)
    return Options.MaxLoggedInPerAddress;
  return static_cast<std::size_t>(std::max(Options.Capacity, 0));
}

TAdmission::TAdmit TAdmission::Admit(const std::shared_ptr<TSuperTcpPeer>& peer,
                                     std::chrono::milliseconds handshakeTimeout) {
  // A new generation makes deadline entries left by an earlier peer on the same socket number stop
  // matching.
  peer->Generation = ++LastGeneration;
  {
    TMutexLock lock(AwaitingLoginLock);
    // operator[] creates the entry on first sight; the refusal below drops it again if nothing
    // else uses it.
    TAddress& address = Addresses[peer->RemoteIp];
    const std::uint32_t cap = Options.MaxNotLoggedInPerAddress;
    // Example: with cap 2, AwaitingLogin 2 and an empty queue, the peer queues; with cap 0, every
    // peer is admitted at once.
    if (cap != 0 && (address.AwaitingLogin >= cap || !address.Waiting.empty())) {
      if (address.Waiting.size() >= MaxWaitingPerAddress()) {
        Episodes.Report(
            "connection refused: too many connections waiting from one address", peer->RemoteIp,
            peer->RemoteIp + ": " + std::to_string(address.AwaitingLogin) + " not logged in, " +
                std::to_string(address.Waiting.size()) + " waiting their turn");
        DropIfUnused(peer->RemoteIp);
        return TAdmit::Refused;
      }
      // First come, first in: a newcomer never overtakes a connection waiting already.
      address.Waiting.push_back({peer, handshakeTimeout});
      Waiting.fetch_add(1, std::memory_order_relaxed);
      return TAdmit::Waits;
    }
    ++address.AwaitingLogin;
    peer->AwaitingLogin.store(true);
  }
  // Only admitted peers get deadlines, so time spent in the queue does not count against the login
  // timeout.
  GiveDeadlines(*peer, handshakeTimeout);
  return TAdmit::Admitted;
}

void TAdmission::GiveDeadlines(const TSuperTcpPeer& peer,
                               std::chrono::milliseconds handshakeTimeout) {
  const auto now = std::chrono::steady_clock::now();
  if (Options.LoginTimeout.count() > 0)
    LoginDeadlines.push({now + Options.LoginTimeout, peer.Socket, peer.Generation});
  if (handshakeTimeout.count() > 0)
    HandshakeDeadlines.push({now + handshakeTimeout, peer.Socket, peer.Generation});
}

void TAdmission::TakeTurns(std::vector<std::shared_ptr<TSuperTcpPeer>>& out) {
  std::vector<TWaiting> turns;
  {
    TMutexLock lock(AwaitingLoginLock);
    for (const std::string& ip : TurnsDue) {
      const auto it = Addresses.find(ip);
      if (it == Addresses.end())
        continue;
      TAddress& address = it->second;
      // Fills the freed slots oldest first: with cap 3, AwaitingLogin 1 and four waiting, two are
      // admitted and two stay.
      while (!address.Waiting.empty() && address.AwaitingLogin < Options.MaxNotLoggedInPerAddress) {
        turns.push_back(std::move(address.Waiting.front()));
        address.Waiting.pop_front();
        Waiting.fetch_sub(1, std::memory_order_relaxed);
        ++address.AwaitingLogin;
        turns.back().Peer->AwaitingLogin.store(true);
      }
    }
    TurnsDue.clear();
  }
  for (TWaiting& turn : turns) {
    GiveDeadlines(*turn.Peer, turn.HandshakeTimeout);
    out.push_back(std::move(turn.Peer));
  }
}

bool TAdmission::StopAwaiting(TSuperTcpPeer& peer) {
  // The exchange makes the decrement happen once per peer, even when both LoggedIn and Forget
  // reach here; callers hold AwaitingLoginLock.
  if (!peer.AwaitingLogin.exchange(false))
    return false;
  const auto it = Addresses.find(peer.RemoteIp);
  if (it == Addresses.end())
    return false;
  --it->second.AwaitingLogin;
  if (it->second.Waiting.empty())
    return false;
  // True only when someone waits here; a repeated address in TurnsDue is harmless because
  // TakeTurns stops when no slot is free.
  TurnsDue.push_back(peer.RemoteIp);
  return true;
}

void TAdmission::DropIfUnused(const std::string& ip) {
  const auto it = Addresses.find(ip);
  if (it != Addresses.end() && it->second.AwaitingLogin == 0 && it->second.LoggedIn == 0 &&
      it->second.Waiting.empty()) {
    Addresses.erase(it);
  }
}

bool TAdmission::LoggedIn(TSuperTcpPeer& peer) {
  bool turnDue;
  {
    TMutexLock lock(AwaitingLoginLock);
    // Gone already, or counted: nothing to count.
    if (peer.Forgotten || peer.CountedLoggedIn)
      return true;
    TAddress& address = Addresses[peer.RemoteIp];
    const std::uint32_t cap = Options.MaxLoggedInPerAddress;
    // A refused login leaves the peer counted as awaiting login, so it keeps its slot and its
    // login deadline.
    if (cap != 0 && address.LoggedIn >= cap) {
      Episodes.Report("login refused: too many connections logged in from one address",
                      peer.RemoteIp,
                      peer.RemoteIp + ": " + std::to_string(address.LoggedIn) + " already");
      return false;
    }
    ++address.LoggedIn;
    peer.CountedLoggedIn = true;
    turnDue = StopAwaiting(peer);
  }
  if (turnDue && Wake)
    Wake();
  return true;
}

void TAdmission::Forget(TSuperTcpPeer& peer) {
  bool turnDue;
  {
    TMutexLock lock(AwaitingLoginLock);
    // Repeated calls stop here, so each count is released only once.
    if (peer.Forgotten)
      return;
    peer.Forgotten = true;
    turnDue = StopAwaiting(peer);
    if (peer.CountedLoggedIn) {
      peer.CountedLoggedIn = false;
      if (const auto it = Addresses.find(peer.RemoteIp); it != Addresses.end())
        --it->second.LoggedIn;
    }
    DropIfUnused(peer.RemoteIp);
  }
  if (turnDue && Wake)
    Wake();
}

int TAdmission::CloseLaggards(const TConnections& connections, const TClose& close) {
  const int untilLogin = CloseLoginLaggards(connections, close);
  const int untilHandshake = CloseHandshakeLaggards(connections, close);
  // -1 means an empty heap, so the result is -1 only when both heaps are empty. Example: -1 and
  // 250 give 250; 100 and 300 give 100.
  if (untilLogin < 0 || untilHandshake < 0)
    return std::max(untilLogin, untilHandshake);
  return std::min(untilLogin, untilHandshake);
}

template <typename TSettled>
void TAdmission::Sift(TDeadlines& deadlines, const TConnections& connections, TSettled settled) {
  constexpr std::size_t kSiftFloor = 1024;
  // Sifting runs only once the heap has grown past twice what the last sift left, plus 1024.
  // Example: if the last sift left 300 entries, the next one waits for 1624.
  if (deadlines.size() < 2 * deadlines.Sifted + kSiftFloor)
    return;
  std::vector<TDeadline>& entries = deadlines.Entries();
  // Drops entries whose socket is gone, now carries a later generation, or is already settled.
  // Then it rebuilds the heap with std::greater, keeping the earliest deadline on top for the pops
  // below.
  std::erase_if(entries, [&](const TDeadline& entry) {
    const auto found = connections.find(entry.Socket);
    return found == connections.end() || found->second->Generation != entry.Generation ||
           settled(*found->second);
  });
  std::make_heap(entries.begin(), entries.end(), std::greater<>{});
  entries.shrink_to_fit();
  deadlines.Sifted = entries.size();
}

void TAdmission::ClearDeadlines() {
  LoginDeadlines = {};
  HandshakeDeadlines = {};
  std::vector<TWaiting> dropped;
  {
    TMutexLock lock(AwaitingLoginLock);
    for (auto& [ip, address] : Addresses) {
      for (TWaiting& waiting : address.Waiting)
        dropped.push_back(std::move(waiting));
      address.Waiting.clear();
    }
    TurnsDue.clear();
    Waiting.store(0, std::memory_order_relaxed);
  }
  // Released here, outside the lock: each closes its socket as it goes.
  dropped.clear();
}

int TAdmission::CloseLoginLaggards(const TConnections& connections, const TClose& close) {
  // A connection whose request is being handled (a login waiting for the database, say) is
  // looked at again this much later instead of being closed under it.
  const auto recheck =
      std::min<std::chrono::milliseconds>(Options.LoginTimeout, std::chrono::seconds(1));
  Sift(LoginDeadlines, connections,
       [](const TSuperTcpPeer& peer) { return !peer.AwaitingLogin.load(); });
  const auto now = std::chrono::steady_clock::now();
  while (!LoginDeadlines.empty() && LoginDeadlines.top().At <= now) {
    const TDeadline due = LoginDeadlines.top();
    LoginDeadlines.pop();
    const auto found = connections.find(due.Socket);
    if (found == connections.end())
      continue;
    const std::shared_ptr<TSuperTcpPeer> peer = found->second;
    // A reused socket, or a peer no longer awaiting login, makes the entry stale; it is dropped
    // without closing anything.
    if (peer->Generation != due.Generation || !peer->AwaitingLogin.load())
      continue;
    if (peer->PendingInput().Frames != 0) {
      LoginDeadlines.push({now + recheck, due.Socket, due.Generation});
      continue;
    }
    close(peer);
  }
  return UntilNext(LoginDeadlines, now);
}

int TAdmission::CloseHandshakeLaggards(const TConnections& connections, const TClose& close) {
  Sift(HandshakeDeadlines, connections,
       [](const TSuperTcpPeer& peer) { return peer.Established(); });
  const auto now = std::chrono::steady_clock::now();
  while (!HandshakeDeadlines.empty() && HandshakeDeadlines.top().At <= now) {
    const TDeadline due = HandshakeDeadlines.top();
    HandshakeDeadlines.pop();
    const auto found = connections.find(due.Socket);
    // A peer that has finished its handshake loses its entry here without a report.
    if (found == connections.end() || found->second->Generation != due.Generation ||
        found->second->Established())
      continue;
    const std::shared_ptr<TSuperTcpPeer> peer = found->second;
    // A web connection's handshake is its WebSocket upgrade (and the TLS one before it).
    const char* what = peer->TransportKind() == TServerMetrics::TTransport::Ws
                           ? "web connection not upgraded to WebSocket in time"
                           : "TLS handshake not finished in time";
    TFailureLog::Process().Report(TFailureLog::TLevel::Notice, what,
                                  peer->RemoteIp + ":" + std::to_string(peer->RemotePort));
    close(peer);
  }
  return UntilNext(HandshakeDeadlines, now);
}

int TAdmission::UntilNext(const TDeadlines& deadlines, std::chrono::steady_clock::time_point now) {
  if (deadlines.empty())
    return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines.top().At - now).count();
  // The clamp at 1,000,000 ms keeps the value inside int; a deadline already past gives 0.
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 1000 * 1000));
}
