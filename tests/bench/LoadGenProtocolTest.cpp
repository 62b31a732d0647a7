// The load generator's protocol halves and buffers: a miscount here would make every figure
// of bench/compare wrong without any run failing.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "MessageTypes.h"
#include "TIrcProtocol.h"
#include "TLatencyStats.h"
#include "TLoadClient.h"
#include "TLoadEvents.h"
#include "TMessageObject.h"
#include "TOutBuffer.h"
#include "TQelProtocol.h"
#include "TWebConnection.h"
#include "TWebFrameCodec.h"
#include "TWebSocketFramer.h"
#include "TWsProtocol.h"
#include "TXmppProtocol.h"
#include "TXmppStanzaScanner.h"

namespace {

// Records what a protocol reports.
class TRecordedEvents : public TLoadEvents {
 public:
  // Each call appends its flag in arrival order, so a test can compare the whole sequence of
  // outcomes and not only the last one.
  void OnRegistered(TLoadClient&, bool ok) override { Registered.push_back(ok); }
  void OnLoggedIn(TLoadClient&, bool ok) override { LoggedIn.push_back(ok); }
  // The count stored is the client's OnlineCount as it stands when the event fires, so each entry
  // shows the count after one presence report. The bytes of all reports are summed into one total.
  void OnPresence(TLoadClient& client, std::size_t bytes) override {
    Presence.push_back(client.OnlineCount);
    PresenceBytes += bytes;
  }
  // The views are copied into owned strings because a string_view owns nothing, and the record
  // must outlive whatever they refer to.
  void OnChat(TLoadClient&, std::string_view fromCode, std::string_view content) override {
    Chats.emplace_back(std::string(fromCode), std::string(content));
  }

