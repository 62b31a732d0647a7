#include "TGifWriter.h"

#include <QHash>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

namespace {

constexpr int kMaxColors = 256;
constexpr int kMaxCodeBits = 12;
constexpr int kMaxCode = (1 << kMaxCodeBits) - 1;

// Packs codes of varying width, least significant bit first, into data sub-blocks of at most
// 255 bytes, each led by its length.
class TCodeStream {
 public:
  explicit TCodeStream(QByteArray& out) : Out(out) {}

  void Write(int code, int bits) {
    Bits |= static_cast<std::uint32_t>(code) << BitCount;
    BitCount += bits;
    while (BitCount >= 8) {
      Put(static_cast<char>(Bits & 0xFF));
      Bits >>= 8;
      BitCount -= 8;
    }
  }

  // Writes the bits still held and the block terminator.
  void Finish() {
    if (BitCount > 0)
      Put(static_cast<char>(Bits & 0xFF));
    FlushBlock();
    Out.append('\0');
  }

 private:
  void Put(char byte) {
    Block.append(byte);
    if (Block.size() == 255)
      FlushBlock();
  }
  void FlushBlock() {
    if (Block.isEmpty())
      return;
    Out.append(static_cast<char>(Block.size()));
    Out.append(Block);
    Block.clear();
  }

  QByteArray& Out;
  QByteArray Block;
  std::uint32_t Bits = 0;
  int BitCount = 0;
};

// The LZW compression of GIF: codes grow from minCodeSize + 1 bits up to 12; when the table is
// full, a clear code starts it afresh.
void WriteLzw(QByteArray& out, const std::vector<std::uint8_t>& pixels, int minCodeSize) {
  out.append(static_cast<char>(minCodeSize));
  TCodeStream stream(out);
  const int clearCode = 1 << minCodeSize;
  const int endCode = clearCode + 1;
  int codeSize = minCodeSize + 1;
  int lastCode = endCode;
  // (prefix code << 8 | next index) -> code
  std::unordered_map<std::uint32_t, int> table;
  stream.Write(clearCode, codeSize);
  int current = -1;
  for (const std::uint8_t index : pixels) {
    if (current < 0) {
      current = index;
      continue;
    }
    const std::uint32_t key = static_cast<std::uint32_t>(current) << 8 | index;
    if (const auto found = table.find(key); found != table.end()) {
      current = found->second;
      continue;
    }
    stream.Write(current, codeSize);
    table.emplace(key, ++lastCode);
    // The decoder adds its entries one code later, so it widens its codes when the next free
    // code no longer fits; widening here once the newest code reaches that bound keeps the two
    // in step.
    if (lastCode >= (1 << codeSize) && codeSize < kMaxCodeBits)
      ++codeSize;
    if (lastCode == kMaxCode) {
      stream.Write(clearCode, codeSize);
      table.clear();
      codeSize = minCodeSize + 1;
      lastCode = endCode;
    }
    current = index;
  }
  if (current >= 0)
    stream.Write(current, codeSize);
  stream.Write(endCode, codeSize);
  stream.Finish();
}

void AppendWord(QByteArray& out, int value) {
  out.append(static_cast<char>(value & 0xFF));
  out.append(static_cast<char>((value >> 8) & 0xFF));
}

// An opaque colour for a visible pixel: laid over white.
QRgb OverWhite(QRgb pixel) {
  const int alpha = qAlpha(pixel);
  const auto mix = [alpha](int channel) { return (channel * alpha + 255 * (255 - alpha)) / 255; };
  return qRgb(mix(qRed(pixel)), mix(qGreen(pixel)), mix(qBlue(pixel)));
}

// The colour with its low `shift` bits of each channel replaced by their middle value.
QRgb Coarse(QRgb color, int shift) {
  if (shift == 0)
    return color;
  const auto cut = [shift](int channel) {
    return std::min(255, (channel >> shift << shift) + (1 << (shift - 1)));
  };
  return qRgb(cut(qRed(color)), cut(qGreen(color)), cut(qBlue(color)));
}

}  // namespace

