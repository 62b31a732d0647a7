/*
 * Drives an XMPP client login and chat over plain TCP for the load generator and turns the
 * server's stanzas into load events. AppendLogin resets a client's TSession and opens the stream.
 * Consume feeds client.In through that session's TXmppStanzaScanner and passes each first-level
 * element to HandleElement. HandleElement moves Stage through features, SASL PLAIN, stream
 * restart, bind, an optional session and BecomeReady. Sessions_ is indexed by TLoadClient::Index
 * and grows on demand; Decoded_ is one buffer shared by all clients. Pushed presence updates a
 * per-session set of other users, so OnlineCount counts each user once.
 */
#include "TXmppProtocol.h"

#include <charconv>
#include <cstdio>
#include <utility>

#include "TLoadClient.h"
#include "TLoadEvents.h"

namespace {

// A resource of the same name on every connection: each account logs in once.
constexpr std::string_view kResource = "qel";
// These are the ids of our bind and session requests; HandleIq matches them against a result's id
// to tell which request was answered.
constexpr std::string_view kBindId = "bind";
constexpr std::string_view kSessionId = "sess";
// Presence from codes this far past the client's own code base is not one of ours.
constexpr std::uint64_t kMaxTrackedUsers = 4u << 20;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Standard Base64 with '=' padding. For example, "abcd" encodes its first three bytes as "YWJj" in
// the loop and the last byte as "ZA==" below.
std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) << 16 |
                                              static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                              static_cast<unsigned char>(bytes[i + 2]));
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const auto n =
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) << 16 |
                                   (two ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0));
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += two ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Text as XML character data or an attribute value in single quotes.
void AppendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
}

// Decodes the five entities XML predefines and numeric ones below 128; anything else is
// kept as it stands (our payloads are ASCII digits and letters).
void AppendDecoded(std::string& out, std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '&') {
      bool matched = false;
      for (const auto& [entity, c] : kEntities) {
        if (text.substr(i).starts_with(entity)) {
          out += c;
          i += entity.size();
          matched = true;
          break;
        }
      }
      const std::size_t semicolon = text.find(';', i);
      if (!matched && text.substr(i).starts_with("&#") && semicolon != std::string_view::npos) {
        unsigned value = 0;
        const std::string_view digits = text.substr(i + 2, semicolon - i - 2);
        const bool hex = digits.starts_with('x');
        const std::string_view number = hex ? digits.substr(1) : digits;
        const auto [end, ec] =
            std::from_chars(number.data(), number.data() + number.size(), value, hex ? 16 : 10);
        // The end check makes from_chars consume every character before ';', so "&#6x5;" is kept
        // as text.
        if (ec == std::errc() && end == number.data() + number.size() && value < 128) {
          out += static_cast<char>(value);
          i = semicolon + 1;
          matched = true;
        }
      }
      if (matched)
        continue;
    }
    out += text[i++];
  }
}

// The first-level element's name.
std::string_view ElementName(std::string_view element) {
  std::size_t end = 1;
  while (end < element.size() && !IsSpace(element[end]) && element[end] != '>' &&
         element[end] != '/')
    ++end;
  return element.substr(1, end - 1);
}

// Whether element holds a child start tag <name followed by a space, '/' or '>'.
bool HasChild(std::string_view element, std::string_view name) {
  // The search starts at 1 to skip the element's own start tag, and it matches start tags at any
  // depth. End tags never match, since their name follows a '/'. For example, "<bind " matches
  // name bind but "<binder" does not.
  for (std::size_t at = element.find('<', 1); at != std::string_view::npos;
       at = element.find('<', at + 1)) {
    const std::string_view rest = element.substr(at + 1);
    if (rest.starts_with(name) && rest.size() > name.size()) {
      const char next = rest[name.size()];
      if (IsSpace(next) || next == '/' || next == '>')
        return true;
    }
  }
  return false;
}

}  // namespace

TXmppProtocol::TXmppProtocol(std::string domain) : Domain_(std::move(domain)) {}

