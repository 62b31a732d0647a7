// qelTikoServer: the program entry. With a display it opens the console window; --headless (or
// no display) runs the same start sequence without one: configuration, engine, connection log
// on standard output, and a clean stop on SIGTERM or SIGINT.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QApplication>

#include "TAdminClient.h"
#include "TCFGObject.h"
#include "TClusterAddress.h"
#include "TConnStringFields.h"
#include "TConsoleProgram.h"
#include "TFailureLog.h"
#include "TFirstRun.h"
#include "TInstanceLock.h"
#include "TLogsThread.h"
#include "TMetricsHttpServer.h"
#include "TPasswordHash.h"
#include "TServerControl.h"
#include "TServerMetrics.h"
#include "TServiceNotifier.h"
#include "TTlsContext.h"
#include "TTlsSelfSigned.h"
#include "Version.h"

namespace fs = std::filesystem;

namespace {

// Everything the command line asked for. main picks one mode from it in this order: Init, then
// HashPassword, then any settings field (StoreHashes, MaxCodeLength, AddressLimits), else a server
// run. An unset optional means the option was absent, so the configured value stands.
struct TOptions {
  fs::path DataDir;
  bool Init = false;
  bool HashPassword = false;
  std::optional<bool> StoreHashes;             // --password-hash
  std::optional<std::uint32_t> MaxCodeLength;  // --max-code-length
  // --max-not-logged-in-per-address, --max-logged-in-per-address, --registrations-per-minute
  std::vector<std::pair<std::uint32_t TCFGObject::TAddressLimits::*, std::uint32_t>> AddressLimits;
  bool Headless = false;
  // For this run only: RunHeadless falls back to cfg->Port and RunInit to TFirstRun::kDefaultPort
  // when it is absent.
  std::optional<std::int32_t> Port;
  std::optional<std::string> Db;
  std::optional<std::int32_t> TlsPort;
  std::optional<std::string> TlsCert;
  std::optional<std::string> TlsKey;
  // Already converted from the seconds given, rounded to the nearest millisecond.
  std::optional<std::chrono::milliseconds> TlsHandshakeTimeout;
  bool TlsSelfSigned = false;
  // Set only when both --cluster and --node were given; ParseArguments fills a local and copies it
  // here after checking that the two came as a pair.
  std::optional<TServerControl::TClusterOptions> Cluster;
  std::optional<std::string> Metrics;  // --metrics HOST:PORT
  TServerControl::TWebListener Web;    // --web-port, --web-tls, --web-origins
  // Lets the final check refuse --web-origins without --web-port.
  bool WebOriginsGiven = false;
};

// Files --init --tls-self-signed makes in the data directory.
constexpr const char* kSelfSignedCert = "tls-cert.pem";
constexpr const char* kSelfSignedKey = "tls-key.pem";

// Printed as is to standard output by --help, after which the program exits 0.
const char* const kUsage =
    "Usage: qelTikoServer [--data-dir DIR] [--headless] [--port N]\n"
    "                     [--tls-port N --tls-cert FILE --tls-key FILE]\n"
    "                     [--cluster redis://HOST:PORT[/DB] --node NAME]\n"
    "                     [--metrics HOST:PORT]\n"
    "                     [--web-port N [--web-tls] [--web-origins LIST]]\n"
    "       qelTikoServer --init [--data-dir DIR] [--db CONNSTRING] [--port N] "
    "[--tls-self-signed]\n"
    "       qelTikoServer [--password-hash argon2id|none] [--max-code-length N] "
    "[--data-dir DIR]\n"
    "                     [--max-not-logged-in-per-address N] [--max-logged-in-per-address N]\n"
    "                     [--registrations-per-minute N]\n"
    "       qelTikoServer --hash-password\n"
    "       qelTikoServer admin [--data-dir DIR] online|kick CODE|notice TEXT|passwd CODE|stats\n"
    "       qelTikoServer --version | --help\n"
    "\n"
    "  --data-dir DIR  folder of imserver.cfg, temp/ and the lock file (default: the program's "
    "folder)\n"
    "  --headless      run without a window (also when there is no display); the connection\n"
    "                  log goes to standard output\n"
    "  --port N        listen on port N for this run instead of the configured port; 0: any\n"
    "                  free port. Once listening, the server prints one line per listener:\n"
    "                  \"listening on 0.0.0.0:9000\" (\"... (tls)\" for the TLS one)\n"
    "  --tls-port N    also listen on port N for clients that speak TLS (1.2 or newer)\n"
    "  --tls-cert FILE certificate (PEM, with its chain) for the TLS port\n"
    "  --tls-key FILE  its private key (PEM)\n"
    "  --tls-handshake-timeout SECONDS\n"
    "                  close a TLS connection whose handshake takes longer (default 10)\n"
    "  --cluster URL   run as one node of a cluster whose shared state lives in this Redis\n"
    "                  (needs a PostgreSQL account database); see docs/cluster.md\n"
    "  --node NAME     this node's name in the cluster (letters, digits, '-', '_', '.')\n"
    "  --metrics HOST:PORT\n"
    "                  headless: serve the server's figures for a Prometheus scraper at\n"
    "                  http://HOST:PORT/metrics (port 0: any free port); once listening it\n"
    "                  prints \"metrics on 127.0.0.1:9464\"; see docs/metrics.md\n"
    "  --web-port N    headless: also serve the web client on port N (0: any free port): the\n"
    "                  page at http://HOST:N/ and its WebSocket endpoint /ws; the line for\n"
    "                  it is \"listening on 0.0.0.0:N (web)\"\n"
    "  --web-tls       serve the web port over TLS with the TLS port's certificate (needs\n"
    "                  --tls-port, --tls-cert and --tls-key)\n"
    "  --web-origins LIST\n"
    "                  comma-separated Origin values a WebSocket may come from, e.g.\n"
    "                  \"https://chat.example.com\" (default: the page's own origin only)\n"
    "  --init          first run: create DIR, write imserver.cfg and the starter schema\n"
    "  --tls-self-signed\n"
    "                  with --init: also make DIR/tls-cert.pem and DIR/tls-key.pem, a\n"
    "                  self-signed pair clients must be told to trust\n"
    "  --db CONNSTRING database for --init (default: sqlite3://db=DIR/accounts.db), e.g.\n"
    "                  \"postgresql://host=127.0.0.1 port=5432 dbname=qeltiko user=qeltiko "
    "password=...\"\n"
    "  --password-hash argon2id|none\n"
    "                  store the passwords of new registrations as Argon2id hashes (what --init\n"
    "                  sets) or as sent; saved in imserver.cfg (the server must be stopped)\n"
    "  --max-code-length N\n"
    "                  refuse user codes longer than N bytes (1 to 4096, default 20) at\n"
    "                  registration and login; saved in imserver.cfg (the server must be stopped)\n"
    "  --max-not-logged-in-per-address N\n"
    "                  connections of one address not logged in at once (default 64; 0: no\n"
    "                  limit); the next ones wait their turn, unread; saved in imserver.cfg\n"
    "  --max-logged-in-per-address N\n"
    "                  logged-in connections of one address (default 256; 0: no limit); a login\n"
    "                  past it is closed; saved in imserver.cfg\n"
    "  --registrations-per-minute N\n"
    "                  registrations one address may make a minute (default 10; 0: no limit);\n"
    "                  saved in imserver.cfg\n"
    "  --hash-password read a password from standard input (one line) and print its hash, for\n"
    "                  an account's UserPass\n";

// A reason the program cannot go on, for the operator: one line on standard error.
void Fail(const std::string& text) {
  // Always at error level; each caller chooses the exit status that follows.
  TFailureLog::Process().Write(TFailureLog::TLevel::Error, text);
}

// The headless console's log: standard output, one line each, flushed at once so a pipe or a
// journal sees every line as it comes.
void PrintLines(const std::vector<std::string>& lines) {
  // A function-local static, built on first use and shared by every caller, so one batch of lines
  // never interleaves with another.
  static std::mutex outputLock;  // the log thread and main both print
  // Nothing to print: no lock is taken and nothing is flushed.
  if (lines.empty())
    return;
  std::lock_guard<std::mutex> lock(outputLock);
  for (const std::string& line : lines)
    std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// Whether the window can open: an X or Wayland display, or a Qt platform that needs none.
bool HasDisplay() {
  // A variable that is unset or empty both count as absent.
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  // Only these two platform names count; any other QT_QPA_PLATFORM value still needs DISPLAY or
  // WAYLAND_DISPLAY.
  const bool displayless = platform != nullptr && (std::string_view(platform) == "offscreen" ||
                                                   std::string_view(platform) == "minimal");
  return set("DISPLAY") || set("WAYLAND_DISPLAY") || displayless;
}

// The folder of the running executable, read through the /proc/self/exe link; where that link
// cannot be read, the current directory instead.
fs::path ProgramFolder() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::current_path() : self.parent_path();
}

// A port option's value; 0 asks for any free port, which the readiness line then names.
std::int32_t ParsePort(const std::string& option, const std::string& text) {
  std::size_t used = 0;
  int value = 0;
  // stoi throws on text without digits or on overflow; both become used = 0, so the check below
  // refuses them like trailing text. For example, "80x" stops after 2 of 3 characters and is
  // refused, and "-1" parses but is below 0.
  try {
    value = std::stoi(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || value < 0 || value > 65535) {
    throw std::invalid_argument(option + " needs a number from 0 to 65535, not \"" + text + "\"");
  }
  return value;
}

// A count option's value: a decimal from 0 to most.
std::uint32_t ParseCount(const std::string& option, const std::string& text, std::uint32_t most) {
  std::uint32_t count = 0;
  // from_chars takes no sign, so "-3" is refused. A value past the uint32 range sets an error, so
  // "5000000000" is refused. "12a" leaves end at 'a', so it is refused too.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end != text.data() + text.size() || text.empty() || count > most) {
    throw std::invalid_argument(option + " needs a number from 0 to " + std::to_string(most) +
                                ", not \"" + text + "\"");
  }
  return count;
}

// The member of TAddressLimits an option sets, or null when it is none of theirs.
std::uint32_t TCFGObject::TAddressLimits::*AddressLimitOption(std::string_view option) {
  // The pointer-to-member lets ParseArguments record which limit an option sets, and lets
  // RunSetSettings apply it with .* without a separate case for each option.
  if (option == "--max-not-logged-in-per-address")
    return &TCFGObject::TAddressLimits::MaxNotLoggedInPerAddress;
  if (option == "--max-logged-in-per-address")
    return &TCFGObject::TAddressLimits::MaxLoggedInPerAddress;
  if (option == "--registrations-per-minute")
    return &TCFGObject::TAddressLimits::RegistrationsPerMinute;
  return nullptr;
}

// Returns the options, or exits for --help, --version and usage errors.
TOptions ParseArguments(int argc, char** argv) {
  TOptions options;
  TServerControl::TClusterOptions cluster;
  options.DataDir = ProgramFolder();
  // Options apply in order, so a repeated option's last value wins. --web-origins lists add up,
  // and each address limit is kept as its own entry, which RunSetSettings applies in order.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as this option's value and moves i past it. At the end of argv it
    // throws invalid_argument, which main reports as a usage error with status 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc)
        throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    // Exits at once, so options after it are never parsed or cross-checked.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--version") {
      std::printf("Ver%s\n", kProductVersion);
      std::exit(0);
    } else if (arg == "--data-dir") {
      // Made absolute against the current directory now, so later uses do not depend on it.
      options.DataDir = fs::absolute(value());
    } else if (arg == "--headless") {
      options.Headless = true;
    } else if (arg == "--init") {
      options.Init = true;
    } else if (arg == "--hash-password") {
      options.HashPassword = true;
    } else if (arg == "--password-hash") {
      const std::string kind = value();
      if (kind != "argon2id" && kind != "none")
        throw std::invalid_argument("--password-hash is argon2id or none, not \"" + kind + "\"");
      options.StoreHashes = kind == "argon2id";
    } else if (arg == "--max-code-length") {
      const std::string text = value();
      std::uint32_t bytes = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
      // Zero is refused here, unlike the address limits, where ParseCount accepts 0.
      if (error != std::errc() || end != text.data() + text.size() || bytes == 0 ||
          bytes > TCFGObject::kLargestMaxCodeLength) {
        throw std::invalid_argument("--max-code-length is 1 to " +
                                    std::to_string(TCFGObject::kLargestMaxCodeLength) + ", not \"" +
                                    text + "\"");
      }
      options.MaxCodeLength = bytes;
    } else if (const auto limit = AddressLimitOption(arg); limit != nullptr) {
      options.AddressLimits.emplace_back(
          limit, ParseCount(arg, value(), TCFGObject::kLargestAddressLimit));
    } else if (arg == "--port") {
      options.Port = ParsePort(arg, value());
    } else if (arg == "--db") {
      options.Db = value();
    } else if (arg == "--tls-port") {
      options.TlsPort = ParsePort(arg, value());
    } else if (arg == "--tls-cert") {
      options.TlsCert = value();
    } else if (arg == "--tls-key") {
      options.TlsKey = value();
    } else if (arg == "--tls-handshake-timeout") {
      const std::string text = value();
      std::size_t used = 0;
      double seconds = 0;
      try {
        seconds = std::stod(text, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      // !(seconds > 0) also refuses NaN, which stod accepts and which compares false with
      // everything; infinity fails the 3600 bound.
      if (used != text.size() || !(seconds > 0) || seconds > 3600)
        throw std::invalid_argument("--tls-handshake-timeout needs seconds from 0 to 3600, not \"" +
                                    text + "\"");
      // Adding 0.5 before truncating rounds to the nearest millisecond: 2.25 s gives 2250.5,
      // truncated to 2250 ms, and 0.0016 s gives 2.1, truncated to 2 ms.
      options.TlsHandshakeTimeout =
          std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000 + 0.5));
    } else if (arg == "--tls-self-signed") {
      options.TlsSelfSigned = true;
    } else if (arg == "--cluster") {
      const std::string url = value();
      // Called only for its checking; the result is dropped and the URL is stored as typed.
      TClusterAddress::Parse(url);
      cluster.Url = url;
    } else if (arg == "--metrics") {
      options.Metrics = value();
      // Called only for its checking, like the cluster URL; the text is kept as given.
      TMetricsHttpServer::SplitAddress(*options.Metrics);
    } else if (arg == "--web-port") {
      options.Web.Port = ParsePort(arg, value());
    } else if (arg == "--web-tls") {
      options.Web.Tls = true;
    } else if (arg == "--web-origins") {
      const std::string list = value();
      options.WebOriginsGiven = true;
      std::size_t start = 0;
      while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos)
          comma = list.size();
        std::string origin = list.substr(start, comma - start);
        while (!origin.empty() && origin.front() == ' ')
          origin.erase(0, 1);
        while (!origin.empty() && (origin.back() == ' ' || origin.back() == '/'))
          origin.pop_back();
        if (origin.empty() || origin.find("://") == std::string::npos)
          throw std::invalid_argument(
              "--web-origins needs origins like https://host[:port], not \"" + list + "\"");
        options.Web.Origins.push_back(std::move(origin));
        start = comma + 1;
      }
    } else if (arg == "--node") {
      cluster.Node = value();
      TClusterAddress::CheckNodeName(cluster.Node);
    } else {
      throw std::invalid_argument("unknown option " + arg);
    }
  }
  // These checks need the whole command line, so they run after every option is read and the order
  // on the line does not matter.
  if (options.Db && !options.Init)
    throw std::invalid_argument("--db is only used with --init");
  if (options.TlsSelfSigned && !options.Init)
    throw std::invalid_argument("--tls-self-signed is only used with --init");
  // The bools add up as 0 or 1, so tlsParts counts how many of the three TLS options were given;
  // only none or all three pass.
  const int tlsParts =
      options.TlsPort.has_value() + options.TlsCert.has_value() + options.TlsKey.has_value();
  if (tlsParts != 0 && tlsParts != 3)
    throw std::invalid_argument("--tls-port, --tls-cert and --tls-key go together");
  // Exactly one of the two being empty is an error.
  if (cluster.Url.empty() != cluster.Node.empty())
    throw std::invalid_argument("--cluster and --node go together");
  if (!cluster.Url.empty())
    options.Cluster = cluster;
  if (options.Metrics && options.Init)
    throw std::invalid_argument("--metrics is not used with --init");
  // These checks treat a negative Web.Port as no --web-port given.
  if ((options.Web.Tls || options.WebOriginsGiven) && options.Web.Port < 0)
    throw std::invalid_argument("--web-tls and --web-origins go with --web-port");
  if (options.Web.Tls && !options.TlsPort)
    throw std::invalid_argument("--web-tls needs --tls-port, --tls-cert and --tls-key");
  if (options.Web.Port >= 0 && options.Init)
    throw std::invalid_argument("--web-port is not used with --init");
  return options;
}

