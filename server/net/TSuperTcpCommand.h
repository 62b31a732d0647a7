#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "TMessageObject.h"

class TSuperTcpPeer;

// A connection's frame assembler: received bytes not yet cut into messages.
//
//   Buffer:  | already cut | frame | frame | part of a frame |
//            0             FrameStart                      size()
//
// The live bytes start at FrameStart, always on a frame boundary. Cut frames are not moved
// out one by one (that would copy the rest of a large receive once per frame); Append drops
// the cut prefix before it adds bytes, and the buffer is emptied when everything is cut.
// Append runs on the loop thread, ExtractMessage on task threads; both take the peer's Lock.
class TSuperTcpCommand {
 public:
  // Capacity kept by an emptied Buffer. None: most connections sit idle after their login
  // frame, and keeping that frame's buffer would cost every one of them about 100 bytes,
  // while a busy connection pays one allocation per receive, not per frame.
  static constexpr std::size_t kKeptCapacity = 0;

  explicit TSuperTcpCommand(TSuperTcpPeer& peer);

  // Loop thread. Appends the bytes; returns false when a FrameLength now at hand lies
  // outside kMinFrameLength..maxFrameLength, in which case the connection must be ended.
  bool Append(const std::uint8_t* bytes, std::size_t count, std::int32_t maxFrameLength);

  // Task threads. Cuts the first complete frame off Buffer into a new message stamped with
  // the peer's Slot and SessionId; null when no complete frame is buffered. Only frames whose
  // FrameLength Append accepted are ever cut.
  std::unique_ptr<TMessageObject> ExtractMessage();

  // REQUIRES: Peer.Lock held. Bytes received and not cut yet.
  std::size_t BufferedSize() const { return Buffer.size() - FrameStart; }

  TSuperTcpPeer& Peer;
  std::vector<std::uint8_t> Buffer;  // Guarded by Peer.Lock.
  // Set and cleared under Peer.Lock; read without it by ProcessSlots to skip a busy peer.
  std::atomic<bool> Busy{false};

 private:
  std::size_t FrameStart = 0;  // Guarded by Peer.Lock.
  // Offset in Buffer of the first FrameLength not yet checked by Append; every frame that
  // starts before it has an accepted length. Guarded by Peer.Lock.
  std::size_t UncheckedHeader = 0;
};
