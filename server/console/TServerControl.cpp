/*
 * Builds and runs the engine for the window and headless modes. Start configures a
 * TMessageDispatcher from cfg, optionally joins it to a cluster, and hands it to a new
 * TSuperTcpServer. Only after the listeners bind does it keep Server, a raw Dispatcher pointer,
 * the database description, and the admin socket. Stop undoes this in reverse order. The counters,
 * metrics, admin answers and listening lines all read through Server and Dispatcher, and report
 * nothing while they are null.
 */
#include "TServerControl.h"

#include <algorithm>
#include <stdexcept>

#include "DateTime.h"
#include "TCFGObject.h"
#include "TClusterNode.h"
#include "TConnStringFields.h"
#include "TDbOfflineStore.h"
#include "TFailureLog.h"
#include "TMessageDispatcher.h"
#include "TServerMetrics.h"
#include "TSuperTcpServer.h"

TServerControl::TServerControl(std::filesystem::path dataDir) : DataDir_(std::move(dataDir)) {}

TServerControl::~TServerControl() {
  Stop();
}

bool TServerControl::Start(std::int32_t port, const TCFGObject& cfg) {
  // Already running: no new engine, and cfg is not read again.
  if (Server)
    return true;
  // The dispatcher is fully configured before the engine exists, so no connection can reach it
  // half set up.
  auto dispatcher = std::make_unique<TMessageDispatcher>(DataDir_ / "temp");
  dispatcher->Directory.SetConnectionString(cfg.ConnString);
  dispatcher->Directory.SetSqlTexts(cfg);
  dispatcher->Directory.SetPasswordHashing(cfg.HashPasswords);
  dispatcher->Directory.SetMaxCodeLength(cfg.MaxCodeLength);
  TLoginLimiter::TSettings limits;
  limits.RegistrationsPerMinute = cfg.AddressLimits.RegistrationsPerMinute;
  dispatcher->Limits.Configure(limits);
  if (Cluster) {
    // The backend name is the first part of the split connection string; only "postgresql" can be
    // shared between nodes.
    const std::string backend = TDbConnection::Split(cfg.ConnString).first;
    if (backend != "postgresql") {
      throw std::runtime_error("cluster mode needs a PostgreSQL account database: " + backend +
                               " is a file on this machine that the other nodes cannot share");
    }
    auto offline = std::make_unique<TDbOfflineStore>();
    offline->SetConnectionString(cfg.ConnString);
    auto node = std::make_unique<TClusterNode>(
        TClusterNode::TSettings{TClusterAddress::Parse(Cluster->Url), Cluster->Node});
    // UseCluster takes ownership of the node and the offline store either way; false means the
    // offline table could not be made.
    if (!dispatcher->UseCluster(std::move(node), std::move(offline)))
      throw std::runtime_error("cluster mode: the offline table cannot be made in the database");
  }
  // The raw pointer is taken before the dispatcher moves into the server. It is valid only while
  // Server owns it.
  TMessageDispatcher* const handler = dispatcher.get();
  TEngineOptions options;
  options.Port = port;
  options.Capacity = kCapacity;
  options.MaxNotLoggedInPerAddress = cfg.AddressLimits.MaxNotLoggedInPerAddress;
  options.MaxLoggedInPerAddress = cfg.AddressLimits.MaxLoggedInPerAddress;
  options.Tls = Tls.Context;
  options.TlsPort = Tls.Port;
  options.TlsHandshakeTimeout = Tls.HandshakeTimeout;
  options.WebPort = Web.Port;
  options.WebTls = Web.Tls;
  options.WebOrigins = Web.Origins;
  // These run on the engine's loop thread, which is why Log must accept writes from there.
  options.OnPeerConnect = [this](const TConnectionEvent& connection) {
    Log.ServerConnect(connection);
  };
  options.OnPeerDisconnect = [this](const TConnectionEvent& connection) {
    Log.ServerDisconnect(connection);
  };
  auto server = std::make_unique<TSuperTcpServer>(std::move(options), std::move(dispatcher));
  // On failure the local server and its dispatcher are destroyed here, and Server, Dispatcher and
  // Database keep their stopped values.
  if (!server->Start()) {
    FailedPort_ = server->FailedPort();
    return false;
  }
  Server = std::move(server);
  Dispatcher = handler;
  Database = TConnStringFields::Describe(cfg.ConnString);
  // The cluster starts only once the engine runs, because it needs the engine's access handle.
  Dispatcher->StartCluster(Server->Access());
  // A failing admin socket does not undo the start; it is reported and the engine keeps serving.
  try {
    Admin.Start(DataDir_);
  } catch (const std::exception& error) {
    // The server serves without it; the admin command then says no server runs.
    TFailureLog::Process().Report("admin command unavailable", error.what());
  }
  // Announced last, after every listener is bound and the admin socket is tried.
  if (OnListening)
    OnListening(ListeningLines());
  return true;
}