  // Every vector holds one entry per event in the order the events came; an empty vector means the
  // event never fired.
  std::vector<bool> Registered;
  std::vector<bool> LoggedIn;
  std::vector<std::size_t> Presence;
  std::size_t PresenceBytes = 0;
  std::vector<std::pair<std::string, std::string>> Chats;
};

// Builds the qel wire bytes of one message by serializing a TMessageObject. Tests concatenate
// these to make a stream as the server would send it.
std::string Frame(std::uint8_t type, std::string from, std::string to, std::string content,
                  std::uint8_t result) {
  TMessageObject message;
  message.MsgType = type;
  message.FromCode = std::move(from);
  message.ToCode = std::move(to);
  message.Content = std::move(content);
  message.ResultCode = result;
  message.Serialize();
  // Only FrameSize bytes are copied from FrameData, so the string is exactly one frame with
  // nothing after it.
  return std::string(reinterpret_cast<const char*>(message.FrameData()), message.FrameSize());
}

// Only Code is set. All other client state keeps its defaults, so counts and input offsets start
// from there.
TLoadClient ClientWithCode(const std::string& code) {
  TLoadClient client;
  client.Code = code;
  return client;
}

TEST(QelLoadProtocol, CutsFramesArrivingInPiecesAndCountsOnlineCodes) {
  // The content lists three codes, each ended by CRLF; this is the list the presence event counts.
  const std::string presence = Frame(mtPresence, "*", "", "100000\r\n100001\r\n100002\r\n", 0);
  // Five frames back to back: a login with result 2 and one code in its content, the presence, a
  // chat, a register with result 0, and a login with result 1. The expectations below read result
  // 2 on a login as success and result 1 as failure, and result 0 on a register as success.
  const std::string bytes = Frame(mtLogin, "100000",
                                  "n\x01"
                                  "1\x01"
                                  "1",
                                  "100000\r\n", 2) +
                            presence + Frame(mtChat, "100001", "100000", "7 123", 0) +
                            Frame(mtRegister, "100003", "", "", 0) +
                            Frame(mtLogin, "100004", "", "", 1);
  TQelProtocol protocol;
  TRecordedEvents events;
  TLoadClient client = ClientWithCode("100000");
  // One byte at a time: every frame boundary falls at every possible place.
  for (const char byte : bytes) {
    client.In += byte;
    // A partial frame is not an error: Consume must return true while it waits for the rest.
    ASSERT_TRUE(protocol.Consume(client, events));
  }
  // InStart reaching In.size() means every byte fed was consumed; anything left over would mean a
  // frame was never cut.
  EXPECT_EQ(client.InStart, client.In.size());
  EXPECT_EQ(events.LoggedIn, (std::vector<bool>{true, false}));
  // The first entry comes from the login's content, which lists one code; the second comes from
  // the presence frame's three codes.
  EXPECT_EQ(events.Presence, (std::vector<std::size_t>{1, 3}));
  // The two reports are counted differently. The login adds only its content, 8 bytes for
  // "100000\r\n", while the presence frame adds its whole frame size.
  EXPECT_EQ(events.PresenceBytes, std::string("100000\r\n").size() + presence.size());
  ASSERT_EQ(events.Chats.size(), 1u);
  EXPECT_EQ(events.Chats[0], std::make_pair(std::string("100001"), std::string("7 123")));
  EXPECT_EQ(events.Registered, (std::vector<bool>{true}));
}

TEST(QelLoadProtocol, RejectsFrameLengthsOutsideTheLimits) {
  // Each candidate length is checked on its own fresh protocol and client, so one refusal cannot
  // affect the next case.
  for (const std::int32_t length : {0, 57, -1, TQelProtocol::kMaxFrameLength + 1}) {
    TQelProtocol protocol;
    TRecordedEvents events;
    TLoadClient client = ClientWithCode("100000");
    // The length is copied as its four in-memory bytes, which means host byte order.
    client.In.assign(reinterpret_cast<const char*>(&length), 4);
    // Seventy zero bytes follow, so a refusal cannot be confused with Consume waiting for more
    // input.
    client.In.append(70, '\0');
    // The failing length is printed with the failure.
    EXPECT_FALSE(protocol.Consume(client, events)) << length;
  }
}

TEST(QelLoadProtocol, PresenceWithTruncatedLengthsNeverReadsPastTheFrame) {
  // Content declares far more bytes than the frame holds: counted only within the frame.
  std::string frame = Frame(mtPresence, "*", "", "1\r\n2\r\n", 0);
  // 1 << 20 is 1048576, far beyond the few bytes the frame's content really holds.
  const std::int32_t bogus = 1 << 20;
  // Offset 14 is 4 + 1 + 4 + 1 + 4, which is where this test puts the content's declared length,
  // after the fields before it. Only those four bytes are overwritten; the frame's own length at
  // offset 0 stays as it was.
  frame.replace(4 + 1 + 4 + 1 + 4, 4, reinterpret_cast<const char*>(&bogus), 4);
  TQelProtocol protocol;
  TRecordedEvents events;
  TLoadClient client = ClientWithCode("100000");
  client.In = frame;
  // The oversized declared length does not end the stream: Consume still succeeds, and only the
  // bytes inside the frame are read.
  ASSERT_TRUE(protocol.Consume(client, events));
  ASSERT_EQ(events.Presence.size(), 1u);
  // Two codes, "1" and "2", lie within the frame, so the count is 2.
  EXPECT_EQ(events.Presence[0], 2u);
}

TEST(IrcLoadProtocol, HandlesTheLinesOfEachWorkload) {
  TIrcProtocol protocol;
  TRecordedEvents events;
  TLoadClient client = ClientWithCode("100000");
  // The batch covers each case once: a NOTICE to ignore, a PING to answer, the 001 welcome, the
  // client's own JOIN, a 353 names reply whose names carry an '@' prefix on one, the 366 end of
  // names, another user's JOIN, a PRIVMSG ended by a bare LF, and a PRIVMSG with no line end yet.
  client.In =
      ":srv NOTICE * :*** Looking up your hostname\r\n"
      "PING :token1\r\n"
      ":srv 001 u100000 :Welcome\r\n"
      ":u100000!~u100000@localhost JOIN :#qelbench\r\n"
      ":srv 353 u100000 = #qelbench :u100000 @u100001 u100002\r\n"
      ":srv 366 u100000 #qelbench :End of NAMES list\r\n"
      ":u100003!~u100003@localhost JOIN :#qelbench\r\n"
      ":u100001!~u100001@localhost PRIVMSG u100000 :42 987\n"
      ":u100002!~u100002@localhost PRIVMSG u100000 :unfinish";
  // The whole batch is handled in one call; the last, unfinished line must be left in place and
  // not reported.
  ASSERT_TRUE(protocol.Consume(client, events));
  EXPECT_EQ(events.LoggedIn, (std::vector<bool>{true}));
  EXPECT_EQ(client.OnlineCount, 4u);  // three names, then one more JOIN; its own JOIN adds none
  ASSERT_EQ(events.Chats.size(), 1u);
  // The sender's code is the nick without its leading 'u'. The bare LF still ends the line.
  EXPECT_EQ(events.Chats[0], std::make_pair(std::string("100001"), std::string("42 987")));
  // The PONG waits to be written.
  EXPECT_EQ(client.Out.Size(), std::string("PONG :token1\r\n").size());
  // The unfinished line stays until its end arrives.
  client.In += "ed\r\n";
  // Consume is called again on the same buffer, so it must resume at the start of the line it
  // kept.
  ASSERT_TRUE(protocol.Consume(client, events));
  ASSERT_EQ(events.Chats.size(), 2u);
  EXPECT_EQ(events.Chats[1].second, "unfinished");
}

// The 433 reply makes the login fail and reports false once; the ERROR line then makes Consume
// return false.
TEST(IrcLoadProtocol, RefusedNickFailsTheLoginAndErrorEndsTheConnection) {
  TIrcProtocol protocol;
  TRecordedEvents events;
  TLoadClient client = ClientWithCode("100000");
  client.In = ":srv 433 * u100000 :Nickname already in use\r\nERROR :Closing link\r\n";
  EXPECT_FALSE(protocol.Consume(client, events));
  EXPECT_EQ(events.LoggedIn, (std::vector<bool>{false}));
}

// What the client has queued to send, taken out of its buffer.
std::string TakeOut(TLoadClient& client) {
  std::string bytes;
  // The callback reports every byte as taken, so the buffer is left empty after the drain.
  client.Out.DrainWith([&bytes](const char* data, std::size_t count) {
    bytes.append(data, count);
    return count;
  });
  return bytes;
}

// The kind and text of every piece a scanner cuts from bytes fed in reads of `step` bytes,
// with what it consumed between pieces dropped as a caller drops it.
std::vector<std::pair<TXmppStanzaScanner::TKind, std::string>> ScanInReads(const std::string& bytes,
                                                                           std::size_t step) {
  // One scanner is used across all reads, because it keeps its place between calls.
  TXmppStanzaScanner scanner;
  std::vector<std::pair<TXmppStanzaScanner::TKind, std::string>> pieces;
  std::string in;
  for (std::size_t fed = 0; fed < bytes.size();) {
    const std::size_t count = std::min(step, bytes.size() - fed);
    in.append(bytes, fed, count);
    fed += count;
    // Every piece the bytes fed so far allow is taken before more bytes are appended, as a reader
    // would do between reads.
    while (true) {
      const TXmppStanzaScanner::TPiece piece = scanner.Next(in);
      if (piece.Kind != TXmppStanzaScanner::TKind::None)
        pieces.emplace_back(piece.Kind, std::string(piece.Text));
      // The consumed bytes are erased even when no piece comes back, so whatever the scanner
      // passed over without yielding a piece is dropped too. The check at the end relies on that.
      in.erase(0, piece.Consumed);
      if (piece.Kind == TXmppStanzaScanner::TKind::None)
        break;
      // Scanning stops at the first Error; nothing after it is fed.
      if (piece.Kind == TXmppStanzaScanner::TKind::Error)
        return pieces;
    }
  }
  // After the last read, nothing may be left, including whitespace after the stream close.
  EXPECT_EQ(in, "") << "left unconsumed at step " << step;
  return pieces;
}

TEST(XmppStanzaScanner, CutsTheSamePiecesWhereverTheReadsSplitThem) {
  using TKind = TXmppStanzaScanner::TKind;
  // The stream open carries a '>' inside a quoted value (id='a>b'), so a '>' in quotes must not
  // end the tag.
  const std::vector<std::pair<TKind, std::string>> expected = {
      {TKind::Declaration, "<?xml version='1.0'?>"},
      {TKind::StreamOpen,
       "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
       "id='a>b' from='localhost' version='1.0'>"},
      {TKind::Element,
       "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
       "<mechanism>PLAIN</mechanism></mechanisms></stream:features>"},
      {TKind::Element, "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"},
      // An element nested in one of its own name, '>' and '/' inside values, text with '>'.
      {TKind::Element,
       "<message from=\"100001@localhost/qel\" id='x/>'><body>7 &gt; 1</body>"
       "<x xmlns='a'><x/><x></x></x></message>"},
      {TKind::Element, "<presence from='100002@localhost/qel'/>"},
      {TKind::StreamClose, "</stream:stream>"},
  };
  // Whitespace keepalives between pieces, as servers send them.
  std::string bytes;
  // A newline follows the stream open, and " \r\n " follows every other piece, so whitespace lies
  // between pieces and after the last one.
  for (const auto& [kind, text] : expected)
    bytes += text + (kind == TKind::StreamOpen ? "\n" : " \r\n ");
  // Reads of 1, 2 and 7 bytes split the pieces at changing places; the last step feeds everything
  // in one read.
  for (const std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, bytes.size()})
    EXPECT_EQ(ScanInReads(bytes, step), expected) << "reads of " << step;
}

