/*
 * Parses JSON text into TJsonValue with a recursive descent reader, and writes values back as
 * compact JSON. TReader walks Text with a single cursor, At. Document calls Value, which picks
 * Object, Array, String, a literal or Number by the first byte. Each of these leaves At just past
 * what it consumed and answers false on the first error. Every container adds one to the depth,
 * and that depth is checked against kMaxDepth before the container is read.
 */
#include "TJsonValue.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace {

class TReader {
 public:
  explicit TReader(std::string_view text) : Text(text) {}

  // Blanks may surround the single value, but any other byte after it fails the document.
  bool Document(TJsonValue& value) {
    SkipBlanks();
    if (!Value(value, 0))
      return false;
    SkipBlanks();
    return At == Text.size();
  }

 private:
  void SkipBlanks() {
    while (At < Text.size() &&
           (Text[At] == ' ' || Text[At] == '\t' || Text[At] == '\n' || Text[At] == '\r'))
      ++At;
  }
  bool Take(char c) {
    if (At < Text.size() && Text[At] == c) {
      ++At;
      return true;
    }
    return false;
  }
  // substr clamps at the end of the text, so a cut-off word such as "tru" compares unequal.
  bool Word(std::string_view word) {
    if (Text.substr(At, word.size()) != word)
      return false;
    At += word.size();
    return true;
  }

  // depth is that of the enclosing container, and a container reads with depth + 1. Example: in
  // "[[1]]" the outer array is at 1 and the inner at 2; seventeen nested arrays fail.
  bool Value(TJsonValue& value, int depth) {
    if (At >= Text.size())
      return false;
    switch (Text[At]) {
      case '{':
        return Object(value, depth + 1);
      case '[':
        return Array(value, depth + 1);
      case '"': {
        std::string text;
        if (!String(text))
          return false;
        value = TJsonValue(std::move(text));
        return true;
      }
      case 't':
        // The value is set before the word is checked. When the check fails, the whole parse fails
        // and Parse discards the value.
        value = TJsonValue(true);
        return Word("true");
      case 'f':
        value = TJsonValue(false);
        return Word("false");
      case 'n':
        value = TJsonValue();
        return Word("null");
      default:
        return Number(value);
    }
  }

  bool Object(TJsonValue& value, int depth) {
    if (depth > TJsonValue::kMaxDepth)
      return false;
    ++At;  // '{'
    TJsonValue::TObject members;
    SkipBlanks();
    if (Take('}')) {
      value = TJsonValue(std::move(members));
      return true;
    }
    for (;;) {
      SkipBlanks();
      std::string name;
      if (At >= Text.size() || Text[At] != '"' || !String(name))
        return false;
      SkipBlanks();
      if (!Take(':'))
        return false;
      SkipBlanks();
      TJsonValue member;
      if (!Value(member, depth))
        return false;
      // A repeated name overwrites in place. Example: {"a":1,"b":2,"a":3} keeps a=3 at the first
      // position and b second. The search is linear, so n members cost about n²/2 comparisons.
      bool replaced = false;
      for (auto& [known, old] : members) {
        if (known == name) {
          old = std::move(member);
          replaced = true;
          break;
        }
      }
      if (!replaced)
        members.emplace_back(std::move(name), std::move(member));
      SkipBlanks();
      if (Take('}'))
        break;
      if (!Take(','))
        return false;
    }
    value = TJsonValue(std::move(members));
    return true;
  }

  bool Array(TJsonValue& value, int depth) {
    if (depth > TJsonValue::kMaxDepth)
      return false;
    ++At;  // '['
    TJsonValue::TArray items;
    SkipBlanks();
    if (Take(']')) {
      value = TJsonValue(std::move(items));
      return true;
    }
    for (;;) {
      SkipBlanks();
      TJsonValue item;
      if (!Value(item, depth))
        return false;
      items.push_back(std::move(item));
      SkipBlanks();
      if (Take(']'))
        break;
      if (!Take(','))
        return false;
    }
    value = TJsonValue(std::move(items));
    return true;
  }