void TServerControl::Stop() {
  if (!Server)
    return;
  // The admin socket stops first, so no admin command can reach a dispatcher being torn down.
  Admin.Stop();
  // The node leaves first, so no chat is handed to it while its users are cut off.
  Dispatcher->StopCluster();
  Server->Stop();
  Server.reset();
  // Dispatcher was owned by the destroyed server, so it must be cleared with it.
  Dispatcher = nullptr;
}

std::int32_t TServerControl::ConnectedCount() const {
  return Server ? Server->ConnectedCount() : 0;
}

std::size_t TServerControl::LoggedInCount() const {
  // A non-null Dispatcher means Server is set too, since both are set and cleared together.
  return Dispatcher ? Dispatcher->LoggedInHere(Server->Access()) : 0;
}

std::uint64_t TServerControl::OfflineBytes() const {
  return Dispatcher ? Dispatcher->OfflineBytes(Server->Access()) : 0;
}

std::string TServerControl::MetricsText() const {
  TServerMetrics::TScrapeFigures figures;
  // While stopped, the figures keep their defaults and only the process-wide metrics are exposed.
  if (Dispatcher) {
    figures.UsersOnline = LoggedInCount();
    figures.OfflineBytes = OfflineBytes();
  }
  return TServerMetrics::Process().Exposition(figures);
}