int RunInit(const TOptions& options) {
  // A failure here throws a filesystem error, which main reports with status 1. DIR must exist
  // before the lock file can be made in it.
  fs::create_directories(options.DataDir);
  // Held until the function returns, so --init fails while another instance holds DIR.
  TInstanceLock instance(options.DataDir);
  if (!instance.Acquired()) {
    Fail("qelTikoServer已经在运行!");
    return 1;
  }
  const fs::path cfgPath = options.DataDir / TCFGObject::kFileName;
  if (fs::exists(cfgPath)) {
    Fail(cfgPath.string() + " exists already; --init does not overwrite it");
    return 1;
  }
  const fs::path certPath = options.DataDir / kSelfSignedCert;
  const fs::path keyPath = options.DataDir / kSelfSignedKey;
  // Both the configuration and the key pair are checked before TFirstRun::Create runs, so a
  // refusal here leaves nothing written.
  if (options.TlsSelfSigned && (fs::exists(certPath) || fs::exists(keyPath))) {
    Fail(certPath.string() + " or " + keyPath.string() +
         " exists already; --init does not overwrite it");
    return 1;
  }
  const std::int32_t port = options.Port.value_or(TFirstRun::kDefaultPort);
  const std::string connString = TFirstRun::Create(options.DataDir, port, options.Db);
  // The string may hold a password, and this output may well be kept in a log.
  std::printf("created %s (port %d, database %s); passwords are stored as Argon2id hashes\n",
              cfgPath.c_str(), port, TConnStringFields::Describe(connString).c_str());
  if (options.TlsSelfSigned) {
    std::vector<std::string> names;
    // At most 255 bytes are read into a zeroed 256-byte buffer, so the name stays terminated even
    // if it is cut short. A failed or empty name is skipped, and the pair then names only
    // localhost and 127.0.0.1.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0')
      names.emplace_back(host);
    names.emplace_back("localhost");
    names.emplace_back("127.0.0.1");
    TTlsSelfSigned::Write(certPath, keyPath, names);
    std::printf(
        "made the self-signed TLS pair %s and %s; clients must trust it: give them the "
        "certificate and set UseTLS=1 and CAFile=<its path> in qelTiko.ini\n",
        certPath.c_str(), keyPath.c_str());
  }
  return 0;
}

