#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "TMessageObject.h"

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
// Not thread safe: the connection holds it under its Lock (Append runs on the loop thread, the
// cuts on the connection's task thread). It knows nothing of connections, so it can be driven
// alone.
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

  // Where the frames come from, stamped on every message cut (Sender, SenderCode).
  struct TOrigin {
    TConnectionId Sender;
    std::string_view LoginCode;
  };

  // Appends received bytes and says which frames they completed; Ok is false when a
  // FrameLength now at hand lies outside kMinFrameLength..maxFrameLength, in which case the
  // connection must be ended.
  TAppended Append(const std::uint8_t* bytes, std::size_t count, std::int32_t maxFrameLength);

  // Cuts the first complete frame into a new message stamped with origin; null when no
  // complete frame is buffered. Only frames whose FrameLength Append accepted are ever cut.
  std::unique_ptr<TMessageObject> ExtractMessage(const TOrigin& origin);
  // As ExtractMessage for up to maxFrames complete frames, into messages taken from pool,
  // appended to out in order (and, with sizes, each frame's size appended to it). Returns the
  // bytes cut; more says whether complete frames are left.
  std::size_t ExtractMessages(const TOrigin& origin, TMessagePool& pool,
                              std::vector<std::unique_ptr<TMessageObject>>& out,
                              std::size_t maxFrames, bool& more,
                              std::vector<std::uint32_t>* sizes = nullptr);

  // Whether whole frames wait to be cut.
  bool HasCompleteFrames() const { return FrameStart < CompleteEnd; }
  // Bytes received and not cut yet.
  std::size_t BufferedSize() const { return Buffer.size() - FrameStart; }
  // Bytes of the frame still arriving (0 when none).
  std::size_t UnfinishedSize() const { return Buffer.size() - CompleteEnd; }
  // Memory the buffer holds.
  std::size_t BufferCapacity() const { return Buffer.capacity(); }

 private:
  // A complete frame at FrameStart: fills message with it and returns the frame's size.
  std::size_t CutInto(const TOrigin& origin, TMessageObject& message);

  std::vector<std::uint8_t> Buffer;
  std::size_t FrameStart = 0;
  std::size_t CompleteEnd = 0;
  // Offset in Buffer of the first FrameLength not yet checked by Append; every frame that
  // starts before it has an accepted length.
  std::size_t UncheckedHeader = 0;
};
