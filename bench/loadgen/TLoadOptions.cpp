/*
 * Turns qel_loadgen's argv into TLoadOptions fields and checks them. Parse walks argv once: bare
 * flags set a bool, and every other option takes the next argument as its value, which ParseNumber
 * or ParseChoice convert and check against a range. The first bad, unknown or valueless option
 * stops parsing and leaves a message in Error. After the loop, checks that span several options
 * run, and an unset FeedBytes gets its protocol's default. An option given twice keeps its last
 * value.
 */
#include "TLoadOptions.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

namespace {

// Parses the whole of text as a T with std::from_chars, so leading spaces, a plus sign, trailing
// bytes or an empty text fail. A value outside T's range also fails, such as "-1" or "70000" for a
// std::uint16_t. out changes only on success.
template <typename T>
bool ParseNumber(std::string_view text, T& out) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return false;
  out = value;
  return true;
}

// Looks value up in a table of (name, choice) pairs.
template <typename T, std::size_t N>
bool ParseChoice(std::string_view value, const std::pair<std::string_view, T> (&choices)[N],
                 T& out) {
  // Exact, case-sensitive match, scanned in table order; out keeps its value when nothing matches.
  for (const auto& [name, choice] : choices) {
    if (name == value) {
      out = choice;
      return true;
    }
  }
  return false;
}

// Spellings that --workload accepts; kProtocols below does the same for --protocol.
constexpr std::pair<std::string_view, TLoadOptions::TWorkload> kWorkloads[] = {
    {"idle", TLoadOptions::TWorkload::Idle},   {"relay", TLoadOptions::TWorkload::Relay},
    {"storm", TLoadOptions::TWorkload::Storm}, {"slow", TLoadOptions::TWorkload::Slow},
    {"flood", TLoadOptions::TWorkload::Flood},
};
constexpr std::pair<std::string_view, TLoadOptions::TProtocol> kProtocols[] = {
    {"qel", TLoadOptions::TProtocol::Qel},
    {"irc", TLoadOptions::TProtocol::Irc},
    {"xmpp", TLoadOptions::TProtocol::Xmpp},
    {"ws", TLoadOptions::TProtocol::Ws},
};

bool IsLoopback(const std::string& host) {
  in_addr addr{};
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1)
    return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

}  // namespace

std::string TLoadOptions::Usage() {
  return "usage: qel_loadgen --workload idle|relay|storm|slow|flood --port N[,N...] [options]\n"
         "  --port N,N,...          several servers of a cluster: client i uses the (i mod "
         "count)th\n"
         "  --cross-node            relay: every chat goes to a client of another server\n"
         "  --protocol qel|irc|xmpp|ws protocol spoken (default qel); ws: our web port's JSON\n"
         "                          over WebSocket (--port names the web port)\n"
         "  --domain NAME           xmpp: the server's domain, users are CODE@NAME (default "
         "localhost)\n"
         "  --host 127.x.x.x        server address, loopback only (default 127.0.0.1)\n"
         "  --server-pid PID        server process to read RSS, descriptors and CPU from\n"
         "  --clients N             connections / users (default 100)\n"
         "  --messages M            chat messages per client per relay run (default 50)\n"
         "  --rate R                offered messages per second of the paced run (default 5000)\n"
         "  --inflight B            connections connecting or logging in at once (default 8)\n"
         "  --sources K             source addresses 127.0.0.1..127.0.0.K (default 1)\n"
         "  --code-base C           first user code (default 100000)\n"
         "  --register              register every user with mtRegister first (qel, ws)\n"
         "  --register-count K      with --register: only the first K users (the rest exist)\n"
         "  --tls                   speak TLS to the port (certificates are not checked)\n"
         "  --seed S                seed of the addressee choice (default 1)\n"
         "  --timeout SECONDS       upper bound of every phase (default 120)\n"
         "  --stall SECONDS         end a relay run after this long without delivery (default 5)\n"
         "  --slow K                slow: clients that never read after their login (default 10)\n"
         "  --feed-rate R           slow: bytes per second sent to them in all (default 16 MiB)\n"
         "  --feed-bytes B          slow: text bytes of each such chat (default 16384; irc 400)\n"
         "  --feed-seconds S        slow: feed them at most this long after the relay (default "
         "20)\n"
         "  --flooders F            flood: clients sending as fast as they can (default 10)\n"
         "  --flood-messages M      flood: messages each of them sends (default 20000)\n";
}