// Loads imserver.cfg, changes only the settings that were given, saves the file, and reports each
// changed group on standard output. Any failure in loading or saving becomes one error line and
// status 1.
int RunSetSettings(const TOptions& options) {
  try {
    TCFGObject cfg(options.DataDir);
    if (options.StoreHashes)
      cfg.HashPasswords = *options.StoreHashes;
    if (options.MaxCodeLength)
      cfg.MaxCodeLength = *options.MaxCodeLength;
    // Only the limits given change; the others keep what the file says.
    for (const auto& [member, count] : options.AddressLimits)
      cfg.AddressLimits.*member = count;
    cfg.SaveCFG();
    if (options.StoreHashes) {
      std::printf("%s: new registrations store passwords %s\n", cfg.FilePath().c_str(),
                  cfg.HashPasswords ? "as Argon2id hashes" : "as sent");
    }
    if (options.MaxCodeLength) {
      std::printf("%s: user codes longer than %u bytes are refused\n", cfg.FilePath().c_str(),
                  static_cast<unsigned>(cfg.MaxCodeLength));
    }
    // The line shows all three limits as saved, including those not given this time.
    if (!options.AddressLimits.empty()) {
      std::printf(
          "%s: per address at most %u connections not logged in at once (others wait), "
          "%u logged in, %u registrations a minute (0: no limit)\n",
          cfg.FilePath().c_str(), cfg.AddressLimits.MaxNotLoggedInPerAddress,
          cfg.AddressLimits.MaxLoggedInPerAddress, cfg.AddressLimits.RegistrationsPerMinute);
    }
    return 0;
  } catch (const std::exception& error) {
    Fail(error.what());
    return 1;
  }
}