QByteArray TGifWriter::Encode(const std::vector<QImage>& frames, int delayCentiseconds) {
  if (frames.empty())
    return QByteArray();
  const int width = frames.front().width();
  const int height = frames.front().height();

  // Opaque colours of every frame; transparent pixels kept apart.
  constexpr QRgb kTransparent = 0x00FFFFFFu;  // never an opaque colour: its alpha is 0
  std::vector<std::vector<QRgb>> colors;
  bool hasTransparent = false;
  for (const QImage& frame : frames) {
    const QImage image = frame.convertToFormat(QImage::Format_ARGB32);
    std::vector<QRgb> pixels;
    pixels.reserve(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
      const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      for (int x = 0; x < width; ++x) {
        if (qAlpha(line[x]) < 128) {
          pixels.push_back(kTransparent);
          hasTransparent = true;
        } else {
          pixels.push_back(OverWhite(line[x]));
        }
      }
    }
    colors.push_back(std::move(pixels));
  }

  // The finest colour depth whose colours fit the table.
  const int capacity = kMaxColors - (hasTransparent ? 1 : 0);
  QHash<QRgb, int> palette;
  for (int shift = 0; shift <= 8; ++shift) {
    palette.clear();
    const int first = hasTransparent ? 1 : 0;
    for (const auto& pixels : colors) {
      for (const QRgb color : pixels) {
        if (color != kTransparent && !palette.contains(Coarse(color, shift)))
          palette.insert(Coarse(color, shift), first + static_cast<int>(palette.size()));
      }
    }
    if (palette.size() <= capacity) {
      for (auto& pixels : colors) {
        for (QRgb& color : pixels) {
          if (color != kTransparent)
            color = Coarse(color, shift);
        }
      }
      break;
    }
  }
  const int used = static_cast<int>(palette.size()) + (hasTransparent ? 1 : 0);
  int tableBits = 1;
  while ((1 << tableBits) < used)
    ++tableBits;

  QByteArray out("GIF89a");
  AppendWord(out, width);
  AppendWord(out, height);
  // A global table of 2^tableBits entries, 8 bits per primary.
  out.append(static_cast<char>(0x80 | 0x70 | (tableBits - 1)));
  out.append('\0');  // background colour index
  out.append('\0');  // no aspect ratio
  QByteArray table(3 * (1 << tableBits), '\0');
  for (auto it = palette.constBegin(); it != palette.constEnd(); ++it) {
    table[3 * it.value()] = static_cast<char>(qRed(it.key()));
    table[3 * it.value() + 1] = static_cast<char>(qGreen(it.key()));
    table[3 * it.value() + 2] = static_cast<char>(qBlue(it.key()));
  }
  out.append(table);

  if (frames.size() > 1) {
    out.append("\x21\xFF\x0BNETSCAPE2.0\x03\x01", 16);
    AppendWord(out, 0);  // loop forever
    out.append('\0');
  }

  const int minCodeSize = std::max(2, tableBits);
  for (const auto& pixels : colors) {
    // Graphic control: cleared to the background after each frame, colour 0 transparent.
    out.append("\x21\xF9\x04", 3);
    out.append(static_cast<char>((2 << 2) | (hasTransparent ? 1 : 0)));
    AppendWord(out, delayCentiseconds);
    out.append('\0');
    out.append('\0');

    out.append('\x2C');
    AppendWord(out, 0);
    AppendWord(out, 0);
    AppendWord(out, width);
    AppendWord(out, height);
    out.append('\0');  // no local table, not interlaced

    std::vector<std::uint8_t> indexes;
    indexes.reserve(pixels.size());
    for (const QRgb color : pixels)
      indexes.push_back(
          static_cast<std::uint8_t>(color == kTransparent ? 0 : palette.value(color)));
    WriteLzw(out, indexes, minCodeSize);
  }
  out.append('\x3B');
  return out;
}
