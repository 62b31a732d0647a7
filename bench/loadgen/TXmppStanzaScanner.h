#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Cuts an XMPP stream, as it arrives, into the pieces a client acts on: the XML declaration,
// the stream's opening tag, each first-level element (a stanza, the stream's features, a SASL
// answer) whole, and the stream's end. It knows only as much XML as servers send on a
// client stream: tags, quoted attribute values, text; no comments, DOCTYPE or CDATA (the
// stream forbids them). Bounded: a stanza longer than kMaxStanza or nested deeper than
// kMaxDepth is an error, so a runaway peer costs no more than that.
//
// Incremental: Next is called with the bytes not yet consumed, from the start of the piece
// being cut; when it answers None it keeps how far it got, and the next call (with the same
// bytes and more after them) goes on from there rather than from the start, so a large
// stanza arriving in many reads is scanned about once.
//
// One scanner per connection; Reset when the connection (or the stream, after SASL) starts
// anew. Not thread-safe.
class TXmppStanzaScanner {
 public:
  static constexpr std::size_t kMaxStanza = 1024 * 1024;
  static constexpr int kMaxDepth = 32;

  enum class TKind : std::uint8_t {
    None,         // no whole piece yet: call again with more bytes
    Declaration,  // <?xml ...?>
    StreamOpen,   // <stream:stream ...>, which stays open
    StreamClose,  // </stream:stream>
    Element,      // a first-level element, start tag to end tag
    Error,        // bytes no server would send on a client stream
  };

  struct TPiece {
    TKind Kind = TKind::None;
    // Bytes to drop from the front of the input, whitespace before the piece included.
    std::size_t Consumed = 0;
    // The piece itself, inside the input.
    std::string_view Text;
  };

  TPiece Next(std::string_view data);
  void Reset();

 private:
  // Where the search for the next tag starts, counted from the start of the input; every tag
  // before it has been accounted for in Depth_.
  std::size_t Scanned_ = 0;
  // Elements open inside the current first-level element (0: between pieces).
  int Depth_ = 0;
  // Where the current piece starts, after the whitespace before it.
  std::size_t PieceStart_ = 0;
};