  // Takes exactly four hex digits in either case. At moves forward even on failure, which is
  // harmless because the parse then fails.
  bool Hex4(std::uint32_t& unit) {
    if (At + 4 > Text.size())
      return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = Text[At++];
      unit <<= 4;
      if (c >= '0' && c <= '9')
        unit |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        unit |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        unit |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  // Encodes one code point as UTF-8 in 1 to 4 bytes. Example: 0xE9 becomes C3 A9.
  static void AppendUtf8(std::uint32_t code, std::string& out) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  bool String(std::string& out) {
    ++At;  // '"'
    for (;;) {
      if (At >= Text.size())
        return false;
      const char c = Text[At++];
      if (c == '"')
        return true;
      // Raw bytes at or above 0x80 are copied unchanged; the text is taken to be UTF-8 already.
      if (static_cast<unsigned char>(c) < 0x20)
        return false;  // control characters must be escaped
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (At >= Text.size())
        return false;
      switch (Text[At++]) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t unit = 0;
          if (!Hex4(unit))
            return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF)
            return false;  // a low surrogate alone
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!Word("\\u") || !Hex4(low) || low < 0xDC00 || low > 0xDFFF)
              return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(unit, out);
          break;
        }
        default:
          return false;
      }
    }
  }

  bool Number(TJsonValue& value) {
    // The grammar first (from_chars alone would take "01", "1." or "+1").
    const std::size_t start = At;
    Take('-');
    // After a leading 0 no more integer digits are taken. In "01" the '1' is left unread, so
    // Document or the enclosing container fails on it.
    if (Take('0')) {
    } else if (At < Text.size() && Text[At] >= '1' && Text[At] <= '9') {
      while (At < Text.size() && Text[At] >= '0' && Text[At] <= '9')
        ++At;
    } else {
      return false;
    }
    if (Take('.')) {
      const std::size_t digits = At;
      while (At < Text.size() && Text[At] >= '0' && Text[At] <= '9')
        ++At;
      if (At == digits)
        return false;
    }
    // The exponent sign is optional and takes at most one of '+' or '-'.
    if (Take('e') || Take('E')) {
      if (!Take('+'))
        Take('-');
      const std::size_t digits = At;
      while (At < Text.size() && Text[At] >= '0' && Text[At] <= '9')
        ++At;
      if (At == digits)
        return false;
    }
    double number = 0;
    // The checked text is converted with from_chars. A value too large for a double, such as
    // "1e400", gives an error and is rejected; the isfinite check refuses anything not finite as
    // well.
    const auto [end, error] = std::from_chars(Text.data() + start, Text.data() + At, number);
    if (error != std::errc() || end != Text.data() + At || !std::isfinite(number))
      return false;
    value = TJsonValue(number);
    return true;
  }

  std::string_view Text;
  std::size_t At = 0;
};

}  // namespace

// Parses into a temporary, so a failure never leaves a half-built value; the caller's value
// becomes null instead.
bool TJsonValue::Parse(std::string_view text, TJsonValue& value) {
  TJsonValue parsed;
  if (!TReader(text).Document(parsed)) {
    value = TJsonValue();
    return false;
  }
  value = std::move(parsed);
  return true;
}

// Answers the first match. The reader keeps names unique, but a TObject built in code may repeat
// them.
const TJsonValue* TJsonValue::Member(std::string_view name) const {
  const TObject* object = Object();
  if (object == nullptr)
    return nullptr;
  for (const auto& [known, member] : *object) {
    if (known == name)
      return &member;
  }
  return nullptr;
}

void TJsonValue::WriteString(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\u00";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

void TJsonValue::Write(std::string& out) const {
  if (IsNull()) {
    out += "null";
  } else if (const bool* flag = Bool()) {
    out += *flag ? "true" : "false";
  } else if (const double* number = Number()) {
    if (!std::isfinite(*number)) {
      out.push_back('0');
      return;
    }
    char digits[32];
    // Shortest text that reads back as the same double: the wire's time survives the trip.
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, *number);
    // The 32-byte buffer holds any shortest double text, which is at most 24 characters. If
    // to_chars fails, nothing is appended.
    out.append(digits, error == std::errc() ? end : digits);
  } else if (const std::string* text = String()) {
    WriteString(*text, out);
  } else if (const TArray* items = Array()) {
    out.push_back('[');
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (i != 0)
        out.push_back(',');
      (*items)[i].Write(out);
    }
    out.push_back(']');
  } else if (const TObject* members = Object()) {
    out.push_back('{');
    bool first = true;
    // Members are written in their stored order, with no blanks.
    for (const auto& [name, member] : *members) {
      if (!first)
        out.push_back(',');
      first = false;
      WriteString(name, out);
      out.push_back(':');
      member.Write(out);
    }
    out.push_back('}');
  }
}
