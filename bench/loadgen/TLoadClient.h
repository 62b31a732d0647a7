#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "TOutBuffer.h"

struct ssl_st;

// One simulated user and its connection. A plain record owned by TLoadGenerator; used on the
// generator's one thread only.
class TLoadClient {
 public:
  enum class TState { Waiting, Connecting, LoggingIn, LoggedIn, Closed };

  std::uint32_t Index = 0;
  // Our user code; the IRC nick is derived from it by the protocol.
  std::string Code;
  int Fd = -1;
  // The TLS session over Fd with --tls; freed by the generator when it closes Fd.
  ssl_st* Tls = nullptr;
  TState State = TState::Waiting;
  std::uint32_t ConnectAttempts = 0;
  // EPOLLOUT is armed while Out holds unsent bytes.
  bool WantWrite = false;
  // In the generator's ramp set (until logged in) rather than its main set.
  bool Ramping = false;
  // Stays in the ramp set once logged in, so its events are served first (latency probes).
  bool Priority = false;
  // Reads what the server sends; a slow client stops reading once logged in.
  bool Reads = true;
  // Its position among the current run's full-speed senders; -1 when it is not one.
  std::int32_t FullSlot = -1;

  // Received bytes not yet cut into messages start at InStart.
  std::string In;
  std::size_t InStart = 0;
  TOutBuffer Out;

  // Codes the latest presence information of this client holds.
  std::size_t OnlineCount = 0;
  bool PresenceComplete = false;
  // Registration replies still owed to this connection.
  std::uint32_t PendingReplies = 0;
  // Chat messages queued by this client in the current relay run.
  std::uint32_t Sent = 0;
  // A client that does not read: the bytes its kernel holds for it, and when that count last
  // grew (the last byte it took).
  int Queued = 0;
  std::chrono::steady_clock::time_point LastTaken;
};