TEST(XmppStanzaScanner, RefusesWhatNoServerSendsAndBoundsTheStanza) {
  using TKind = TXmppStanzaScanner::TKind;
  std::string deep;
  // The loop runs from 0 to kMaxDepth inclusive, so there are kMaxDepth + 1 open tags, one past
  // the limit.
  for (int i = 0; i <= TXmppStanzaScanner::kMaxDepth; ++i)
    deep += "<a>";
  // The body alone is kMaxStanza bytes, so with its tags the stanza exceeds the bound.
  const std::string huge =
      "<message><body>" + std::string(TXmppStanzaScanner::kMaxStanza, 'x') + "</body></message>";
  // The same length is placed inside a single tag's attribute, so the bound must hold even before
  // any tag closes.
  const std::string hugeTag =
      "<message id='" + std::string(TXmppStanzaScanner::kMaxStanza, 'x') + "'/>";
  // Each case must end in Error: text outside any stanza, an end tag with no start, a comment, a
  // '<' inside a tag, a declaration inside a stanza, an empty tag, and the three built above.
  const std::string cases[] = {
      "text between stanzas",
      "</message>",
      "<!-- a comment -->",
      "<message><a<b></message>",
      "<presence><?xml version='1.0'?>",
      "<>",
      deep,
      huge,
      hugeTag,
  };
  for (const std::string& bytes : cases) {
    // Reads of 4096 bytes split only the long cases. For the short ones both steps feed everything
    // at once.
    for (const std::size_t step : {std::size_t{4096}, bytes.size()}) {
      const auto pieces = ScanInReads(bytes, step);
      // Pieces may come before the error, but the list must not be empty and its last piece must
      // be the Error.
      ASSERT_FALSE(pieces.empty()) << bytes.substr(0, 40);
      EXPECT_EQ(pieces.back().first, TKind::Error) << bytes.substr(0, 40) << " step " << step;
    }
  }
}

