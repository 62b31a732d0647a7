#include "TXmppStanzaScanner.h"

#include <cstring>

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The end of the tag that starts at data[at] == '<': the index just past its '>', skipping
// '>' inside quoted attribute values; 0 when the tag is not complete yet.
std::size_t TagEnd(std::string_view data, std::size_t at) {
  char quote = 0;
  for (std::size_t i = at + 1; i < data.size(); ++i) {
    const char c = data[i];
    if (quote != 0) {
      if (c == quote)
        quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    } else if (c == '<') {
      return std::string_view::npos;  // a tag inside a tag: broken
    }
  }
  return 0;
}

// The element name of a start or end tag text ("<name ...>" or "</name>").
std::string_view TagName(std::string_view tag) {
  std::size_t begin = tag[1] == '/' ? 2 : 1;
  std::size_t end = begin;
  while (end < tag.size() && !IsSpace(tag[end]) && tag[end] != '>' && tag[end] != '/')
    ++end;
  return tag.substr(begin, end - begin);
}

constexpr std::string_view kStreamName = "stream:stream";

}  // namespace

void TXmppStanzaScanner::Reset() {
  Scanned_ = 0;
  Depth_ = 0;
  PieceStart_ = 0;
}

TXmppStanzaScanner::TPiece TXmppStanzaScanner::Next(std::string_view data) {
  TPiece piece;
  const auto fail = [&piece]() {
    piece.Kind = TKind::Error;
    return piece;
  };
  const auto done = [this, &piece, data](TKind kind, std::size_t end) {
    piece.Kind = kind;
    piece.Consumed = end;
    piece.Text = data.substr(PieceStart_, end - PieceStart_);
    Reset();
    return piece;
  };
  if (Scanned_ > data.size())
    Reset();  // the caller dropped the bytes it had shown us: start over
  while (true) {
    if (Depth_ == 0) {
      // Between pieces only whitespace may come (a keepalive is a lone space).
      while (Scanned_ < data.size() && IsSpace(data[Scanned_]))
        ++Scanned_;
      if (Scanned_ == data.size()) {
        // Whitespace alone is consumed at once, so it never piles up.
        piece.Consumed = Scanned_;
        Scanned_ = 0;
        PieceStart_ = 0;
        return piece;
      }
      if (data[Scanned_] != '<')
        return fail();
      PieceStart_ = Scanned_;
    } else {
      const void* lt = std::memchr(data.data() + Scanned_, '<', data.size() - Scanned_);
      if (lt == nullptr) {
        Scanned_ = data.size();
        return data.size() - PieceStart_ > kMaxStanza ? fail() : piece;
      }
      Scanned_ = static_cast<std::size_t>(static_cast<const char*>(lt) - data.data());
    }
    const std::size_t tagStart = Scanned_;
    const std::size_t tagEnd = TagEnd(data, tagStart);
    if (tagEnd == std::string_view::npos)
      return fail();
    if (tagEnd == 0) {
      // Rescanned from its '<' next time: tags are short, text is what may be long.
      return data.size() - PieceStart_ > kMaxStanza ? fail() : piece;
    }
    if (tagEnd - PieceStart_ > kMaxStanza)
      return fail();
    const std::string_view tag = data.substr(tagStart, tagEnd - tagStart);
    Scanned_ = tagEnd;
    if (tag.size() < 3)
      return fail();  // "<>"
    if (tag[1] == '?') {
      if (Depth_ != 0 || !tag.starts_with("<?xml") || !tag.ends_with("?>"))
        return fail();
      return done(TKind::Declaration, tagEnd);
    }
    if (tag[1] == '!')
      return fail();
    const bool endTag = tag[1] == '/';
    const bool selfClosing = tag[tag.size() - 2] == '/';
    if (Depth_ == 0) {
      if (TagName(tag) == kStreamName && !selfClosing)
        return done(endTag ? TKind::StreamClose : TKind::StreamOpen, tagEnd);
      if (endTag)
        return fail();
      if (selfClosing)
        return done(TKind::Element, tagEnd);
      Depth_ = 1;
      continue;
    }
    if (endTag) {
      if (--Depth_ == 0)
        return done(TKind::Element, tagEnd);
    } else if (!selfClosing && ++Depth_ > kMaxDepth) {
      return fail();
    }
  }
}
