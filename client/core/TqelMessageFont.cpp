/*
 * Converts between a QFont with a QColor and the fixed-size TqelMessageFont record that chat
 * messages carry, in both directions. FontToMessageFont encodes the family as GBK, cut at whole
 * characters to the record's name capacity. It packs the colour with red in the low byte, rounds
 * the point size and sets one style bit per attribute. MessageFontToFont and MessageFontToColor
 * read a record back, starting from the application font and palette, so a missing family, a zero
 * size or a system colour number falls back to the system look.
 */
#include "qel/TqelMessageFont.h"

#include <QGuiApplication>
#include <QPalette>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "TGbkText.h"

namespace {

constexpr int kMinShownSize = 6;
constexpr int kMaxShownSize = 72;

// Bytes of the GBK text that fit into limit without cutting a character in two.
std::size_t WholeCharacters(const std::string& gbk, std::size_t limit) {
  std::size_t used = 0;
  while (used < gbk.size()) {
    // A byte below 0x80 is a one-byte character; any other byte is taken as the lead of a two-byte
    // pair. Example: bytes 41 B0 A1 with limit 2 stop at used = 1, since the pair would need 3.
    const std::size_t width = static_cast<unsigned char>(gbk[used]) < 0x80 ? 1 : 2;
    // The second test keeps a lone lead byte at the very end from being counted past the string.
    if (used + width > limit || used + width > gbk.size())
      break;
    used += width;
  }
  return used;
}

// The palette role of a system colour number of the record.
QPalette::ColorRole SystemColorRole(std::uint32_t number) {
  switch (number) {
    case 5:
      return QPalette::Base;
    case 13:
      return QPalette::Highlight;
    case 14:
      return QPalette::HighlightedText;
    case 15:
      return QPalette::Button;
    case 17:
      return QPalette::PlaceholderText;
    case 18:
      return QPalette::ButtonText;
    case 23:
      return QPalette::ToolTipText;
    case 24:
      return QPalette::ToolTipBase;
    default:
      return QPalette::Text;  // 8, window text, and anything unknown
  }
}

}  // namespace

TqelMessageFont FontToMessageFont(const QFont& font, const QColor& color) {
  TqelMessageFont record;
  const std::string name = TGbkText::FromQStringLossy(font.family());
  const std::size_t length = WholeCharacters(name, TqelMessageFont::kNameCapacity);
  std::memcpy(record.Name, name.data(), length);
  record.NameLength = static_cast<std::uint8_t>(length);
  // An invalid colour leaves record.Color as the record was made.
  if (color.isValid()) {
    const QColor rgb = color.toRgb();
    // Packs as 0x00BBGGRR: red 0x12, green 0x34 and blue 0x56 give 0x563412. The top byte stays
    // zero.
    record.Color = static_cast<std::uint32_t>(rgb.red()) |
                   static_cast<std::uint32_t>(rgb.green()) << 8 |
                   static_cast<std::uint32_t>(rgb.blue()) << 16;
  }
  const double points = font.pointSizeF();
  // A font sized in pixels reports pointSizeF -1 and stores 0, meaning no size. 10.5 rounds to 11,
  // and anything above 255 stores 255.
  record.Size =
      points > 0 ? static_cast<std::uint8_t>(std::clamp(std::lround(points), 1L, 255L)) : 0;
  record.Style = (font.bold() ? TqelMessageFont::kBold : 0) |
                 (font.italic() ? TqelMessageFont::kItalic : 0) |
                 (font.underline() ? TqelMessageFont::kUnderline : 0) |
                 (font.strikeOut() ? TqelMessageFont::kStrikeOut : 0);
  return record;
}

QFont MessageFontToFont(const TqelMessageFont& record) {
  QFont font = QGuiApplication::font();
  // NameLength is capped so that a larger value never reads past Name.
  const std::size_t length =
      std::min<std::size_t>(record.NameLength, TqelMessageFont::kNameCapacity);
  const QString family = TGbkText::ToQString(std::string_view(record.Name, length));
  if (!family.isEmpty())
    font.setFamilies({family, QGuiApplication::font().family()});
  if (record.Size != 0)
    font.setPointSize(std::clamp<int>(record.Size, kMinShownSize, kMaxShownSize));
  font.setBold(record.Style & TqelMessageFont::kBold);
  font.setItalic(record.Style & TqelMessageFont::kItalic);
  font.setUnderline(record.Style & TqelMessageFont::kUnderline);
  font.setStrikeOut(record.Style & TqelMessageFont::kStrikeOut);
  return font;
}

QColor MessageFontToColor(const TqelMessageFont& record) {
  // When the top byte equals the flag, the low byte names a palette role instead of an RGB value;
  // for example, low byte 13 gives the palette's Highlight colour.
  if ((record.Color & 0xFF000000u) == TqelMessageFont::kSystemColorFlag)
    return QGuiApplication::palette().color(SystemColorRole(record.Color & 0xFFu));
  // Otherwise unpacks 0x00BBGGRR as FontToMessageFont packed it.
  return QColor(static_cast<int>(record.Color & 0xFFu), static_cast<int>(record.Color >> 8 & 0xFFu),
                static_cast<int>(record.Color >> 16 & 0xFFu));
}