TEST(XmppStanzaScanner, ResumesALargeStanzaWhereItStopped) {
  // A 64 KiB body in reads of 16 bytes: each call looks only at what is new, so the stanza
  // comes out whole once its end tag arrives, and not before.
  const std::string body(64 * 1024, 'f');
  const std::string stanza = "<message><body>" + body + "</body></message>";
  TXmppStanzaScanner scanner;
  std::string in;
  std::size_t pieces = 0;
  // The last append takes fewer than 16 bytes when fewer remain, because append clamps the count
  // to the end of the string.
  for (std::size_t fed = 0; fed < stanza.size(); fed += 16) {
    in.append(stanza, fed, 16);
    // The input is never erased here, so when the element comes out, Consumed must equal the whole
    // stanza.
    const TXmppStanzaScanner::TPiece piece = scanner.Next(in);
    if (piece.Kind != TXmppStanzaScanner::TKind::None) {
      ++pieces;
      EXPECT_EQ(piece.Kind, TXmppStanzaScanner::TKind::Element);
      EXPECT_EQ(piece.Consumed, stanza.size());
      // BodyText takes the body out of the element's text; it must give back all 64 KiB unchanged.
      EXPECT_EQ(TXmppProtocol::BodyText(piece.Text), body);
    }
  }
  EXPECT_EQ(pieces, 1u);
}

// The server's side of a login, step by step, and what the client must answer to each.
struct TXmppLoginStep {
  // The bytes the server sends in this step.
  std::string Server;
  // Exactly what the client must have queued once it has consumed those bytes; it is compared
  // whole, so extra output fails too.
  std::string ClientAnswers;
};

// Carries the XML declaration ahead of the stream tag, so each server stream open yields a
// Declaration piece and then the stream open.
const std::string kServerStreamOpen =
    "<?xml version='1.0'?><stream:stream id='s1' version='1.0' xml:lang='en' "
    "xmlns:stream='http://etherx.jabber.org/streams' from='localhost' xmlns='jabber:client'>";
// The client's stream open. It is expected first from AppendLogin and again after the SASL
// success, when the stream starts over.
const std::string kClientStreamOpen =
    "<?xml version='1.0'?><stream:stream to='localhost' xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
// Offers starttls and two mechanisms, one of them PLAIN. The expected answer is a PLAIN auth, with
// starttls not taken.
const std::string kMechanisms =
    "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"
    "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>SCRAM-SHA-1</mechanism>"
    "<mechanism>PLAIN</mechanism></mechanisms></stream:features>";

TEST(XmppLoadProtocol, LogsInThroughSaslBindAndSessionWithReadsSplitAnywhere) {
  const std::vector<TXmppLoginStep> steps = {
      {kServerStreamOpen + kMechanisms,
       "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>"
       "ADEwMDAwMAAxMDAwMDA=</auth>"},
      {"<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>", kClientStreamOpen},
      {kServerStreamOpen +
           "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"
           "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'><optional/></session>"
           "<sm xmlns='urn:xmpp:sm:3'/></stream:features>",
       "<iq type='set' id='bind'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
       "<resource>qel</resource></bind></iq>"},
      // A contact's presence may come before the login is over: it still counts.
      {"<presence from='100002@localhost/qel'/><iq id='bind' type='result'>"
       "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>100000@localhost/qel</jid></bind>"
       "</iq>",
       "<iq type='set' id='sess'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>"},
      {"<iq type=\"result\" id=\"sess\"/>", "<presence/>"},
  };
  // A step of 100000 is longer than any step's bytes, so each step then arrives in one read.
  for (const std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{100000}}) {
    TXmppProtocol protocol("localhost");
    TRecordedEvents events;
    TLoadClient client = ClientWithCode("100000");
    // The stream open is queued before any server bytes arrive.
    protocol.AppendLogin(client);
    EXPECT_EQ(TakeOut(client), kClientStreamOpen);
    for (const TXmppLoginStep& loginStep : steps) {
      for (std::size_t fed = 0; fed < loginStep.Server.size(); fed += step) {
        // Checked before each read, including the first read of the last step, so the login must
        // not be reported until the session result has been consumed.
        EXPECT_TRUE(events.LoggedIn.empty()) << "logged in before the session was there";
        client.In.append(loginStep.Server, fed, step);
        ASSERT_TRUE(protocol.Consume(client, events)) << loginStep.Server;
      }
      // Answers are taken only after all of a step's bytes are fed, so the client must answer once
      // per step however the reads were split.
      EXPECT_EQ(TakeOut(client), loginStep.ClientAnswers) << "reads of " << step;
    }
    EXPECT_EQ(events.LoggedIn, (std::vector<bool>{true}));
    EXPECT_EQ(client.OnlineCount, 2u);  // itself and 100002
    // Every byte of every step was consumed.
    EXPECT_EQ(client.InStart, client.In.size());
  }
}

