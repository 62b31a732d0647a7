#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <memory>
#include <vector>

#include "TMessageObject.h"

class TSuperTcpPeer;

// A connection's frame assembler: received bytes not yet cut into messages.
// Buffer always starts at a frame boundary. Append runs on the loop thread, ExtractMessage on
// task threads; both take the peer's Lock.
class TSuperTcpCommand {
 public:
  explicit TSuperTcpCommand(TSuperTcpPeer& peer);

  // Loop thread. Appends the bytes; returns false when a FrameLength now at hand lies
  // outside kMinFrameLength..maxFrameLength, in which case the connection must be ended.
  bool Append(const std::uint8_t* bytes, std::size_t count, std::int32_t maxFrameLength);

  // Task threads. Cuts the first complete frame off Buffer into a new message stamped with
  // the peer's Slot and SessionId; null when no complete frame is buffered.
  std::unique_ptr<TMessageObject> ExtractMessage();

  TSuperTcpPeer& Peer;
  std::vector<std::uint8_t> Buffer;  // Guarded by Peer.Lock.
  // Set and cleared under Peer.Lock; read without it by ProcessSlots to skip a busy peer.
  std::atomic<bool> Busy{false};
};
