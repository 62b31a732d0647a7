/*
 * Runs the load generator's workloads over IRC. The Append methods queue NICK/USER, JOIN and
 * PRIVMSG lines on the client's Out buffer. Consume cuts In from InStart into lines, passes each
 * to HandleLine and moves InStart past what it used. HandleLine answers PING itself, keeps
 * OnlineCount from channel membership lines and reports logins, presence and chats to the events
 * object.
 */
#include "TIrcProtocol.h"

#include "TLoadClient.h"
#include "TLoadEvents.h"

namespace {

constexpr std::string_view kChannel = "#qelbench";
constexpr char kNickPrefix = 'u';

// A received line split into prefix nick, command, middle parameters and trailing text.
struct TIrcLine {
  std::string_view Nick;
  std::string_view Command;
  std::string_view Middle;
  std::string_view Trailing;
};

// A leading colon marks a prefix that runs to the first space, and the nick is the part before
// '!'. The command ends at the next space. The rest is trailing text when it starts with ':';
// otherwise it is middle parameters up to ' :'. Example: ':u7!x@h PRIVMSG u9 :hi there' gives nick
// u7, command PRIVMSG, middle u9 and trailing 'hi there'.
TIrcLine SplitLine(std::string_view line) {
  TIrcLine out;
  if (!line.empty() && line.front() == ':') {
    const std::size_t space = line.find(' ');
    const std::string_view prefix =
        line.substr(1, space == std::string_view::npos ? line.npos : space - 1);
    out.Nick = prefix.substr(0, prefix.find('!'));
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  }
  const std::size_t space = line.find(' ');
  out.Command = line.substr(0, space);
  if (space == std::string_view::npos)
    return out;
  std::string_view rest = line.substr(space + 1);
  const std::size_t trailing = rest.starts_with(':') ? 0 : rest.find(" :");
  if (trailing == std::string_view::npos) {
    out.Middle = rest;
  } else if (trailing == 0) {
    out.Trailing = rest.substr(1);
  } else {
    out.Middle = rest.substr(0, trailing);
    out.Trailing = rest.substr(trailing + 2);
  }
  return out;
}

// Counts runs of non-space characters, so repeated or trailing spaces add nothing: 'u1  u2 '
// counts 2.
std::size_t CountWords(std::string_view text) {
  std::size_t count = 0;
  bool inWord = false;
  for (const char c : text) {
    const bool space = c == ' ';
    if (!space && !inWord)
      ++count;
    inWord = !space;
  }
  return count;
}

bool IsOwnNick(const TLoadClient& client, std::string_view nick) {
  return nick.size() == client.Code.size() + 1 && nick.front() == kNickPrefix &&
         nick.substr(1) == client.Code;
}

}  // namespace

void TIrcProtocol::AppendRegister(TLoadClient&, std::string_view) {
  // IRC has no accounts: a nick is taken by logging in with it.
}

void TIrcProtocol::AppendLogin(TLoadClient& client) {
  const std::string nick = kNickPrefix + client.Code;
  client.Out.Append("NICK " + nick + "\r\nUSER " + nick + " 0 * :qel bench\r\n");
}

void TIrcProtocol::AppendPresenceRequest(TLoadClient& client) {
  client.Out.Append("JOIN " + std::string(kChannel) + "\r\n");
}

void TIrcProtocol::AppendChat(TLoadClient& client, std::string_view toCode,
                              std::string_view content) {
  std::string line = "PRIVMSG ";
  line += kNickPrefix;
  line += toCode;
  line += " :";
  line += content;
  line += "\r\n";
  client.Out.Append(line);
}

bool TIrcProtocol::Consume(TLoadClient& client, TLoadEvents& events) {
  std::size_t pos = client.InStart;
  bool ok = true;
  while (ok) {
    const std::size_t end = client.In.find('\n', pos);
    if (end == std::string::npos) {
      // With no full line left, the partial tail waits for more bytes, but a tail longer than
      // kMaxLine fails the client.
      ok = client.In.size() - pos <= kMaxLine;
      break;
    }
    std::string_view line(client.In.data() + pos, end - pos);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    // Counts the CR LF too, so presence events get the bytes the line took on the wire.
    const std::size_t lineBytes = end + 1 - pos;
    pos = end + 1;
    ok = HandleLine(client, line, lineBytes, events);
  }
  client.InStart = pos;
  return ok;
}

bool TIrcProtocol::HandleLine(TLoadClient& client, std::string_view text, std::size_t lineBytes,
                              TLoadEvents& events) {
  const TIrcLine line = SplitLine(text);
  if (line.Command == "PING") {
    const std::string_view token = line.Trailing.empty() ? line.Middle : line.Trailing;
    client.Out.Append("PONG :" + std::string(token) + "\r\n");
  } else if (line.Command == "PRIVMSG") {
    if (line.Nick.empty() || line.Nick.front() != kNickPrefix)
      return true;
    events.OnChat(client, line.Nick.substr(1), line.Trailing);
  } else if (line.Command == "001") {
    events.OnLoggedIn(client, true);
  } else if (line.Command == "353") {
    // Several 353 lines may come; each adds its words, and 366 reports presence without changing
    // the count.
    client.OnlineCount += CountWords(line.Trailing);
    events.OnPresence(client, lineBytes);
  } else if (line.Command == "366") {
    events.OnPresence(client, lineBytes);
  } else if (line.Command == "JOIN") {
    // The client's own JOIN is not counted among the others online.
    if (!IsOwnNick(client, line.Nick))
      ++client.OnlineCount;
    events.OnPresence(client, lineBytes);
  } else if (line.Command == "PART" || line.Command == "QUIT") {
    // The client's own PART or QUIT is ignored, and the count never goes below zero.
    if (!IsOwnNick(client, line.Nick) && client.OnlineCount > 0)
      --client.OnlineCount;
    events.OnPresence(client, lineBytes);
  } else if (line.Command == "432" || line.Command == "433" || line.Command == "465") {
    // Erroneous nick, nick in use, banned: this login cannot succeed.
    events.OnLoggedIn(client, false);
  } else if (line.Command == "ERROR") {
    return false;  // the server is closing the link
  }
  return true;
}