// This looks only inside the opening start tag, stopping at its '>' or '/'. A '>' inside a quoted
// value does not stop it, because the value is skipped by finding its closing quote. A missing
// attribute gives a default view; a present empty one gives an empty view too, so callers cannot
// tell them apart with empty().
std::string_view TXmppProtocol::Attribute(std::string_view element, std::string_view name) {
  std::size_t i = 1;
  while (i < element.size() && !IsSpace(element[i]) && element[i] != '>' && element[i] != '/')
    ++i;
  while (i < element.size()) {
    while (i < element.size() && IsSpace(element[i]))
      ++i;
    if (i >= element.size() || element[i] == '>' || element[i] == '/')
      return {};
    const std::size_t nameStart = i;
    while (i < element.size() && element[i] != '=' && !IsSpace(element[i]) && element[i] != '>')
      ++i;
    const std::string_view found = element.substr(nameStart, i - nameStart);
    while (i < element.size() && IsSpace(element[i]))
      ++i;
    if (i >= element.size() || element[i] != '=')
      return {};
    ++i;
    while (i < element.size() && IsSpace(element[i]))
      ++i;
    if (i >= element.size() || (element[i] != '\'' && element[i] != '"'))
      return {};
    const char quote = element[i++];
    const std::size_t valueEnd = element.find(quote, i);
    if (valueEnd == std::string_view::npos)
      return {};
    if (found == name)
      return element.substr(i, valueEnd - i);
    i = valueEnd + 1;
  }
  return {};
}

// When there is no body or the body is <body/>, this returns a default view with null data.
// HandleElement tests for that null data, so "<body></body>" still yields a chat with empty
// content. Names such as "<bodyx" are skipped.
std::string_view TXmppProtocol::BodyText(std::string_view element) {
  for (std::size_t at = element.find("<body", 1); at != std::string_view::npos;
       at = element.find("<body", at + 5)) {
    const std::size_t tagEnd = element.find('>', at);
    if (tagEnd == std::string_view::npos)
      return {};
    // tagEnd is at least at + 5, because "<body" is five characters, so this read stays inside
    // element.
    const char next = element[at + 5];
    if (next == '>' || IsSpace(next)) {
      if (element[tagEnd - 1] == '/')
        return {};  // <body/>
      const std::size_t close = element.find("</body>", tagEnd + 1);
      if (close == std::string_view::npos)
        return {};
      return element.substr(tagEnd + 1, close - tagEnd - 1);
    }
  }
  return {};
}

// For example, "42@host/qel" gives "42". A JID with no '@', such as the server's own address,
// gives an empty view.
std::string_view TXmppProtocol::CodeOf(std::string_view jid) {
  const std::size_t at = jid.find('@');
  return at == std::string_view::npos ? std::string_view() : jid.substr(0, at);
}

// A later call with a higher Index may reallocate Sessions_, so a returned reference is held only
// within one Consume or AppendLogin call.
TXmppProtocol::TSession& TXmppProtocol::SessionOf(const TLoadClient& client) {
  if (Sessions_.size() <= client.Index)
    Sessions_.resize(client.Index + 1);
  return Sessions_[client.Index];
}

// This is called at login and again after SASL success, when both sides restart the stream.
void TXmppProtocol::AppendStreamOpen(TLoadClient& client) const {
  client.Out.Append("<?xml version='1.0'?><stream:stream to='" + Domain_ +
                    "' xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'"
                    " version='1.0'>");
}

void TXmppProtocol::AppendLogin(TLoadClient& client) {
  TSession& session = SessionOf(client);
  // Resetting clears the scanner position, the stage and the online set left from any earlier
  // connection of this client.
  session = TSession();
  AppendStreamOpen(client);
}

void TXmppProtocol::AppendChat(TLoadClient& client, std::string_view toCode,
                               std::string_view content) {
  std::string stanza;
  // The fixed markup takes 51 bytes, so 64 covers it. Escaping can still grow the content beyond
  // this reserve.
  stanza.reserve(64 + toCode.size() + Domain_.size() + content.size());
  stanza += "<message type='chat' to='";
  stanza += toCode;
  stanza += '@';
  stanza += Domain_;
  stanza += "'><body>";
  AppendEscaped(stanza, content);
  stanza += "</body></message>";
  client.Out.Append(stanza);
}