namespace {

// Rows of cells as columns two blanks apart, each line ended.
std::string Columns(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length; each column is as wide as its widest cell in any row.
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i)
      widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size())
        line.append(widths[i] - row[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace

std::string TServerControl::StatsTable(const std::string& exposition) {
  std::vector<std::vector<std::string>> rows;
  std::size_t from = 0;
  while (from < exposition.size()) {
    std::size_t end = exposition.find('\n', from);
    // A last line without a newline is still read to the end of the text.
    if (end == std::string::npos)
      end = exposition.size();
    const std::string line = exposition.substr(from, end - from);
    from = end + 1;
    // The value follows the last space, so "users_online 12" gives the row {"users_online", "12"}.
    const std::size_t space = line.rfind(' ');
    // Skips blank lines, # comments, lines with no value, and histogram bucket samples; _sum and
    // _count samples remain.
    if (line.empty() || line.front() == '#' || space == std::string::npos ||
        line.find("_bucket{") != std::string::npos) {
      continue;
    }
    rows.push_back({line.substr(0, space), line.substr(space + 1)});
  }
  return Columns(rows);
}

TAdminServer::TAnswer TServerControl::AdminAnswer(const std::vector<std::string>& words) {
  if (!Dispatcher)
    return {1, "refused: the server is not serving\n"};
  // words must hold at least one word, the command.
  const std::string& command = words.front();
  // needs(n): exactly n words after the command, so "kick" alone or with two codes is refused.
  const auto needs = [&](std::size_t count) { return words.size() == count + 1; };
  if (command == "online" && needs(0)) {
    std::vector<std::vector<std::string>> rows{{"code", "address", "transport", "since"}};
    bool elsewhere = false;
    for (const auto& user : Dispatcher->OnlineUsers(Server->Access())) {
      // An empty Node means the user is logged in here. Users on other nodes show dashes and their
      // node, and the "node" header is added only when such a row exists.
      if (user.Node.empty()) {
        rows.push_back(
            {user.Code, user.Address, user.Transport,
             LocalTimeText(std::chrono::system_clock::to_time_t(user.Since), "%Y-%m-%d %H:%M:%S")});
      } else {
        rows.push_back({user.Code, "-", "-", "-", user.Node});
        elsewhere = true;
      }
    }
    if (elsewhere)
      rows.front().push_back("node");
    return {0, Columns(rows)};
  }
  if (command == "kick" && needs(1)) {
    if (!Dispatcher->Kick(Server->Access(), words[1]))
      return {1, "refused: " + words[1] + " is not online\n"};
    return {0, "disconnected " + words[1] + "\n"};
  }
  if (command == "notice" && needs(1)) {
    if (words[1].empty())
      return {1, "refused: the notice is empty\n"};
    // The count covers only users on this server, or on this node in cluster mode.
    const std::size_t sent = Dispatcher->Broadcast(Server->Access(), words[1]);
    return {0, "sent to " + std::to_string(sent) + " users online here\n"};
  }
  if (command == "passwd" && needs(2)) {
    switch (Dispatcher->Directory.SetPassword(words[1], words[2])) {
      case TAccountDirectory::TSetPasswordResult::Set:
        return {0, "the password of " + words[1] + " is changed\n"};
      case TAccountDirectory::TSetPasswordResult::NoSuchAccount:
        return {1, "refused: there is no account " + words[1] + "\n"};
      case TAccountDirectory::TSetPasswordResult::Failed:
        // Failed falls through to one message that lists the possible causes and points to the
        // server's log.
        break;
    }
    return {1,
            "failed: the password was not changed (empty, longer than " +
                std::to_string(TAccountDirectory::kMaxPasswordBytes) +
                " bytes, no user update SQL text, or the database refused; the server's log says "
                "which)\n"};
  }
  if (command == "stats" && needs(0))
    return {0, StatsTable(MetricsText())};
  return {1, "refused: unknown command or wrong number of words: " + command + "\n"};
}

std::uint16_t TServerControl::BoundPort() const {
  return Server ? Server->BoundPort() : 0;
}

std::uint16_t TServerControl::BoundTlsPort() const {
  return Server ? Server->BoundTlsPort() : 0;
}

std::uint16_t TServerControl::BoundWebPort() const {
  return Server ? Server->BoundWebPort() : 0;
}

std::vector<std::string> TServerControl::ListeningLines() const {
  std::vector<std::string> lines;
  if (!Server)
    return lines;
  for (const auto& listener : Server->Listeners()) {
    const std::string label = listener->Label();
    // Every line uses the engine's bind address with each listener's actual port and its label
    // when it has one.
    lines.push_back("listening on " + Server->Options().BindAddress + ":" +
                    std::to_string(listener->BoundPort()) +
                    (label.empty() ? "" : " (" + label + ")"));
  }
  return lines;
}

std::string TServerControl::StartedLine(std::string_view version, std::string_view more) const {
  if (!Server)
    return {};
  std::string line = "qelTikoServer Ver" + std::string(version) + " serving: data folder " +
                     DataDir_.string() + ", database " + Database + ", listening on ";
  const std::string_view prefix = "listening on ";
  bool first = true;
  for (const std::string& listening : ListeningLines()) {
    if (!first)
      line += ", ";
    first = false;
    line += std::string_view(listening).substr(listening.starts_with(prefix) ? prefix.size() : 0);
  }
  if (!more.empty()) {
    line += ", ";
    line += more;
  }
  return line;
}

void TServerControl::Save(TCFGObject& cfg, std::int32_t port) {
  // On any exception from SaveCFG, the port is put back before the exception is rethrown, so cfg
  // is unchanged.
  const std::int32_t before = cfg.Port;
  cfg.Port = port;
  try {
    cfg.SaveCFG();
  } catch (...) {
    cfg.Port = before;
    throw;
  }
}

std::string TServerControl::BindFailedLine(std::string_view portText) {
  return "绑定端口" + std::string(portText) + "失败";
}