TEST(XmppLoadProtocol, WithoutASessionOfferPresenceFollowsTheBind) {
  TXmppProtocol protocol("example.org");
  TRecordedEvents events;
  // A seven-digit code and another domain, so neither can be fixed in the protocol.
  TLoadClient client = ClientWithCode("1000000");
  protocol.AppendLogin(client);
  client.In = kServerStreamOpen + kMechanisms;
  ASSERT_TRUE(protocol.Consume(client, events));
  // The auth answer is discarded; only the output after the bind result is checked.
  TakeOut(client);
  // The success, a new stream open, features offering bind alone, and the bind result all arrive
  // in one batch.
  client.In += "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>" + kServerStreamOpen +
               "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"
               "</stream:features><iq type='result' id='bind'/>";
  ASSERT_TRUE(protocol.Consume(client, events));
  const std::string out = TakeOut(client);
  // The restarted stream must name the protocol's own domain, and with no session offered,
  // presence must follow the bind directly.
  EXPECT_TRUE(out.starts_with("<?xml version='1.0'?><stream:stream to='example.org'")) << out;
  EXPECT_TRUE(out.ends_with("</bind></iq><presence/>")) << out;
  EXPECT_EQ(events.LoggedIn, (std::vector<bool>{true}));
}

TEST(XmppLoadProtocol, AuthCarriesCodeAsUserAndPassword) {
  // Codes of 5, 6 and 7 digits: base64 with no, one and two pad characters.
  const std::pair<std::string, std::string> cases[] = {
      {"10000", "ADEwMDAwADEwMDAw"},
      {"100000", "ADEwMDAwMAAxMDAwMDA="},
      {"1000000", "ADEwMDAwMDAAMTAwMDAwMA=="},
  };
  // Each code gets a fresh protocol and client, and only the auth element is compared.
  for (const auto& [code, base64] : cases) {
    TXmppProtocol protocol("localhost");
    TRecordedEvents events;
    TLoadClient client = ClientWithCode(code);
    protocol.AppendLogin(client);
    TakeOut(client);
    client.In = kServerStreamOpen + kMechanisms;
    ASSERT_TRUE(protocol.Consume(client, events));
    EXPECT_EQ(TakeOut(client), "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" +
                                   base64 + "</auth>");
  }
}

TEST(XmppLoadProtocol, RefusedLoginsFailOnceAndBrokenStreamsEndTheConnection) {
  struct TCase {
    std::string Server;
    bool StreamGoesOn;
    std::vector<bool> LoggedIn;
  };
  // Runs the login up to features offering both bind and session, so the later cases can fail at
  // the bind or at the session.
  const std::string toBind = kServerStreamOpen + kMechanisms +
                             "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>" +
                             kServerStreamOpen +
                             "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"
                             "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'/>"
                             "</stream:features>";
  // A refused login keeps the stream open and reports false once. A stream error, a stream close,
  // a success with no auth sent, or bytes that are not XML end the connection and report no login
  // at all.
  const TCase cases[] = {
      {kServerStreamOpen + kMechanisms +
           "<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/></failure>",
       true,
       {false}},
      // TLS demanded, or unencrypted PLAIN refused: no way in for us.
      {kServerStreamOpen + "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                           "<mechanism>SCRAM-SHA-1</mechanism></mechanisms></stream:features>",
       true,
       {false}},
      {toBind + "<iq type='error' id='bind'><error type='cancel'><conflict/></error></iq>",
       true,
       {false}},
      {toBind + "<iq type='result' id='bind'/><iq type='error' id='sess'/>", true, {false}},
      {kServerStreamOpen + "<stream:error><host-unknown/></stream:error></stream:stream>",
       false,
       {}},
      {kServerStreamOpen + kMechanisms + "</stream:stream>", false, {}},
      {kServerStreamOpen + "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>", false, {}},
      {kServerStreamOpen + "garbage", false, {}},
  };
  for (const TCase& test : cases) {
    TXmppProtocol protocol("localhost");
    TRecordedEvents events;
    TLoadClient client = ClientWithCode("100000");
    protocol.AppendLogin(client);
    client.In = test.Server;
    // Consume's result says whether the stream goes on.
    EXPECT_EQ(protocol.Consume(client, events), test.StreamGoesOn) << test.Server;
    EXPECT_EQ(events.LoggedIn, test.LoggedIn) << test.Server;
  }
}

