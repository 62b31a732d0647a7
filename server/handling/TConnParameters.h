#pragma once

#include <string>
#include <string_view>
#include <vector>

// The part of a connection string after "backend://": a list "key=value key='quoted value'".
// Both backends read this shape: libpq quotes with '...' and backslash escapes, the SQLite
// backend with "..." and no escapes. A word without "=" is kept as a bare item (a SQLite file
// name). Never throws; a quote left open runs to the end of the text.
class TConnParameters {
 public:
  struct TItem {
    std::string Key;  // as written; empty for a bare word
    std::string Value;
  };

  explicit TConnParameters(std::string_view text);

  // Case-insensitive; bare words count as keys, so a file name "timeout" hides nothing.
  bool Has(std::string_view key) const;

  // value as one item of the list: unchanged when it needs no quotes, otherwise in quote with
  // backslash escapes for '\'' quotes. Double quotes admit no escape, so a value holding '"'
  // cannot be written with them; it is returned unchanged (and will not read back).
  static std::string Quote(std::string_view value, char quote);

  std::vector<TItem> Items;
  bool WellFormed = true;  // false when a quote is not closed
};