int RunHashPassword() {
  std::string password;
  std::getline(std::cin, password);
  // A trailing carriage return from CRLF input is dropped so that it is not hashed with the
  // password.
  if (!password.empty() && password.back() == '\r')
    password.pop_back();
  const std::optional<std::string> hash = TPasswordHash::Hash(password);
  if (!hash) {
    Fail("cannot hash the password: out of memory");
    return 1;
  }
  std::printf("%s\n", hash->c_str());
  return 0;
}

// The TLS listener the options ask for; loading the pair throws std::runtime_error with one
// line that says what is wrong.
TServerControl::TTlsListener TlsListener(const TOptions& options) {
  // With no --tls-port the listener comes back default-built. ParseArguments has ensured that the
  // certificate and key are present whenever the port is, so the dereferences below hold.
  TServerControl::TTlsListener tls;
  if (!options.TlsPort)
    return tls;
  tls.Port = *options.TlsPort;
  tls.Context = TTlsContext::Load(*options.TlsCert, *options.TlsKey);
  // Without the option, the listener keeps its own default handshake time-out.
  if (options.TlsHandshakeTimeout)
    tls.HandshakeTimeout = *options.TlsHandshakeTimeout;
  return tls;
}

// Runs in this order: lock, configuration, engine, metrics listener, started notice, readiness,
// then a wait for a stop signal. Shutdown then closes the metrics listener before the engine.
int RunHeadless(const TOptions& options, const TServerControl::TTlsListener& tls,
                const sigset_t& stopSignals) {
  // Held in an optional so that a constructor throw, such as an unusable directory, is reported
  // apart from the lock being held elsewhere.
  std::optional<TInstanceLock> instance;
  try {
    instance.emplace(options.DataDir);
  } catch (const std::exception& error) {
    Fail("cannot use data directory " + options.DataDir.string() + ": " + error.what());
    return 1;
  }
  if (!instance->Acquired()) {
    Fail("qelTikoServer已经在运行!");
    return 1;
  }
  // A configuration that fails to load ends the run with status 1 before any engine exists.
  std::unique_ptr<TCFGObject> cfg;
  try {
    cfg = std::make_unique<TCFGObject>(options.DataDir);
  } catch (const std::exception& error) {
    Fail(error.what());
    return 1;
  }

  TServerControl control(options.DataDir);
  control.SetTls(tls);
  control.SetWeb(options.Web);
  if (options.Cluster)
    control.JoinCluster(*options.Cluster);
  control.OnListening = PrintLines;
  // Declared after control, so it is destroyed before control and its callback never outlives the
  // object it reads.
  const TLogsThread printer([&control] { PrintLines(control.Log.TakePendingLogs()); });
  // --port wins over the file's port for this run; the file itself is not changed.
  const std::int32_t port = options.Port.value_or(cfg->Port);
  if (!control.Start(port, *cfg)) {
    // Names the port control reports as failed, which need not be port.
    PrintLines({TServerControl::BindFailedLine(std::to_string(control.FailedPort()))});
    return 1;
  }
  // Stopped before the engine: a scrape reads the running engine's figures.
  TMetricsHttpServer metrics([&control] { return control.MetricsText(); });
  // The object exists either way; it listens only when --metrics was given.
  if (options.Metrics) {
    try {
      metrics.Start(*options.Metrics);
    } catch (const std::exception& error) {
      Fail(std::string("qelTikoServer: ") + error.what());
      // The engine is already running, so it is stopped before the failure returns.
      control.Stop();
      return 1;
    }
    PrintLines({metrics.ListeningLine()});
  }
  TFailureLog::Process().Write(
      TFailureLog::TLevel::Notice,
      control.StartedLine(kProductVersion,
                          options.Metrics ? metrics.ListeningLine() : std::string()));
  // The callback gives the notifier the current logged-in count; Ready is sent only after every
  // listener is up and the started line is written.
  TServiceNotifier notifier([&control] { return control.LoggedInCount(); });
  notifier.Ready();

  int signal = 0;
  // Blocks until SIGINT or SIGTERM. main blocked both in every thread, so they wait for this call
  // instead of ending the process. Which signal came is not used.
  sigwait(&stopSignals, &signal);
  // The notifier hears of the stop before any listener closes.
  notifier.Stopping();
  metrics.Stop();
  // Stopping keeps the chats still queued in the offline files.
  control.Stop();
  return 0;
}