// A client past its login, as the workloads use it.
TLoadClient LoggedInXmppClient(TXmppProtocol& protocol, TRecordedEvents& events, std::string code,
                               std::uint32_t index) {
  // The login runs in one batch, with bind and no session, so presence follows the bind.
  TLoadClient client = ClientWithCode(code);
  // The index is set before login, so whatever the protocol derives from it is fixed from the
  // start.
  client.Index = index;
  protocol.AppendLogin(client);
  client.In = kServerStreamOpen + kMechanisms +
              "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>" + kServerStreamOpen +
              "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"
              "</stream:features><iq type='result' id='bind'/>";
  EXPECT_TRUE(protocol.Consume(client, events));
  // Expects exactly one true in events, so the caller must pass events whose LoggedIn is empty;
  // the chat test clears it before a second login for this reason.
  EXPECT_EQ(events.LoggedIn, (std::vector<bool>{true}));
  TakeOut(client);
  // As the generator leaves a buffer it has cut dry.
  client.In.clear();
  client.InStart = 0;
  return client;
}

TEST(XmppLoadProtocol, ChatPayloadComesBackAsSentWithItsSender) {
  TXmppProtocol protocol("localhost");
  TRecordedEvents events;
  TLoadClient sender = LoggedInXmppClient(protocol, events, "100001", 1);
  // The recipient is addressed as a bare JID, the code at the protocol's domain.
  protocol.AppendChat(sender, "100000", "7 123");
  EXPECT_EQ(TakeOut(sender),
            "<message type='chat' to='100000@localhost'><body>7 123</body></message>");
  // '<', '&' and both apostrophes leave the client as entities.
  protocol.AppendChat(sender, "100000", "a<b&'c'");
  EXPECT_EQ(TakeOut(sender),
            "<message type='chat' to='100000@localhost'><body>a&lt;b&amp;&apos;c&apos;</body>"
            "</message>");

  events.LoggedIn.clear();
  TLoadClient client = LoggedInXmppClient(protocol, events, "100000", 0);
  // As servers deliver them: the sender's full JID, ids, archive and chat-state children.
  client.In =
      "<message xml:lang='en' to='100000@localhost/qel' from='100001@localhost/qel' "
      "type='chat' id='m1'><active xmlns='http://jabber.org/protocol/chatstates'/>"
      "<body>7 123</body><stanza-id xmlns='urn:xmpp:sid:0' by='100000@localhost' id='X'/>"
      "</message>"
      "<message from='100002@localhost/qel' type='chat'><composing "
      "xmlns='http://jabber.org/protocol/chatstates'/></message>"
      "<message from='100002@localhost/qel' type='error'><body>8 1</body></message>"
      "<message type='chat' from=\"100003@localhost/qel\"><body>a&lt;b&amp;&apos;c&#39;&#x41;"
      "</body></message>";
  ASSERT_TRUE(protocol.Consume(client, events));
  using TChat = std::pair<std::string, std::string>;
  // Only the first and fourth become chats. The fourth is decoded, including the numeric &#39; and
  // the hex &#x41;, which gives the trailing A.
  EXPECT_EQ(events.Chats, (std::vector<TChat>{{"100001", "7 123"}, {"100003", "a<b&'c'A"}}));
}

TEST(XmppLoadProtocol, CountsEachAvailableUserOnceAndTheBytesOfEveryPresence) {
  TXmppProtocol protocol("localhost");
  TRecordedEvents events;
  // Index 5 of code base 100000.
  TLoadClient client = LoggedInXmppClient(protocol, events, "100005", 5);
  // Right after login the client counts only itself.
  EXPECT_EQ(client.OnlineCount, 1u);
  const std::string stanzas[] = {
      "<presence from='100000@localhost/qel'/>",
      "<presence from='100009@localhost/qel' to='100005@localhost/qel'><priority>0</priority>"
      "</presence>",
      // Said again (a probe's answer crossing a broadcast): still one user.
      "<presence from='100000@localhost/qel'/>",
      // Its own presence comes back to it: not another user.
      "<presence from='100005@localhost/qel'/>",
      "<presence from='100001@localhost/qel' type='subscribe'/>",
      "<presence from='100001@localhost/qel' type='error'/>",
      "<presence from='localhost'/>",
      "<presence from='100009@localhost/qel' type='unavailable'/>",
      "<presence from='100009@localhost/qel' type='unavailable'/>",
      "<presence from='100003@localhost/qel'><show>away</show></presence>",
  };
  std::string bytes;
  std::size_t total = 0;
  for (const std::string& stanza : stanzas) {
    bytes += stanza;
    total += stanza.size();
  }
  client.In = bytes;
  ASSERT_TRUE(protocol.Consume(client, events));
  // One report per stanza, traced: 100000 gives 2, 100009 gives 3, the repeat, its own code, the
  // subscribe, the error and the bare domain leave 3, the first unavailable from 100009 gives 2
  // and the second leaves it, and 100003 away gives 3.
  EXPECT_EQ(events.Presence, (std::vector<std::size_t>{2, 3, 3, 3, 3, 3, 3, 2, 2, 3}));
  // Every presence stanza's bytes count, including those that change nothing.
  EXPECT_EQ(events.PresenceBytes, total);
  EXPECT_EQ(client.OnlineCount, 3u);  // itself, 100000 and 100003
}

