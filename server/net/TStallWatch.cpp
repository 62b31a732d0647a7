#include "TStallWatch.h"

#include <netinet/in.h>
// The kernel's tcp_info: the C library's lacks the acknowledged byte count.
#include <linux/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include "TMutexLock.h"
#include "TSuperTcpPeer.h"

void TStallWatch::Watch(const std::shared_ptr<TSuperTcpPeer>& peer) {
  if (Timeout.count() <= 0 || peer->StallWatched.exchange(true))
    return;
  TMutexLock lock(StallLock);
  try {
    Arrived.push_back(peer);
    if (Arrived.size() == 1 && Wake)
      Wake();
  } catch (...) {
    // Out of memory: not watched, so only MaxOutputBytes ends it if it never reads.
    peer->StallWatched.store(false);
  }
}

TStallWatch::TProgress TStallWatch::Progress(int socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
    return {};
  TProgress progress{info.tcpi_bytes_acked};
  if (info.tcpi_unacked == 0 && info.tcpi_notsent_bytes != 0)
    progress.ClosedFor = std::chrono::milliseconds(info.tcpi_last_data_sent);
  return progress;
}

int TStallWatch::CloseStalled(const TClose& close) {
  if (Timeout.count() <= 0)
    return -1;
  const auto now = std::chrono::steady_clock::now();
  {
    TMutexLock lock(StallLock);
    for (auto& peer : Arrived) {
      const std::uint64_t acknowledged = AcknowledgedBytes(peer->Socket);
      Watched.push_back({std::move(peer), acknowledged, now});
    }
    Arrived.clear();
  }
  if (Watched.empty())
    return -1;
  // A few looks per time-out: a client is closed at most an eighth of it (250 ms) late.
  const auto interval = std::clamp<std::chrono::milliseconds>(
      Timeout / 8, std::chrono::milliseconds(20), std::chrono::milliseconds(250));
  if (now < NextLook)
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(NextLook - now).count());
  NextLook = now + interval;

  std::vector<std::shared_ptr<TSuperTcpPeer>> stalled;
  std::erase_if(Watched, [&](TWatched& watched) {
    TSuperTcpPeer& peer = *watched.Peer;
    if (peer.Loop.Gone)
      return true;
    if (!peer.WaitingForRoom.load()) {
      // Its output left. A write that found the socket full since then and saw it still listed
      // did not list it again: then it stays.
      peer.StallWatched.store(false);
      if (!peer.WaitingForRoom.load() || peer.StallWatched.exchange(true))
        return true;
      watched.Acknowledged = AcknowledgedBytes(peer.Socket);
      watched.Since = now;
      watched.FromLastByte = false;
      return false;
    }
    const std::uint64_t acknowledged = AcknowledgedBytes(peer.Socket);
    if (acknowledged != watched.Acknowledged) {
      watched.Acknowledged = acknowledged;
      watched.Since = now;
      watched.FromLastByte = false;
      return false;
    }
    // The socket is found full only once the kernel's send buffer is: with a large one (a
    // loopback connection's grows to megabytes) that is seconds after the client took its
    // last byte. Once a connection holds much unsent it is timed from that byte, so a client
    // that reads nothing while it is fed is closed within the time-out of its last read; one
    // that holds little (a presence notice it is late to take) costs little and keeps the
    // slack.
    if (!watched.FromLastByte && peer.UnsentBytes() >= Heavy) {
      watched.FromLastByte = true;
      const auto closedFor =
          std::min<std::chrono::milliseconds>(Progress(peer.Socket).ClosedFor, Timeout);
      watched.Since = std::min(watched.Since, now - closedFor);
    }
    if (now - watched.Since < Timeout)
      return false;
    stalled.push_back(std::move(watched.Peer));
    return true;
  });
  for (const auto& peer : stalled) {
    peer->StallWatched.store(false);
    if (peer->MarkStalled())
      close(peer);
  }
  return static_cast<int>(interval.count());
}

void TStallWatch::Clear() {
  TMutexLock lock(StallLock);
  Arrived.clear();
  Watched.clear();
}
