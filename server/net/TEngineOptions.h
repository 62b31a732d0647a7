#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TConnectionId.h"

#include "TMessageObject.h"

class TTlsContext;

// A connection as the connect and disconnect events tell of it; valid during the call.
struct TConnectionEvent {
  TConnectionId Id;  // its slot is -1 for a connection turned away before it had one
  std::string_view RemoteIp;
  int RemotePort = 0;
};

// Everything the engine is told before it starts, given whole at construction and never
// changed afterwards, so any engine thread may read it without a lock.
struct TEngineOptions {
  using TPeerEvent = std::function<void(const TConnectionEvent&)>;

  static constexpr std::int32_t kDefaultMaxFrameLength = TMessageObject::kMaxFrameLength;
  // The client core ends a session on a frame above TMessageObject::kMaxFrameLength (its
  // TqelFrameCutter): nothing the server sends by default, an online list included, may be
  // longer.
  static_assert(kDefaultMaxFrameLength <= TMessageObject::kMaxFrameLength);
  // A few full presence lists at the console's capacity of 50,000 users (400 KB each).
  static constexpr std::size_t kDefaultMaxOutputBytes = 8 << 20;
  static constexpr std::uint32_t kDefaultMaxPendingFrames = 256;
  static constexpr std::size_t kDefaultMaxPendingBytes = 1 << 20;
  static constexpr std::size_t kDefaultMaxUnfinishedBytes = 64 << 20;
  // Connections that have not logged in: how long they may take, how much of a frame they may
  // have on its way, and how many one address may hold.
  static constexpr std::chrono::seconds kDefaultLoginTimeout{60};
  static constexpr std::int32_t kDefaultMaxFrameLengthBeforeLogin = 64 << 10;
  static constexpr std::uint32_t kDefaultMaxNotLoggedInPerAddress = 64;
  static constexpr std::uint32_t kDefaultMaxLoggedInPerAddress = 256;
  static constexpr std::chrono::seconds kDefaultTlsHandshakeTimeout{10};
  // Three heartbeats (sent every 30 s) missed in a row.
  static constexpr std::chrono::seconds kDefaultHeartbeatIdleLimit{90};

  std::string BindAddress = "0.0.0.0";
  // 0: any free port; the engine reports the one it bound.
  std::int32_t Port = 0;
  // Connections at once; the peer table has this many slots.
  std::int32_t Capacity = 0;

  std::int32_t MaxFrameLength = kDefaultMaxFrameLength;
  // Unsent bytes past which a connection is closed as too slow, whatever it still reads: the
  // last bound on a connection's memory (see OutputSoftLimit). Must exceed the largest frame
  // the server sends.
  std::size_t MaxOutputBytes = kDefaultMaxOutputBytes;
  // Frames, and their bytes, of one connection received and not yet handled, past which the
  // connection is not read until half of them are handled. MaxPendingBytes counts whole
  // frames only, so a frame of MaxFrameLength always gets in.
  std::uint32_t MaxPendingFrames = kDefaultMaxPendingFrames;
  std::size_t MaxPendingBytes = kDefaultMaxPendingBytes;
  // Bytes of frames still arriving, all connections together, past which the connection
  // holding the most of them is closed.
  std::size_t MaxUnfinishedBytes = kDefaultMaxUnfinishedBytes;
  // A connection that has not logged in this long after it came, and has no request being
  // handled, is closed. Zero: never.
  std::chrono::milliseconds LoginTimeout = kDefaultLoginTimeout;
  // The largest FrameLength a connection that has not logged in may announce (so the most of
  // an unfinished frame it can make the engine hold); a larger one closes it.
  std::int32_t MaxFrameLengthBeforeLogin = kDefaultMaxFrameLengthBeforeLogin;
  // What one address may hold. MaxNotLoggedInPerAddress: connections not logged in at once; a
  // further one from there waits its turn, accepted but not read (no login deadline yet),
  // until one of them logs in or goes. As many more as MaxLoggedInPerAddress may wait (the
  // capacity when that is zero); past that, and when the table would be full, a new one is
  // closed at once. MaxLoggedInPerAddress: connections logged in at once; a login past it is
  // closed instead of entered. Zero: no limit. Refusals make one failure log line per address
  // and episode.
  std::uint32_t MaxNotLoggedInPerAddress = kDefaultMaxNotLoggedInPerAddress;
  std::uint32_t MaxLoggedInPerAddress = kDefaultMaxLoggedInPerAddress;
  // A connection that has sent a heartbeat and then nothing at all for this long is closed
  // (THeartbeatWatch). Zero: never.
  std::chrono::milliseconds HeartbeatIdleLimit = kDefaultHeartbeatIdleLimit;