TEST(XmppLoadProtocol, AnswersTheServersPingAndRefusesOtherRequests) {
  TXmppProtocol protocol("localhost");
  TRecordedEvents events;
  TLoadClient client = LoggedInXmppClient(protocol, events, "100000", 0);
  // A ping request, a version request and a result. The result needs no answer.
  client.In =
      "<iq from='localhost' to='100000@localhost/qel' id='p1' type='get'>"
      "<ping xmlns='urn:xmpp:ping'/></iq>"
      "<iq from='localhost' id='v1' type='get'><query xmlns='jabber:iq:version'/></iq>"
      "<iq id='r1' type='result'/>";
  ASSERT_TRUE(protocol.Consume(client, events));
  // The ping gets an empty result and the other request gets service-unavailable, each addressed
  // back to its sender.
  EXPECT_EQ(TakeOut(client),
            "<iq type='result' id='p1' to='localhost'/>"
            "<iq type='error' id='v1' to='localhost'><error type='cancel'><service-unavailable "
            "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
  // Answering requests reports no further login.
  EXPECT_EQ(events.LoggedIn, (std::vector<bool>{true}));
}

// What a client queued, taken out of its buffer.
std::string Queued(TLoadClient& client) {
  std::string bytes;
  // Same drain as TakeOut: every byte is reported as taken, so the buffer empties.
  client.Out.DrainWith([&bytes](const char* data, std::size_t count) {
    bytes.append(data, count);
    return count;
  });
  return bytes;
}

// A message as the server's web side sends it.
std::string ServerText(std::uint8_t type, std::string from, std::string content,
                       std::uint8_t result) {
  // No ToCode is set. The message is turned to JSON and wrapped in one text frame.
  TMessageObject message;
  message.MsgType = type;
  message.FromCode = std::move(from);
  message.Content = std::move(content);
  message.ResultCode = result;
  std::string frame;
  TWebSocketFramer::Encode(TWebSocketFramer::TOpcode::Text, TWebFrameCodec::ToJson(message), frame);
  return frame;
}

// The generator's requests are what the server's own web side reads as the frames the qel
// protocol would send: a new connection's upgrade first, then the messages right behind it.
TEST(WsLoadProtocol, RequestsBecomeTheServersFrames) {
  TWsProtocol protocol;
  TLoadClient client = ClientWithCode("100001");
  // ConnectAttempts is what the protocol compares to decide whether a connection is new; it is
  // raised below to make one.
  client.Fd = 7;
  client.ConnectAttempts = 1;
  // The registration uses the code given here for user, password and name.
  protocol.AppendRegister(client, "100001");
  protocol.AppendLogin(client);
  protocol.AppendChat(client, "100002", "12 34");

  const TWebConnection::TSettings settings;
  TWebConnection server(settings);
  std::string toEngine;
  std::string toClient;
  // The server's web side reads everything queued. Its reply, the 101, goes to toClient, and the
  // qel frames it decoded go to toEngine.
  server.FromClient(Queued(client), 0, toEngine, toClient);
  EXPECT_TRUE(toClient.starts_with("HTTP/1.1 101 ")) << toClient;
  std::vector<TMessageObject> frames;
  // Each frame starts with a 4-byte length, so its size is 4 plus that length. The loop stops once
  // fewer than 4 bytes remain.
  for (std::size_t at = 0; at + 4 <= toEngine.size();) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(toEngine.data() + at);
    const std::size_t size = 4 + static_cast<std::size_t>(TMessageObject::ReadFrameLength(bytes));
    // emplace_back returns the new element, which is loaded in place from the frame's bytes.
    frames.emplace_back().LoadFromBuffer(bytes, size);
    at += size;
  }
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].MsgType, mtRegister);
  EXPECT_EQ(
      frames[0].Content,
      "\x01UserCode=100001\x01UserPass=100001\x01UserName=100001\x01UserFace=1\x01GroupCode=1");
  EXPECT_EQ(frames[1].MsgType, mtLogin);
  EXPECT_EQ(frames[1].FromCode, "100001");
  // A login names the client's own code as both sender and recipient.
  EXPECT_EQ(frames[1].ToCode, "100001");
  EXPECT_EQ(frames[2].MsgType, mtChat);
  EXPECT_EQ(frames[2].ToCode, "100002");
  EXPECT_EQ(frames[2].Content, "12 34");

  // The same connection sends no second upgrade; a new one does.
  protocol.AppendLogin(client);
  // 0x81 is a final text frame, so a login on the same connection sends no upgrade.
  EXPECT_TRUE(Queued(client).starts_with("\x81"));
  ++client.ConnectAttempts;
  protocol.AppendLogin(client);
  // After ConnectAttempts changes, the same call begins with the upgrade request again.
  EXPECT_TRUE(Queued(client).starts_with("GET /ws HTTP/1.1\r\n"));
}

