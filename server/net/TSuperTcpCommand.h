#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "TMessageObject.h"

class TSuperTcpPeer;
class TMessagePool;

// A connection's frame assembler: received bytes not yet cut into messages.
//
//   Buffer:  | already cut | frame | frame | part of a frame |
//            0             FrameStart      CompleteEnd       size()
//
// The live bytes start at FrameStart, always on a frame boundary; the frames before
// CompleteEnd are whole and can be cut, the bytes after it are the start of one still
// arriving. Cut frames are not moved out one by one (that would copy the rest of a large
// receive once per frame): the cut prefix is dropped once it is most of the buffer, and the
// buffer is emptied when everything is cut.
// Append runs on the loop thread, the cuts on the connection's task thread; all take the
// peer's Lock or require it held.
class TSuperTcpCommand {
 public:
  // Capacity kept by an emptied Buffer. None: most connections sit idle after their login
  // frame, and keeping that frame's buffer would cost every one of them about 100 bytes,
  // while a busy connection pays one allocation per receive, not per frame.
  static constexpr std::size_t kKeptCapacity = 0;

  // What one Append found.
  struct TAppended {
    bool Ok = true;                     // false: a FrameLength out of range; end the connection
    std::uint32_t CompletedFrames = 0;  // frames whose last byte came with these bytes
    std::size_t CompletedBytes = 0;     // their size, FrameLength fields included
  };

  explicit TSuperTcpCommand(TSuperTcpPeer& peer);

  // Loop thread. Takes Peer.Lock and appends the bytes; false when a FrameLength now at hand
  // lies outside kMinFrameLength..maxFrameLength, in which case the connection must be ended.
  bool Append(const std::uint8_t* bytes, std::size_t count, std::int32_t maxFrameLength);
  // REQUIRES: Peer.Lock held. As Append, and says which frames these bytes completed.
  TAppended AppendLocked(const std::uint8_t* bytes, std::size_t count, std::int32_t maxFrameLength);

  // Task threads. Takes Peer.Lock and cuts the first complete frame into a new message stamped
  // with the peer's Slot and SessionId; null when no complete frame is buffered. Only frames
  // whose FrameLength Append accepted are ever cut.
  std::unique_ptr<TMessageObject> ExtractMessage();
  // Task threads. As ExtractMessage for up to maxFrames complete frames, under one hold of
  // Peer.Lock, into messages taken from pool, appended to out in order. Returns the bytes
  // cut; more says whether complete frames are left.
  std::size_t ExtractMessages(TMessagePool& pool, std::vector<std::unique_ptr<TMessageObject>>& out,
                              std::size_t maxFrames, bool& more);

  // REQUIRES: Peer.Lock held. Whether whole frames wait to be cut.
  bool HasCompleteFrames() const { return FrameStart < CompleteEnd; }
  // REQUIRES: Peer.Lock held. Bytes received and not cut yet.
  std::size_t BufferedSize() const { return Buffer.size() - FrameStart; }
  // REQUIRES: Peer.Lock held. Bytes of the frame still arriving (0 when none).
  std::size_t UnfinishedSize() const { return Buffer.size() - CompleteEnd; }

  TSuperTcpPeer& Peer;
  std::vector<std::uint8_t> Buffer;  // Guarded by Peer.Lock.
  // Set and cleared under Peer.Lock while a cut is under way.
  std::atomic<bool> Busy{false};

 private:
  // REQUIRES: Peer.Lock held, a complete frame at FrameStart. Fills message with it and
  // returns the frame's size.
  std::size_t CutInto(TMessageObject& message);

  std::size_t FrameStart = 0;   // Guarded by Peer.Lock.
  std::size_t CompleteEnd = 0;  // Guarded by Peer.Lock.
  // Offset in Buffer of the first FrameLength not yet checked by Append; every frame that
  // starts before it has an accepted length. Guarded by Peer.Lock.
  std::size_t UncheckedHeader = 0;
};
