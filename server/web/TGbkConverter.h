#pragma once

#include <string>
#include <string_view>

// GBK byte strings of the wire to and from UTF-8, through the C library's iconv, so the
// engine stays free of Qt. Thread safe: each thread keeps its own conversion handles.
class TGbkConverter {
 public:
  // Bytes that are not GBK (a desktop client may send anything) each become U+FFFD; the rest
  // keeps its place.
  static std::string ToUtf8(std::string_view gbk);
  // False when text holds a character GBK cannot hold (or is not UTF-8); out is then unset.
  static bool FromUtf8(std::string_view text, std::string& out);
  // The length of the longest prefix of gbk, at most limit bytes, that ends at a whole
  // character (a lead byte 0x81..0xFE takes the byte after it along).
  static std::size_t WholeCharacters(std::string_view gbk, std::size_t limit);
};