bool TXmppProtocol::Consume(TLoadClient& client, TLoadEvents& events) {
  TSession& session = SessionOf(client);
  // Each pass re-reads from InStart, which was advanced by the previous piece. The loop also stops
  // once the client is Closed.
  while (client.State != TLoadClient::TState::Closed) {
    const std::string_view data(client.In.data() + client.InStart,
                                client.In.size() - client.InStart);
    const TXmppStanzaScanner::TPiece piece = session.Scanner.Next(data);
    // InStart moves before the piece is handled, so bytes of an element that ends the connection
    // are not read again.
    client.InStart += piece.Consumed;
    switch (piece.Kind) {
      case TXmppStanzaScanner::TKind::None:
        return true;
      case TXmppStanzaScanner::TKind::Error:
      case TXmppStanzaScanner::TKind::StreamClose:
        return false;
      case TXmppStanzaScanner::TKind::Declaration:
      // The XML declaration and the server's stream header carry nothing the login needs.
      case TXmppStanzaScanner::TKind::StreamOpen:
        break;
      case TXmppStanzaScanner::TKind::Element:
        if (!HandleElement(client, session, piece.Text, events))
          return false;
        break;
    }
  }
  return true;
}

bool TXmppProtocol::HandleElement(TLoadClient& client, TSession& session, std::string_view element,
                                  TLoadEvents& events) {
  const std::string_view name = ElementName(element);
  if (name == "message") {
    if (Attribute(element, "type") == "error")
      return true;  // counted as lost by the generator, as it should be
    const std::string_view body = BodyText(element);
    if (body.data() == nullptr)
      return true;  // chat states and the like
    std::string_view content = body;
    // Decoding happens only when an entity may be present, which avoids a copy for the usual plain
    // body. content then lives in Decoded_ until the next decoded body.
    if (body.find('&') != std::string_view::npos) {
      Decoded_.clear();
      AppendDecoded(Decoded_, body);
      content = Decoded_;
    }
    events.OnChat(client, CodeOf(Attribute(element, "from")), content);
  } else if (name == "presence") {
    HandlePresence(client, session, element, events);
  } else if (name == "iq") {
    HandleIq(client, session, element, events);
  } else if (name == "stream:features") {
    // Features arrive twice, before SASL and after the stream restart, and Stage tells which set
    // this is. Features seen in any other stage are ignored.
    if (session.Stage == TStage::AwaitFeatures) {
      // This is a literal text search, so the mechanism must be written with no whitespace around
      // PLAIN.
      if (element.find(">PLAIN</mechanism>") == std::string_view::npos) {
        if (!ToldNoPlain_) {
          std::fprintf(stderr,
                       "qel_loadgen: the server offers no SASL PLAIN on plain TCP "
                       "(TLS required, or unencrypted PLAIN refused)\n");
          ToldNoPlain_ = true;
        }
        events.OnLoggedIn(client, false);
        return true;
      }
      std::string credentials;
      // The PLAIN message is an empty authorization id, NUL, user, NUL, password, with the code
      // used as both user and password. For example, code "7" gives bytes 0, '7', 0, '7', encoded
      // as "ADcANw==".
      credentials += '\0';
      credentials += client.Code;
      credentials += '\0';
      credentials += client.Code;
      client.Out.Append("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" +
                        Base64(credentials) + "</auth>");
      session.Stage = TStage::Authenticating;
    } else if (session.Stage == TStage::AwaitBindFeatures) {
      // Without bind offered, the login cannot complete, and false ends the connection.
      if (!HasChild(element, "bind"))
        return false;
      session.SessionOffered = HasChild(element, "session");
      client.Out.Append("<iq type='set' id='" + std::string(kBindId) +
                        "'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>" +
                        std::string(kResource) + "</resource></bind></iq>");
      session.Stage = TStage::Binding;
    }
  } else if (name == "success") {
    // success or failure outside Authenticating breaks the expected order and ends the connection.
    if (session.Stage != TStage::Authenticating)
      return false;
    // The stream starts over on both sides; the server's new header follows.
    session.Stage = TStage::AwaitBindFeatures;
    AppendStreamOpen(client);
  } else if (name == "failure") {
    if (session.Stage != TStage::Authenticating)
      return false;
    // The stream stays open after a failed login, and Stage stays Authenticating.
    events.OnLoggedIn(client, false);
  } else if (name == "stream:error") {
    return false;
  }
  return true;
}

