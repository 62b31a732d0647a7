/*
 * Arm marks a connection as one that sends heartbeats and reports only the first arming of any
 * connection. CloseSilent, on the loop thread, does nothing until then; afterwards it walks the
 * connections at most once per interval. On each walk it collects the armed connections heard from
 * longer ago than the limit whose reading is neither paused nor waiting on handlers, and closes
 * them once the walk is done. It returns the wait until its next look, so the loop can bound its
 * sleep.
 */
#include "THeartbeatWatch.h"

#include <algorithm>
#include <string>
#include <vector>

#include "TEngineOptions.h"
#include "TFailureLog.h"
#include "TSuperTcpPeer.h"

bool THeartbeatWatch::Arm(TSuperTcpPeer& peer) {
  if (Options.HeartbeatIdleLimit.count() <= 0)
    return false;
  peer.SendsHeartbeats.store(true);
  return !AnyArmed.exchange(true);
}

int THeartbeatWatch::CloseSilent(const TConnections& connections, const TClose& close) {
  // Nothing armed yet: -1, so the loop need not wake for this.
  if (!AnyArmed.load())
    return -1;
  const auto limit = Options.HeartbeatIdleLimit;
  // Integer quarter of the limit, kept between 1 ms and 1 s: a 60000 ms limit gives 15000, clamped
  // to 1000; a 2 ms limit gives 0, raised to 1.
  const auto interval = std::clamp<std::chrono::milliseconds>(
      limit / 4, std::chrono::milliseconds(1), std::chrono::seconds(1));
  const auto now = std::chrono::steady_clock::now();
  // NextLook starts at the clock's epoch, so the first call after arming looks at once.
  if (now >= NextLook) {
    NextLook = now + interval;
    std::vector<std::shared_ptr<TSuperTcpPeer>> silent;
    for (const auto& [socket, peer] : connections) {
      // A connection whose frames wait for their handlers is not being read: its silence is
      // ours, not the client's.
      if (peer->SendsHeartbeats.load() && now - peer->Loop.LastHeard > limit &&
          !peer->Loop.ReadPaused && peer->PendingInput().Frames == 0) {
        silent.push_back(peer);
      }
    }
    // Closed after the walk: closing takes the connection out of the map walked.
    for (const auto& peer : silent) {
      const std::string code = peer->CurrentLoginCode();
      TFailureLog::Process().Report(TFailureLog::TLevel::Notice,
                                    "connection closed: silent after heartbeats",
                                    peer->RemoteIp + ":" + std::to_string(peer->RemotePort) +
                                        (code.empty() ? "" : " (" + code + ")") + ", nothing for " +
                                        std::to_string(limit.count()) + " ms");
      close(peer);
    }
  }
  // Rounded up, so 0.3 ms left gives 1 rather than 0 and the loop does not spin; just after a look
  // this is the whole interval.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(NextLook - now).count());
}
