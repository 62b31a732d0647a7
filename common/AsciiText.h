#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Byte-string helpers that know ASCII and nothing else: codes, SQL names and connection keys
// are GBK bytes, and a byte >= 0x80 (a lead or trail byte) must compare and hash as it is.
// Free of locale on purpose: the console's Qt sets the process locale, and std::tolower under
// a single-byte locale would fold GBK bytes too.

// 'A'..'Z' to 'a'..'z'; every other byte unchanged.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether a and b are the same bytes but for the case of ASCII letters.
constexpr bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i]))
      return false;
  }
  return true;
}

// FNV-1a, 64 bits, over the bytes (ASCII letters lowered first when foldCase is set, so that
// strings EqualsIgnoreAsciiCase finds equal hash equal). The same value in every build and on
// every machine, which std::hash does not promise; not meant to resist a chosen collision.
constexpr std::uint64_t Fnv1a64(std::string_view bytes, bool foldCase = false) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(foldCase ? AsciiLower(c) : c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// User codes are GBK bytes and compare without regard to the case of their single-byte ASCII
// letters. A byte 0x81..0xFE leads a double-byte character and the byte after it is its trail,
// which may lie in 'A'..'Z' (0x81 0x41 and 0x81 0x61 are two characters): a trail is never
// folded. This is the one rule the server folds codes by, wherever it compares, hashes or
// names something by a code (online registry, offline files, cluster keys).
//
// Calls visit(byte) with each byte of code as folded.
template <class TVisit>
constexpr void VisitFoldedCode(std::string_view code, TVisit visit) {
  for (std::size_t i = 0; i < code.size(); ++i) {
    const auto byte = static_cast<unsigned char>(code[i]);
    if (byte >= 0x81 && byte <= 0xFE && i + 1 < code.size()) {
      visit(code[i]);
      visit(code[++i]);
    } else {
      visit(AsciiLower(code[i]));
    }
  }
}

// code folded as codes compare; the same length as code.
std::string FoldCode(std::string_view code);

// Whether a and b are the same code (FoldCode(a) == FoldCode(b)), without copying either.
bool SameCode(std::string_view a, std::string_view b);

// Fnv1a64 of FoldCode(code), without copying it: codes SameCode finds equal hash equal.
constexpr std::uint64_t CodeHash(std::string_view code) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  VisitFoldedCode(code, [&hash](char c) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  });
  return hash;
}

// The lines of text: a line ends at CR, LF or CR LF, a break at the very end adds no empty
// line, and every other byte (NUL included) belongs to its line. The configuration file keeps
// a NUL inside a value; a caller that must not (a user code) cuts the text at its NUL first.
std::vector<std::string> SplitLines(std::string_view text);
