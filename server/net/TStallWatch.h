#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "TMutex.h"
#include "ThreadAnnotations.h"

class TSuperTcpPeer;

// Finds the connections that take nothing while output waits for them. A connection whose
// write found its socket full is watched (Watch, any thread); the loop thread looks at the
// watched ones a few times per time-out (CloseStalled) and closes one whose socket has had
// nothing acknowledged by the client for the whole time-out. Progress is the kernel's count
// of bytes the client acknowledged, not room reported in the socket: a client that reads
// slowly frees room in large steps, seconds apart, but its acknowledgements keep coming.
//
// Watch takes StallLock (innermost; it may be called under a peer's Lock); the rest is the
// loop thread's.
class TStallWatch {
 public:
  using TClose = std::function<void(const std::shared_ptr<TSuperTcpPeer>&)>;
  using TWake = std::function<void()>;

  // timeout zero: nothing is ever closed (and nothing watched). wake: the loop thread must
  // look (it may be waiting without a time-out); called under StallLock, so it may take no
  // lock.
  // A connection with at least heavy bytes unsent is timed from the last byte its client
  // took rather than from when its socket was found full (see CloseStalled).
  TStallWatch(std::chrono::milliseconds timeout, std::size_t heavy, TWake wake)
      : Timeout(timeout), Heavy(heavy), Wake(std::move(wake)) {}

  std::chrono::milliseconds StallTimeout() const { return Timeout; }
  // Any thread: peer's socket is full and output waits. A peer is listed once until the loop
  // thread finds its output gone.
  void Watch(const std::shared_ptr<TSuperTcpPeer>& peer) EXCLUDES(StallLock);
  // Loop thread: closes (through close, after marking each as stalled) the watched connections
  // that took nothing for the time-out; the milliseconds until the next look, or -1 when
  // nothing is watched.
  int CloseStalled(const TClose& close) EXCLUDES(StallLock);
  // Loop thread, when it ends: forgets every connection.
  void Clear() EXCLUDES(StallLock);

 private:
  struct TWatched {
    std::shared_ptr<TSuperTcpPeer> Peer;
    std::uint64_t Acknowledged;  // the client's acknowledged bytes when last seen to change
    std::chrono::steady_clock::time_point Since;  // when that was
    bool FromLastByte = false;  // Since moved back to the client's last byte taken
  };

  // What the kernel says of socket: the bytes the client acknowledged, and how long ago its
  // window closed, when it has (nothing in flight, bytes waiting to be sent: the client took
  // the last segment sent and no more since).
  struct TProgress {
    std::uint64_t Acknowledged = 0;
    std::chrono::milliseconds ClosedFor{0};
  };
  static TProgress Progress(int socket);
  static std::uint64_t AcknowledgedBytes(int socket) { return Progress(socket).Acknowledged; }

  const std::chrono::milliseconds Timeout;
  const std::size_t Heavy;
  const TWake Wake;
  TMutex StallLock;
  std::vector<std::shared_ptr<TSuperTcpPeer>> Arrived GUARDED_BY(StallLock);
  std::vector<TWatched> Watched;                   // Loop thread only.
  std::chrono::steady_clock::time_point NextLook;  // Loop thread only.
};
