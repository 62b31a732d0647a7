/*
 * Scans a connection's parameter text once, left to right, into key/value items, and writes one
 * value back so that the same scan reads it as a single item. Has searches the parsed items, and
 * Quote inverts the value scan for one value.
 */
#include "TConnParameters.h"

#include <cctype>

#include "AsciiText.h"

namespace {

bool IsSpace(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

TConnParameters::TConnParameters(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    while (i < n && IsSpace(text[i]))
      ++i;
    if (i >= n)
      break;
    TItem item;
    while (i < n && text[i] != '=' && !IsSpace(text[i]))
      item.Key += text[i++];
    while (i < n && IsSpace(text[i]))
      ++i;
    // No '=' follows the word, so it becomes a bare item. For example "a.db timeout = 5" gives
    // {"", "a.db"} and then {"timeout", "5"}, since spaces around '=' are skipped.
    if (i >= n || text[i] != '=') {
      item.Value = std::move(item.Key);
      item.Key.clear();
      Items.push_back(std::move(item));
      continue;
    }
    ++i;
    while (i < n && IsSpace(text[i]))
      ++i;
    if (i < n && (text[i] == '\'' || text[i] == '"')) {
      const char quote = text[i++];
      while (i < n && text[i] != quote) {
        if (quote == '\'' && text[i] == '\\' && i + 1 < n)
          ++i;
        item.Value += text[i++];
      }
      // An unclosed quote keeps everything to the end. The ++i below then passes n, which still
      // ends the outer loop.
      if (i >= n)
        WellFormed = false;
      ++i;
    } else {
      while (i < n && !IsSpace(text[i]))
        item.Value += text[i++];
    }
    Items.push_back(std::move(item));
  }
}

bool TConnParameters::Has(std::string_view key) const {
  for (const TItem& item : Items) {
    if (EqualsIgnoreAsciiCase(item.Key.empty() ? item.Value : item.Key, key))
      return true;
  }
  return false;
}

std::string TConnParameters::Quote(std::string_view value, char quote) {
  // An empty value is never plain, so it comes out as an empty quoted pair and still reads back as
  // one item.
  bool plain = !value.empty();
  for (char c : value) {
    if (IsSpace(c) || c == '\'' || c == '"' || c == '\\' || c == '=')
      plain = false;
  }
  if (plain || (quote == '"' && value.find('"') != std::string_view::npos))
    return std::string(value);
  std::string quoted(1, quote);
  for (char c : value) {
    if (quote == '\'' && (c == '\'' || c == '\\'))
      quoted += '\\';
    quoted += c;
  }
  quoted += quote;
  return quoted;
}