bool TLoadOptions::Parse(int argc, char** argv) {
  // Set only by a --port whose every element parsed, and checked after the loop.
  bool havePort = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--register") {
      Register = true;
      continue;
    }
    if (name == "--tls") {
      Tls = true;
      continue;
    }
    if (name == "--cross-node") {
      CrossNode = true;
      continue;
    }
    // Help is reported as a failure with the usage text in Error, so the caller stops before
    // running anything.
    if (name == "--help" || name == "-h") {
      Error = Usage();
      return false;
    }
    // Every remaining option takes a value; the next argument is used as it stands, even when it
    // starts with --.
    if (i + 1 >= argc) {
      Error = "option " + std::string(name) + " needs a value";
      return false;
    }
    const std::string_view value = argv[++i];
    bool ok = true;
    if (name == "--workload") {
      ok = ParseChoice(value, kWorkloads, Workload);
    } else if (name == "--protocol") {
      ok = ParseChoice(value, kProtocols, Protocol);
    } else if (name == "--domain") {
      Domain = value;
      // The domain is refused when it is empty or holds a quote, an angle bracket, an ampersand,
      // an at sign, a slash or a space.
      ok = !Domain.empty() && Domain.find_first_of("'\"<>&@/ ") == std::string::npos;
    } else if (name == "--host") {
      Host = value;
      ok = IsLoopback(Host);
    } else if (name == "--port") {
      // One port, or a comma-separated list of a cluster's servers.
      Ports.clear();
      // Splits on commas, and start <= size lets the loop see an empty last element, so "4000,"
      // and "" fail. For "4000,4001": comma 4 gives "4000" and start 5; then comma is clamped to
      // 9, which gives "4001" and start 10, ending the loop.
      for (std::size_t start = 0; ok && start <= value.size();) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        std::uint16_t one = 0;
        ok = ParseNumber(value.substr(start, comma - start), one) && one != 0;
        // The element is pushed even when it failed, so Ports is never empty and front() below is
        // defined; the failure still ends parsing.
        Ports.push_back(one);
        start = comma + 1;
      }
      // A repeated --port clears the earlier list, so Port is the first element of the last list
      // given.
      Port = Ports.front();
      havePort = ok;
    } else if (name == "--server-pid") {
      ok = ParseNumber(value, ServerPid) && ServerPid >= 0;
    } else if (name == "--clients") {
      ok = ParseNumber(value, Clients) && Clients >= 2 && Clients <= 1000000;
    } else if (name == "--messages") {
      ok = ParseNumber(value, Messages) && Messages >= 1;
    } else if (name == "--rate") {
      ok = ParseNumber(value, Rate) && Rate >= 1;
    } else if (name == "--inflight") {
      ok = ParseNumber(value, InFlight) && InFlight >= 1;
    } else if (name == "--sources") {
      ok = ParseNumber(value, SourceAddresses) && SourceAddresses >= 1 && SourceAddresses <= 254;
    } else if (name == "--code-base") {
      ok = ParseNumber(value, CodeBase) && CodeBase >= 10000;
    } else if (name == "--seed") {
      ok = ParseNumber(value, Seed);
    } else if (name == "--timeout") {
      ok = ParseNumber(value, PhaseTimeoutSeconds) && PhaseTimeoutSeconds > 0;
    } else if (name == "--register-count") {
      ok = ParseNumber(value, RegisterCount) && RegisterCount >= 1;
    } else if (name == "--slow") {
      ok = ParseNumber(value, SlowClients) && SlowClients >= 1;
    } else if (name == "--feed-rate") {
      ok = ParseNumber(value, FeedRate) && FeedRate >= 1;
    } else if (name == "--feed-bytes") {
      ok = ParseNumber(value, FeedBytes) && FeedBytes >= 1 && FeedBytes <= 65536;
    } else if (name == "--feed-seconds") {
      ok = ParseNumber(value, FeedSeconds) && FeedSeconds >= 0;
    } else if (name == "--flooders") {
      ok = ParseNumber(value, Flooders) && Flooders >= 2;
    } else if (name == "--flood-messages") {
      ok = ParseNumber(value, FloodMessages) && FloodMessages >= 1;
    } else if (name == "--stall") {
      ok = ParseNumber(value, StallSeconds) && StallSeconds > 0;
    } else {
      Error = "unknown option " + std::string(name) + "\n" + Usage();
      return false;
    }
    if (!ok) {
      Error = "bad value for " + std::string(name) + ": " + std::string(value);
      return false;
    }
  }
  if (!havePort) {
    Error = "--port is required\n" + Usage();
    return false;
  }
  // Summed in 64 bits so the unsigned 32-bit fields cannot wrap; the defaults, 100000 + 100 + 10 +
  // 10, stay far below the ten-digit limit.
  if (static_cast<std::uint64_t>(CodeBase) + Clients + SlowClients + Flooders > 9999999999ULL) {
    Error = "user codes would exceed ten digits";
    return false;
  }
  // --feed-bytes refuses 0, so 0 here only means the option was not given.
  if (FeedBytes == 0)
    FeedBytes = Protocol == TProtocol::Irc ? 400 : 16384;
  // Checked after the loop, so it holds whichever of --protocol and --feed-bytes came first.
  if (Protocol == TProtocol::Irc && FeedBytes > 400) {
    Error = "an IRC line carries at most 400 bytes of text here (--feed-bytes)";
    return false;
  }
  // Also independent of option order: registration is refused unless the protocol is qel or ws.
  if (Register && Protocol != TProtocol::Qel && Protocol != TProtocol::Ws) {
    Error = "--register needs --protocol qel or ws";
    return false;
  }
  return true;
}
