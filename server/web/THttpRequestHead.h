#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The head of one HTTP/1.x request: the request line and the header fields, read from the
// bytes before the empty line. Strict: CR LF line ends, no folded lines, field names without
// blanks, nothing but blanks around values. Not thread safe.
class THttpRequestHead {
 public:
  // Where the head ends in bytes (just past its empty line), or 0 while it has not ended.
  static std::size_t EndOf(std::string_view bytes);
  // Reads the head (the bytes up to EndOf); false when it is not a well-formed request.
  bool Parse(std::string_view head);

  const std::string& Method() const { return RequestMethod; }
  // The path of the target, without its query.
  const std::string& Path() const { return TargetPath; }
  // The value of the field named name (any letter case), or null. A field given twice
  // answers its first value.
  const std::string* Field(std::string_view name) const;
  // Whether the field's comma-separated list holds token (any letter case).
  bool FieldHasToken(std::string_view name, std::string_view token) const;

  static bool EqualIgnoringCase(std::string_view a, std::string_view b);

 private:
  std::string RequestMethod;
  std::string TargetPath;
  std::vector<std::pair<std::string, std::string>> Fields;
};
