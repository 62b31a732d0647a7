/*
 * Reads the head of an HTTP/1.x request into a method, a path and an ordered list of fields, and
 * answers lookups on them. Parse strips the final empty line, splits off the request line and
 * checks method, target and version. It then takes each remaining line as a name and a trimmed
 * value. Field and FieldHasToken search that list with EqualIgnoringCase. Parse clears earlier
 * results first, and it sets the method and the path only when it succeeds.
 */
#include "THttpRequestHead.h"

namespace {

// Strips only space and tab, the two blanks allowed around a field value.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

bool IsTokenCharacter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Control bytes, space, DEL and every byte at or above 0x80 are never token characters; the
  // separators listed below are rejected as well.
  if (byte <= 0x20 || byte >= 0x7F)
    return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

}  // namespace

std::size_t THttpRequestHead::EndOf(std::string_view bytes) {
  // The end can never be 0, because the sequence is four bytes long, so 0 can stand for "not yet".
  // Example: "GET / HTTP/1.1\r\n\r\n" finds 14 and returns 18.
  const std::size_t end = bytes.find("\r\n\r\n");
  return end == std::string_view::npos ? 0 : end + 4;
}

bool THttpRequestHead::EqualIgnoringCase(std::string_view a, std::string_view b) {
  // Folds only ASCII letters; every other byte must match exactly.
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z')
      x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z')
      y = static_cast<char>(y - 'A' + 'a');
    if (x != y)
      return false;
  }
  return true;
}

bool THttpRequestHead::Parse(std::string_view head) {
  RequestMethod.clear();
  TargetPath.clear();
  Fields.clear();
  if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n")
    return false;
  // Keeps the CR LF of the last line. Every line then ends in CR LF, find never returns npos, and
  // remove_prefix stays in range.
  head.remove_suffix(2);  // every line below ends in CR LF
  std::size_t lineEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, lineEnd);
  head.remove_prefix(lineEnd + 2);

  const std::size_t firstSpace = requestLine.find(' ');
  const std::size_t lastSpace = requestLine.rfind(' ');
  // With a single space, rfind finds the same one, so the line cannot hold three parts.
  if (firstSpace == std::string_view::npos || lastSpace == firstSpace)
    return false;
  const std::string_view method = requestLine.substr(0, firstSpace);
  const std::string_view target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  const std::string_view version = requestLine.substr(lastSpace + 1);
  // Example: "GET /a b HTTP/1.1" yields the target "/a b", which the blank check rejects.
  if (method.empty() || target.empty() || target.front() != '/' ||
      target.find(' ') != std::string_view::npos ||
      (version != "HTTP/1.1" && version != "HTTP/1.0"))
    return false;
  for (const char c : method) {
    if (!IsTokenCharacter(c))
      return false;
  }
  for (const char c : target) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F)
      return false;
  }

  while (!head.empty()) {
    lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    head.remove_prefix(lineEnd + 2);
    const std::size_t colon = line.find(':');
    // A colon at 0 means an empty name.
    if (colon == 0 || colon == std::string_view::npos)
      return false;  // also a folded line, which begins with a blank
    const std::string_view name = line.substr(0, colon);
    for (const char c : name) {
      if (!IsTokenCharacter(c))
        return false;
    }
    const std::string_view value = Trim(line.substr(colon + 1));
    for (const char c : value) {
      // A lone CR or LF, or a NUL, can still sit inside a line because lines are split only on the
      // CR LF pair.
      if (c == '\r' || c == '\n' || c == '\0')
        return false;
    }
    // Repeated names are all kept in order; Field answers the first of them.
    Fields.emplace_back(std::string(name), std::string(value));
  }
  RequestMethod = std::string(method);
  // When there is no '?', find gives npos and substr keeps the whole target. Example: "/a?x=1"
  // gives "/a".
  TargetPath = std::string(target.substr(0, target.find('?')));
  return true;
}

const std::string* THttpRequestHead::Field(std::string_view name) const {
  for (const auto& [known, value] : Fields) {
    if (EqualIgnoringCase(known, name))
      return &value;
  }
  return nullptr;
}

bool THttpRequestHead::FieldHasToken(std::string_view name, std::string_view token) const {
  for (const auto& [known, value] : Fields) {
    if (!EqualIgnoringCase(known, name))
      continue;
    std::string_view rest = value;
    // Splits the value at commas and trims each item. Example: "keep-alive, Upgrade" matches the
    // token "upgrade". Every field with the name is searched, not only the first.
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      if (EqualIgnoringCase(Trim(rest.substr(0, comma)), token))
        return true;
      if (comma == std::string_view::npos)
        break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}
