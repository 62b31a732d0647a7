#include "AsciiText.h"

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '\r' && c != '\n') {
      ++i;
      continue;
    }
    lines.emplace_back(text.substr(start, i - start));
    i += c == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    start = i;
  }
  if (start < text.size())
    lines.emplace_back(text.substr(start));
  return lines;
}

std::string FoldCode(std::string_view code) {
  std::string folded;
  folded.reserve(code.size());
  VisitFoldedCode(code, [&folded](char c) { folded += c; });
  return folded;
}

bool SameCode(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  // Folding keeps every byte where it is and never changes a byte >= 0x80, so equal folded
  // bytes mean equal lead and trail positions: comparing byte by byte is enough once each
  // side's own trail bytes are skipped from folding.
  bool trailA = false;
  bool trailB = false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto byteA = static_cast<unsigned char>(a[i]);
    const auto byteB = static_cast<unsigned char>(b[i]);
    const char foldedA = trailA ? a[i] : AsciiLower(a[i]);
    const char foldedB = trailB ? b[i] : AsciiLower(b[i]);
    if (foldedA != foldedB)
      return false;
    trailA = !trailA && byteA >= 0x81 && byteA <= 0xFE;
    trailB = !trailB && byteB >= 0x81 && byteB <= 0xFE;
  }
  return true;
}