TEST(WsLoadProtocol, CutsTheServersMessagesWhereverTheReadsSplitThem) {
  // The upgrade reply, then four messages. The login's result 2 with two codes gives the first
  // presence count, and the presence with three codes gives the second.
  const std::string bytes = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n" +
                            ServerText(mtRegister, "100001", "", 0) +
                            ServerText(mtLogin, "100001", "100002\r\n100001\r\n", 2) +
                            ServerText(mtPresence, "*", "100002\r\n100003\r\n100001\r\n", 0) +
                            ServerText(mtChat, "100002", std::string(300, 'z'), 0);
  // Every split point is tried, from nothing in the first read to everything in it.
  for (std::size_t split = 0; split <= bytes.size(); ++split) {
    TWsProtocol protocol;
    TLoadClient client = ClientWithCode("100001");
    protocol.AppendLogin(client);  // the connection's state begins with its first request
    TRecordedEvents events;
    client.In = bytes.substr(0, split);
    // A read ending anywhere, even inside the HTTP reply, is not an error.
    ASSERT_TRUE(protocol.Consume(client, events)) << split;
    client.In += bytes.substr(split);
    ASSERT_TRUE(protocol.Consume(client, events)) << split;
    // After both reads, every byte is consumed.
    EXPECT_EQ(client.InStart, bytes.size()) << split;
    EXPECT_EQ(events.Registered, std::vector<bool>{true}) << split;
    EXPECT_EQ(events.LoggedIn, std::vector<bool>{true}) << split;
    EXPECT_EQ(events.Presence, (std::vector<std::size_t>{2, 3})) << split;
    ASSERT_EQ(events.Chats.size(), 1u) << split;
    EXPECT_EQ(events.Chats[0].first, "100002");
    EXPECT_EQ(events.Chats[0].second, std::string(300, 'z'));
  }
}

TEST(WsLoadProtocol, RefusedUpgradeOrCloseEndsTheConnection) {
  std::string close;
  TWebSocketFramer::EncodeClose(1009, "", close);
  // Three ways in: the upgrade refused with 403, a close frame right after the upgrade, and a text
  // frame whose five-byte payload is not a message.
  const std::string cases[] = {
      "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 101 Switching Protocols\r\n\r\n" + close,
      "HTTP/1.1 101 Switching Protocols\r\n\r\n\x81\x05nope!",
  };
  for (const std::string& bytes : cases) {
    TWsProtocol protocol;
    TLoadClient client = ClientWithCode("100001");
    protocol.AppendLogin(client);
    TRecordedEvents events;
    client.In = bytes;
    EXPECT_FALSE(protocol.Consume(client, events)) << bytes;
  }
}

TEST(LatencyStats, NearestRankPercentiles) {
  TLatencyStats stats;
  // With no samples a percentile is 0.
  EXPECT_EQ(stats.Percentile(50), 0);
  // The values are added from 100 down to 1, so a percentile is right only if the samples are
  // sorted first.
  for (int i = 100; i >= 1; --i)
    stats.Add(i);
  // Nearest rank is the value at rank ceil(p/100 × n). With 100 samples, p = 50 gives rank 50, the
  // value 50, and p = 99 gives the value 99.
  EXPECT_EQ(stats.Percentile(50), 50);
  EXPECT_EQ(stats.Percentile(99), 99);
  EXPECT_EQ(stats.Max(), 100);
  stats.Add(0);  // added after sorting: sorted again
  // With 101 samples, 0.5 percent gives ceil(0.505) = 1, the smallest value, which is the 0 just
  // added.
  EXPECT_EQ(stats.Percentile(0.5), 0);
}

TEST(OutBuffer, KeepsWhatTheSocketRefusesAndSendsItLaterInOrder) {
  int fds[2];
  // A non-blocking pair, so a write the socket cannot take returns at once instead of waiting.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  // 4 MiB, more than one socket buffer. The pattern changes every byte and shifts every 4096, so a
  // loss or reordering shows up in the comparison.
  std::string sent(4 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i)
    sent[i] = static_cast<char>(i * 7 + i / 4096);
  TOutBuffer buffer;
  // More than a socket buffer holds: part goes now, the rest is kept.
  EXPECT_FALSE(buffer.Write(fds[0], sent.data(), sent.size() / 2));
  // The second half is only queued, so it must leave after the kept remainder of the first half.
  buffer.Append(sent.data() + sent.size() / 2, sent.size() / 2);
  std::string received;
  std::vector<char> chunk(256 * 1024);
  // Each round drains what the socket will take, then reads up to 256 KiB from the other end. The
  // round cap bounds the loop if sending stalls.
  for (int round = 0; round < 100000 && received.size() < sent.size(); ++round) {
    buffer.Drain(fds[0]);
    const ssize_t count = read(fds[1], chunk.data(), chunk.size());
    if (count > 0)
      received.append(chunk.data(), static_cast<std::size_t>(count));
  }
  // The buffer is empty once everything has gone out.
  EXPECT_TRUE(buffer.Empty());
  EXPECT_TRUE(received == sent);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