  // With Tls set, the engine also listens on TlsPort (0: any free port) for connections that
  // speak the same frames inside TLS.
  std::shared_ptr<const TTlsContext> Tls;
  std::int32_t TlsPort = 0;
  // A TLS connection whose handshake has not finished this long after it came is closed.
  std::chrono::milliseconds TlsHandshakeTimeout = kDefaultTlsHandshakeTimeout;

  // With WebPort 0 or more, the engine also listens there (0: any free port) for web clients:
  // the page's files and the WebSocket endpoint /ws (TWebListener), inside TLS with Tls's
  // certificate when WebTls is set. WebOrigins: the Origin values an upgrade may carry
  // (empty: the page's own origin only).
  std::int32_t WebPort = -1;
  bool WebTls = false;
  std::vector<std::string> WebOrigins;
  // A web connection whose upgrade to WebSocket has not been answered this long after it came
  // is closed (a static file's connection ends on its own once the file has left).
  static constexpr std::chrono::seconds kDefaultWebUpgradeTimeout{10};
  std::chrono::milliseconds WebUpgradeTimeout = kDefaultWebUpgradeTimeout;

  // Connection upkeep: liveness, output backlog and TLS handshakes.
  //
  // TCP keepalive on every accepted connection, so the kernel notices a client whose machine
  // or network went away while nothing is being sent (a frozen client still answers probes;
  // that is the heartbeat's job): probes start after KeepaliveIdle of silence, one every
  // KeepaliveInterval, and KeepaliveProbes unanswered ones end the connection (about a minute
  // with the defaults). Zero KeepaliveIdle: no keepalive.
  static constexpr std::chrono::seconds kDefaultKeepaliveIdle{30};
  static constexpr std::chrono::seconds kDefaultKeepaliveInterval{10};
  static constexpr int kDefaultKeepaliveProbes = 3;
  std::chrono::seconds KeepaliveIdle = kDefaultKeepaliveIdle;
  std::chrono::seconds KeepaliveInterval = kDefaultKeepaliveInterval;
  int KeepaliveProbes = kDefaultKeepaliveProbes;
  // Unsent bytes of a connection past which the connections whose messages add to them are
  // read no more until it has taken half of them: a reader slower than its senders slows them
  // down instead of being cut off for what they send. Must stay well below MaxOutputBytes,
  // which is then only reached by sends no connection's reading can slow (presence notices,
  // chats from another node) or by senders that each had a full backlog of frames read.
  static constexpr std::size_t kDefaultOutputSoftLimit = 1 << 20;
  std::size_t OutputSoftLimit = kDefaultOutputSoftLimit;
  // A connection whose socket takes no byte this long while output waits for it is closed: the
  // client reads nothing. Zero: never (only MaxOutputBytes ends it). Three seconds is a few
  // TCP retransmissions of a lossy link, and keeps a client that stopped reading from holding
  // its memory more than about 5 s.
  static constexpr std::chrono::milliseconds kDefaultOutputStallTimeout{3000};
  std::chrono::milliseconds OutputStallTimeout = kDefaultOutputStallTimeout;
  // Threads that run TLS handshakes and their key exchange, off the loop thread (with Tls only;
  // at least one then).
  static constexpr int kDefaultHandshakeThreads = 2;
  int HandshakeThreads = kDefaultHandshakeThreads;

  TPeerEvent OnPeerConnect;     // Loop thread, no lock held.
  TPeerEvent OnPeerDisconnect;  // Loop thread, no lock held; exceptions are swallowed.
};
