#include "TAdmission.h"

#include <algorithm>

#include "TEngineOptions.h"
#include "TFailureLog.h"
#include "TMutexLock.h"
#include "TSuperTcpPeer.h"

bool TAdmission::Admit(TSuperTcpPeer& peer, std::chrono::milliseconds handshakeTimeout) {
  {
    TMutexLock lock(AwaitingLoginLock);
    std::uint32_t& count = AwaitingLoginByAddress[peer.RemoteIp];
    if (Options.MaxNotLoggedInPerAddress != 0 && count >= Options.MaxNotLoggedInPerAddress) {
      TFailureLog::Process().Report(
          "connection refused: too many connections not logged in from one address",
          peer.RemoteIp + ": " + std::to_string(count) + " already");
      return false;
    }
    ++count;
    peer.AwaitingLogin.store(true);
  }
  peer.Generation = ++LastGeneration;
  const auto now = std::chrono::steady_clock::now();
  if (Options.LoginTimeout.count() > 0)
    LoginDeadlines.push({now + Options.LoginTimeout, peer.Socket, peer.Generation});
  if (handshakeTimeout.count() > 0)
    HandshakeDeadlines.push({now + handshakeTimeout, peer.Socket, peer.Generation});
  return true;
}

void TAdmission::Forget(TSuperTcpPeer& peer) {
  if (!peer.AwaitingLogin.exchange(false))
    return;
  TMutexLock lock(AwaitingLoginLock);
  const auto it = AwaitingLoginByAddress.find(peer.RemoteIp);
  if (it != AwaitingLoginByAddress.end() && --it->second == 0)
    AwaitingLoginByAddress.erase(it);
}

int TAdmission::CloseLaggards(const TConnections& connections, const TClose& close) {
  const int untilLogin = CloseLoginLaggards(connections, close);
  const int untilHandshake = CloseHandshakeLaggards(connections, close);
  if (untilLogin < 0 || untilHandshake < 0)
    return std::max(untilLogin, untilHandshake);
  return std::min(untilLogin, untilHandshake);
}

void TAdmission::ClearDeadlines() {
  LoginDeadlines = {};
  HandshakeDeadlines = {};
}

int TAdmission::CloseLoginLaggards(const TConnections& connections, const TClose& close) {
  // A connection whose request is being handled (a login waiting for the database, say) is
  // looked at again this much later instead of being closed under it.
  const auto recheck =
      std::min<std::chrono::milliseconds>(Options.LoginTimeout, std::chrono::seconds(1));
  const auto now = std::chrono::steady_clock::now();
  while (!LoginDeadlines.empty() && LoginDeadlines.top().At <= now) {
    const TDeadline due = LoginDeadlines.top();
    LoginDeadlines.pop();
    const auto found = connections.find(due.Socket);
    if (found == connections.end())
      continue;
    const std::shared_ptr<TSuperTcpPeer> peer = found->second;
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
  const auto now = std::chrono::steady_clock::now();
  while (!HandshakeDeadlines.empty() && HandshakeDeadlines.top().At <= now) {
    const TDeadline due = HandshakeDeadlines.top();
    HandshakeDeadlines.pop();
    const auto found = connections.find(due.Socket);
    if (found == connections.end() || found->second->Generation != due.Generation ||
        found->second->Established())
      continue;
    const std::shared_ptr<TSuperTcpPeer> peer = found->second;
    TFailureLog::Process().Report("TLS handshake not finished in time",
                                  peer->RemoteIp + ":" + std::to_string(peer->RemotePort));
    close(peer);
  }
  return UntilNext(HandshakeDeadlines, now);
}

int TAdmission::UntilNext(const TDeadlines& deadlines, std::chrono::steady_clock::time_point now) {
  if (deadlines.empty())
    return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines.top().At - now).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 1000 * 1000));
}
