/*
 * Encodes and decodes the frame laid out in the header. WriteFrame walks the fields in wire order
 * through a writer that copies raw host-order bytes into a buffer already sized for them. Parse
 * walks the same fields back through a reader clamped to the bytes present. Serialize sizes
 * FrameBuffer with WireSize before writing into it, and LoadFromBuffer copies bytes in and then
 * parses them.
 */
#include "TMessageObject.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "DateTime.h"

// Integers and the double are copied with memcpy in host order, which matches the wire only on a
// little-endian host.
static_assert(std::endian::native == std::endian::little,
              "frames are little-endian and copied as such");

namespace {

// Sequential writer into a buffer sized for the whole frame beforehand, so each field is one
// copy into place and nothing reallocates half-way.
class TFrameWriter {
 public:
  explicit TFrameWriter(std::uint8_t* out) : out_(out) {}

  // A zero-length copy is skipped; out_ still advances by n either way.
  void Bytes(const void* data, std::size_t n) {
    if (n != 0)
      std::memcpy(out_, data, n);
    out_ += n;
  }
  void Byte(std::uint8_t value) { *out_++ = value; }
  void Int32(std::int32_t value) { Bytes(&value, 4); }
  void String(const std::string& text) {
    Int32(static_cast<std::int32_t>(text.size()));
    Bytes(text.data(), text.size());
  }

 private:
  std::uint8_t* out_;
};

// Sequential reader over one frame that hands out at most the bytes that remain.
class TFrameReader {
 public:
  TFrameReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // Copies up to n bytes into dest; returns how many were available.
  std::size_t Take(void* dest, std::size_t n) {
    // The count is clamped, so a short frame yields fewer bytes instead of a read past its end;
    // the part of dest beyond count keeps what it held.
    const std::size_t count = std::min(n, size_ - pos_);
    if (count != 0)
      std::memcpy(dest, data_ + pos_, count);
    pos_ += count;
    return count;
  }
  void Skip(std::size_t n) { pos_ += std::min(n, size_ - pos_); }
  std::size_t Remaining() const { return size_ - pos_; }

  // With fewer than 4 bytes left, the missing high bytes stay 0 from the initializer; with none
  // left the result is 0.
  std::int32_t Int32() {
    std::int32_t value = 0;
    Take(&value, 4);
    return value;
  }
  void String(std::string& out) {
    const std::int32_t n = Int32();
    // A declared length of zero or below gives an empty string and consumes nothing more.
    if (n <= 0) {
      out.clear();
      return;
    }
    // For example, a declared length of 100 with 10 bytes left takes those 10 bytes and leaves the
    // reader at the end.
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n), Remaining());
    out.assign(reinterpret_cast<const char*>(data_ + pos_), count);
    pos_ += count;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

TMessageObject::TMessageObject() : SendTime(LocalNowAsDays()) {}

void TMessageObject::Serialize() {
  FrameBuffer.resize(WireSize());
  WriteFrame(FrameBuffer.data());
}

std::size_t TMessageObject::WireSize() const {
  return kLengthFieldSize + kMinFrameLength + FromCode.size() + ToCode.size() + Content.size();
}

void TMessageObject::WriteFrame(std::uint8_t* out) const {
  TFrameWriter writer(out);
  // FrameLength excludes its own 4 bytes. With FromCode "a" and the other strings empty, it is 58
  // + 1 = 59, and the frame is 63 bytes in all.
  writer.Int32(static_cast<std::int32_t>(WireSize() - kLengthFieldSize));
  writer.Byte(MsgType);
  writer.String(FromCode);
  writer.String(ToCode);
  writer.String(Content);
  writer.Byte(ResultCode);
  writer.Bytes(&SendTime, 8);
  // The block length written is always 32, whatever length a parsed frame declared.
  writer.Int32(static_cast<std::int32_t>(kExtraBlockSize));
  writer.Bytes(ExtraBlock.data(), kExtraBlockSize);
}

void TMessageObject::Parse() {
  TFrameReader reader(FrameBuffer.data(), FrameBuffer.size());
  reader.Int32();  // FrameLength: the fields themselves say where the frame ends
  // When the frame ends before them, MsgType, ResultCode and SendTime keep their previous values,
  // while the strings become empty.
  reader.Take(&MsgType, 1);
  reader.String(FromCode);
  reader.String(ToCode);
  reader.String(Content);
  reader.Take(&ResultCode, 1);
  reader.Take(&SendTime, 8);
  const std::int32_t blockLength = reader.Int32();
  // A declared length below 32 overwrites only that many leading bytes of ExtraBlock. One above 32
  // fills it and skips the excess; for example, 40 copies 32 bytes and skips 8.
  if (blockLength > 0) {
    const auto wanted = static_cast<std::size_t>(blockLength);
    const std::size_t copied = reader.Take(ExtraBlock.data(), std::min(wanted, kExtraBlockSize));
    if (wanted > copied)
      reader.Skip(wanted - copied);
  }
}

void TMessageObject::LoadFromBuffer(const std::uint8_t* bytes, std::size_t count) {
  FrameBuffer.assign(bytes, bytes + count);
  Parse();
}

// There is no range check here, and the value may be negative; memcpy allows the bytes to be
// unaligned.
std::int32_t TMessageObject::ReadFrameLength(const std::uint8_t* bytes) {
  std::int32_t value;
  std::memcpy(&value, bytes, 4);
  return value;
}
