#pragma once

#include <QColor>
#include <QFont>
#include <cstddef>
#include <cstdint>

#include "qelImCoreExport.h"

// The font of one chat message, sent in the 32-byte ExtraBlock of its frame.
//
//   offset  size  field
//   0       1     NameLength (0..20; a larger value is read as 20)
//   1       20    Name: GBK bytes of the font family, cut at a whole character
//   21      3     padding (zero)
//   24      4     Color, little-endian: 0x00BBGGRR, or 0xFF0000nn for system colour nn
//   28      1     Size in points (0: the receiver's default size)
//   29      1     Style: bit 0 bold, 1 italic, 2 underline, 3 strike-out
//   30      2     padding (zero)
struct TqelMessageFont {
  static constexpr std::size_t kNameCapacity = 20;
  static constexpr std::uint32_t kSystemColorFlag = 0xFF000000u;
  // The system colour of window text: what a message without a chosen colour carries.
  static constexpr std::uint32_t kWindowTextColor = kSystemColorFlag | 8u;
  static constexpr std::uint8_t kBold = 1u << 0;
  static constexpr std::uint8_t kItalic = 1u << 1;
  static constexpr std::uint8_t kUnderline = 1u << 2;
  static constexpr std::uint8_t kStrikeOut = 1u << 3;

  std::uint8_t NameLength = 0;
  char Name[kNameCapacity] = {};
  std::uint8_t Padding1[3] = {};
  std::uint32_t Color = kWindowTextColor;
  std::uint8_t Size = 0;
  std::uint8_t Style = 0;
  std::uint8_t Padding2[2] = {};
};

static_assert(sizeof(TqelMessageFont) == 32);
static_assert(offsetof(TqelMessageFont, Name) == 1);
static_assert(offsetof(TqelMessageFont, Color) == 24);
static_assert(offsetof(TqelMessageFont, Size) == 28);
static_assert(offsetof(TqelMessageFont, Style) == 29);

// The record for text in this font and colour. An invalid colour stands for the system's
// window-text colour, so the receiver shows the text in its own default colour.
QEL_IMCORE_EXPORT TqelMessageFont FontToMessageFont(const QFont& font,
                                                    const QColor& color = QColor());
// The receiving side: the font a record describes, based on the application's font (family
// and size kept when the record leaves them out). Sizes are held between 6 and 72 points.
QEL_IMCORE_EXPORT QFont MessageFontToFont(const TqelMessageFont& record);
// The record's colour; a system colour is taken from the application's palette.
QEL_IMCORE_EXPORT QColor MessageFontToColor(const TqelMessageFont& record);