// "admin [--data-dir DIR] COMMAND ...": the operator's command to the server running on DIR.
int RunAdmin(int argc, char** argv) {
  fs::path dataDir = ProgramFolder();
  std::vector<std::string> words;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // --data-dir and --help count only before the first command word; after it, they pass to
    // TAdminClient as words. For example, "admin notice --help" sends notice and --help. A final
    // --data-dir with no value also becomes a word.
    if (words.empty() && arg == "--data-dir" && i + 1 < argc) {
      dataDir = fs::absolute(argv[++i]);
    } else if (words.empty() && (arg == "--help" || arg == "-h")) {
      std::fputs(TAdminClient::kUsage, stdout);
      return TAdminClient::kDone;
    } else {
      words.push_back(arg);
    }
  }
  // TAdminClient::Run's result is the process exit status.
  return TAdminClient::Run(dataDir, words, std::cin, stdout, stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // admin is handled before the signal mask is set, so the admin client runs with SIGINT and
  // SIGTERM unblocked and SIGPIPE at its default.
  if (argc > 1 && std::string_view(argv[1]) == "admin")
    return RunAdmin(argc, argv);

  // Every thread inherits this mask, so the stop signals reach only the sigwait below, or the
  // signalfd of the window mode.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A write to a peer that has closed then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  try {
    // The one-shot modes return before TLS loading or any server start. --init wins over
    // --hash-password, which wins over the settings options.
    const TOptions options = ParseArguments(argc, argv);
    if (options.Init)
      return RunInit(options);
    if (options.HashPassword)
      return RunHashPassword();
    if (options.StoreHashes || options.MaxCodeLength || !options.AddressLimits.empty())
      return RunSetSettings(options);
    // Loaded before choosing window or headless, so a bad certificate or key stops the program
    // before any window or listener starts.
    const TServerControl::TTlsListener tls = TlsListener(options);
    // Without --headless and with no display, this only writes a notice and falls through to the
    // headless run.
    if (!options.Headless && !HasDisplay()) {
      TFailureLog::Process().Write(
          TFailureLog::TLevel::Notice,
          "qelTikoServer: no display (DISPLAY and WAYLAND_DISPLAY are unset); running headless");
    } else if (!options.Headless) {
      // Refused only in window mode; the headless fall-through accepts them.
      if (options.Metrics)
        throw std::invalid_argument("--metrics needs --headless");
      if (options.Web.Port >= 0)
        throw std::invalid_argument("--web-port needs --headless");
      TConsoleProgram::RouteQtMessages();
      QApplication app(argc, argv);
      return TConsoleProgram::Run(app, options.DataDir, options.Port, stopSignals, tls,
                                  options.Cluster);
    }
    return RunHeadless(options, tls, stopSignals);
  } catch (const std::invalid_argument& error) {
    Fail(std::string("qelTikoServer: ") + error.what() +
         "; qelTikoServer --help lists the options");
    return 2;
  } catch (const std::exception& error) {
    Fail(std::string("qelTikoServer: ") + error.what());
    return 1;
  }
}
