#include "TSqlText.h"

#include <cctype>

#include "AsciiText.h"

namespace {

bool IsNameChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_';
}

// Identifier characters of the SQL dialects we meet; bytes above 0x7F count, as in both
// PostgreSQL and SQLite, so a "$" or "E'" glued to a GBK identifier is not misread.
bool IsIdentifierChar(char c) {
  return IsNameChar(c) || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// Index just past a quoted run that opens at text[start] with quote; a doubled quote stays
// inside. An unterminated run reaches the end of the text.
std::size_t SkipQuoted(const std::string& text, std::size_t start, char quote, bool backslash) {
  std::size_t i = start + 1;
  while (i < text.size()) {
    if (backslash && text[i] == '\\') {
      i += 2;
    } else if (text[i] == quote) {
      if (i + 1 < text.size() && text[i + 1] == quote) {
        i += 2;
      } else {
        return i + 1;
      }
    } else {
      ++i;
    }
  }
  return text.size();
}

// PostgreSQL block comments nest.
std::size_t SkipBlockComment(const std::string& text, std::size_t start) {
  int depth = 0;
  std::size_t i = start;
  while (i < text.size()) {
    if (text.compare(i, 2, "/*") == 0) {
      ++depth;
      i += 2;
    } else if (text.compare(i, 2, "*/") == 0) {
      i += 2;
      if (--depth == 0)
        return i;
    } else {
      ++i;
    }
  }
  return text.size();
}

// A $tag$ opener at start, or nothing: returns the tag including both dollars.
std::string_view DollarTag(const std::string& text, std::size_t start) {
  std::size_t i = start + 1;
  if (i < text.size() && text[i] >= '0' && text[i] <= '9')
    return {};
  while (i < text.size() && IsNameChar(text[i]))
    ++i;
  if (i < text.size() && text[i] == '$')
    return std::string_view(text).substr(start, i + 1 - start);
  return {};
}

// Walks the text once; calls onParameter(offset, length) for each parameter,
// onSemicolon(offset) for each statement end and onComment(begin, end) for each comment.
template <typename TOnParameter, typename TOnSemicolon, typename TOnComment>
void Walk(const std::string& text, TOnParameter onParameter, TOnSemicolon onSemicolon,
          TOnComment onComment) {
  std::size_t i = 0;
  // Where the last parameter ended. The server sees a placeholder there, never a name, so
  // what follows it starts afresh: "$tag$" opens a quote, "E" was the name's and prefixes none.
  std::size_t parameterEnd = std::string::npos;
  while (i < text.size()) {
    const char c = text[i];
    const bool afterIdentifier = i > 0 && IsIdentifierChar(text[i - 1]) && i != parameterEnd;
    if (c == '\'') {
      // E'...' takes backslash escapes; the E must stand alone, not end a longer name.
      const bool escaped = afterIdentifier && (text[i - 1] == 'E' || text[i - 1] == 'e') &&
                           !(i > 1 && IsIdentifierChar(text[i - 2]));
      i = SkipQuoted(text, i, '\'', escaped);
    } else if (c == '"' || c == '`') {
      i = SkipQuoted(text, i, c, false);
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      const std::size_t end = text.find('\n', i);
      const std::size_t begin = i;
      i = end == std::string::npos ? text.size() : end;
      onComment(begin, i);
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const std::size_t begin = i;
      i = SkipBlockComment(text, i);
      onComment(begin, i);
    } else if (c == '$' && !afterIdentifier && !DollarTag(text, i).empty()) {
      const std::string_view tag = DollarTag(text, i);
      const std::size_t end = text.find(tag, i + tag.size());
      i = end == std::string::npos ? text.size() : end + tag.size();
    } else if (c == ':') {
      if (i + 1 < text.size() && text[i + 1] == ':') {
        i += 2;  // a cast
      } else {
        std::size_t end = i + 1;
        while (end < text.size() && IsNameChar(text[end]))
          ++end;
        if (end > i + 1) {
          onParameter(i, end - i);
          parameterEnd = end;
        }
        i = end;
      }
    } else {
      if (c == ';')
        onSemicolon(i);
      ++i;
    }
  }
}

bool IsBlank(std::string_view text) {
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c)))
      return false;
  }
  return true;
}

}  // namespace

TSqlText::TSqlText(std::string text) : Text_(std::move(text)) {
  Walk(
      Text_,
      [this](std::size_t offset, std::size_t length) {
        const std::string_view name = std::string_view(Text_).substr(offset + 1, length - 1);
        std::optional<std::size_t> index = FindParameter(name);
        if (!index) {
          index = Parameters_.size();
          Parameters_.emplace_back(name);
        }
        Occurrences_.push_back({offset, length, *index});
      },
      [](std::size_t) {}, [](std::size_t, std::size_t) {});
  Empty_ = SplitStatements(Text_).empty();
}

std::optional<std::size_t> TSqlText::FindParameter(std::string_view name) const {
  for (std::size_t i = 0; i < Parameters_.size(); ++i) {
    if (EqualsIgnoreAsciiCase(Parameters_[i], name))
      return i;
  }
  return std::nullopt;
}

std::string TSqlText::Rewrite(const std::function<std::string(std::size_t)>& placeholder) const {
  std::string out;
  out.reserve(Text_.size() + Occurrences_.size() * 4);
  std::size_t copied = 0;
  for (const TOccurrence& occurrence : Occurrences_) {
    out.append(Text_, copied, occurrence.Offset - copied);
    // A placeholder must stay a token of its own: "x:Code" as "x$1" would be one identifier,
    // "$:Code" as "$$1" would open a dollar-quoted string.
    if (!out.empty() && IsIdentifierChar(out.back()))
      out += ' ';
    out += placeholder(occurrence.Parameter);
    copied = occurrence.Offset + occurrence.Length;
    if (copied < Text_.size() && IsIdentifierChar(Text_[copied]))
      out += ' ';
  }
  out.append(Text_, copied);
  return out;
}

std::vector<std::string> TSqlText::SplitStatements(const std::string& script) {
  // Comments blanked out, so a chunk that holds nothing but a comment is dropped too.
  std::string code = script;
  std::vector<std::size_t> ends;
  Walk(
      script, [](std::size_t, std::size_t) {}, [&](std::size_t offset) { ends.push_back(offset); },
      [&](std::size_t begin, std::size_t end) {
        code.replace(begin, end - begin, end - begin, ' ');
      });
  ends.push_back(script.size());
  std::vector<std::string> statements;
  std::size_t start = 0;
  for (std::size_t end : ends) {
    if (!IsBlank(std::string_view(code).substr(start, end - start))) {
      statements.push_back(script.substr(start, end - start));
    }
    start = end + 1;
  }
  return statements;
}
