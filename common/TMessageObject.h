#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "TConnectionId.h"

// One message of the protocol and one record of the offline store, laid out as one frame.
// All integers are little-endian; L1..L3 are the byte lengths of the three strings.
//
//   offset            size  field
//   0                 4     FrameLength = 58 + L1 + L2 + L3 (bytes after this field)
//   4                 1     MsgType
//   5                 4     L1, then L1 bytes of FromCode
//   9 + L1            4     L2, then L2 bytes of ToCode
//   13 + L1 + L2      4     L3, then L3 bytes of Content
//   17 + L1+L2+L3     1     ResultCode
//   18 + L1+L2+L3     8     SendTime (IEEE 754 double, days since 1899-12-30)
//   26 + L1+L2+L3     4     block length, always written as 32
//   30 + L1+L2+L3     32    ExtraBlock
//
// Strings are GBK byte strings, copied unchanged. A message is used by one thread at a time.
class TMessageObject {
 public:
  static constexpr std::int32_t kMinFrameLength = 58;
  // The largest FrameLength either side accepts unless configured otherwise (1 MiB).
  static constexpr std::int32_t kMaxFrameLength = 1 << 20;
  static constexpr std::size_t kExtraBlockSize = 32;
  // Bytes of the FrameLength field itself.
  static constexpr std::size_t kLengthFieldSize = 4;

  // SendTime is the current local time; ExtraBlock is all zeros; everything else empty.
  TMessageObject();

  // Rebuilds FrameBuffer from the fields; changes no field.
  void Serialize();
  // The size of the frame the fields make, length field included.
  std::size_t WireSize() const;
  // Writes that frame to out, which has room for WireSize() bytes; FrameBuffer is left as it
  // is. For a sender that has the frame's final place at hand (a connection's output).
  void WriteFrame(std::uint8_t* out) const;
  // Fills the wire fields from FrameBuffer. Never reads past FrameBuffer: a string whose
  // declared length exceeds the bytes left takes only the bytes present, and a block longer
  // than 32 bytes fills ExtraBlock and skips the rest. Sender and SenderCode are untouched.
  void Parse();
  // Copies count bytes into FrameBuffer and parses them.
  void LoadFromBuffer(const std::uint8_t* bytes, std::size_t count);

  const std::uint8_t* FrameData() const { return FrameBuffer.data(); }
  std::size_t FrameSize() const { return FrameBuffer.size(); }

  // The signed little-endian FrameLength at the start of a frame (4 readable bytes).
  static std::int32_t ReadFrameLength(const std::uint8_t* bytes);

  // Not on the wire: the connection the message came from (none for one the server made).
  TConnectionId Sender;
  // Not on the wire: the login code the sending connection had when its frame was cut, so a
  // chat can still be signed after the connection has gone.
  std::string SenderCode;

  std::vector<std::uint8_t> FrameBuffer;

  std::uint8_t MsgType = 0;
  std::string FromCode;
  std::string ToCode;
  std::string Content;
  std::uint8_t ResultCode = 0;
  double SendTime;
  std::array<std::uint8_t, kExtraBlockSize> ExtraBlock{};
};