void TXmppProtocol::HandleIq(TLoadClient& client, TSession& session, std::string_view element,
                             TLoadEvents& events) {
  const std::string_view type = Attribute(element, "type");
  const std::string_view id = Attribute(element, "id");
  if (type == "get" || type == "set") {
    // A server's ping gets its pong; any other request is answered as not served, so the
    // server never waits on us.
    std::string reply = "<iq type='";
    const bool ping = HasChild(element, "ping");
    reply += ping ? "result" : "error";
    reply += "' id='";
    // The id is escaped because it is echoed inside single quotes; from is copied raw.
    AppendEscaped(reply, id);
    const std::string_view from = Attribute(element, "from");
    if (!from.empty()) {
      reply += "' to='";
      reply += from;
    }
    reply += ping ? "'/>"
                  : "'><error type='cancel'><service-unavailable "
                    "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>";
    client.Out.Append(reply);
    return;
  }
  const bool ok = type == "result";
  // A result or error is acted on only when it answers the request the current stage waits for.
  // Any other is ignored.
  if (session.Stage == TStage::Binding && id == kBindId) {
    if (!ok) {
      events.OnLoggedIn(client, false);
    } else if (session.SessionOffered) {
      client.Out.Append("<iq type='set' id='" + std::string(kSessionId) +
                        "'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>");
      session.Stage = TStage::StartingSession;
    } else {
      BecomeReady(client, session, events);
    }
  } else if (session.Stage == TStage::StartingSession && id == kSessionId) {
    if (ok) {
      BecomeReady(client, session, events);
    } else {
      events.OnLoggedIn(client, false);
    }
  }
}

void TXmppProtocol::BecomeReady(TLoadClient& client, TSession& session, TLoadEvents& events) {
  // Initial presence: from here on the server pushes the contacts' presence to us and ours
  // to them, as our own server does right after a login.
  client.Out.Append("<presence/>");
  session.Stage = TStage::Ready;
  // Presence that arrived before Ready is already in OnlineOthers, so the count is right from the
  // first event.
  client.OnlineCount = 1 + session.OnlineOthers;
  events.OnLoggedIn(client, true);
}

void TXmppProtocol::HandlePresence(TLoadClient& client, TSession& session, std::string_view element,
                                   TLoadEvents& events) {
  const std::string_view type = Attribute(element, "type");
  // Only stanzas with no type or with type unavailable change the set. Other types only refresh
  // OnlineCount and are reported.
  const bool available = type.empty();
  if (available || type == "unavailable") {
    const std::string_view code = CodeOf(Attribute(element, "from"));
    std::uint64_t from = 0;
    std::uint64_t own = 0;
    // The whole code must be digits, so the server's address, whose code is empty, is skipped.
    const auto parsedFrom = std::from_chars(code.data(), code.data() + code.size(), from);
    std::from_chars(client.Code.data(), client.Code.data() + client.Code.size(), own);
    // Codes are the code base plus the client's index, so the base is ours less our index.
    const std::uint64_t base = own - client.Index;
    if (parsedFrom.ec == std::errc() && parsedFrom.ptr == code.data() + code.size() &&
        from != own && from >= base && from - base < kMaxTrackedUsers) {
      const std::size_t slot = static_cast<std::size_t>(from - base);
      if (session.Online.size() <= slot)
        session.Online.resize(slot + 1);
      // A repeated presence with the same state changes nothing, which keeps each user counted
      // once.
      if (session.Online[slot] != available) {
        session.Online[slot] = available;
        if (available) {
          ++session.OnlineOthers;
        } else {
          --session.OnlineOthers;
        }
      }
    }
  }
  // The client counts itself only once it is Ready.
  client.OnlineCount = (session.Stage == TStage::Ready ? 1 : 0) + session.OnlineOthers;
  events.OnPresence(client, element.size());
}
