#include "TServerControl.h"

#include <stdexcept>

#include "TCFGObject.h"
#include "TClusterNode.h"
#include "TConnStringFields.h"
#include "TDbOfflineStore.h"
#include "TMessageDispatcher.h"
#include "TSuperTcpServer.h"

TServerControl::TServerControl(std::filesystem::path dataDir) : DataDir_(std::move(dataDir)) {}

TServerControl::~TServerControl() {
  Stop();
}

bool TServerControl::Start(std::int32_t port, const TCFGObject& cfg) {
  if (Server)
    return true;
  auto dispatcher = std::make_unique<TMessageDispatcher>(DataDir_ / "temp");
  dispatcher->Directory.SetConnectionString(cfg.ConnString);
  dispatcher->Directory.SetSqlTexts(cfg);
  dispatcher->Directory.SetPasswordHashing(cfg.HashPasswords);
  dispatcher->Directory.SetMaxCodeLength(cfg.MaxCodeLength);
  TLoginLimiter::TSettings limits;
  limits.RegistrationsPerMinute = cfg.AddressLimits.RegistrationsPerMinute;
  dispatcher->Limits.Configure(limits);
  if (Cluster) {
    const std::string backend = TDbConnection::Split(cfg.ConnString).first;
    if (backend != "postgresql") {
      throw std::runtime_error("cluster mode needs a PostgreSQL account database: " + backend +
                               " is a file on this machine that the other nodes cannot share");
    }
    auto offline = std::make_unique<TDbOfflineStore>();
    offline->SetConnectionString(cfg.ConnString);
    auto node = std::make_unique<TClusterNode>(
        TClusterNode::TSettings{TClusterAddress::Parse(Cluster->Url), Cluster->Node});
    if (!dispatcher->UseCluster(std::move(node), std::move(offline)))
      throw std::runtime_error("cluster mode: the offline table cannot be made in the database");
  }
  TMessageDispatcher* const handler = dispatcher.get();
  TEngineOptions options;
  options.Port = port;
  options.Capacity = kCapacity;
  options.MaxNotLoggedInPerAddress = cfg.AddressLimits.MaxNotLoggedInPerAddress;
  options.MaxLoggedInPerAddress = cfg.AddressLimits.MaxLoggedInPerAddress;
  options.Tls = Tls.Context;
  options.TlsPort = Tls.Port;
  options.TlsHandshakeTimeout = Tls.HandshakeTimeout;
  options.OnPeerConnect = [this](const TConnectionEvent& connection) {
    Log.ServerConnect(connection);
  };
  options.OnPeerDisconnect = [this](const TConnectionEvent& connection) {
    Log.ServerDisconnect(connection);
  };
  auto server = std::make_unique<TSuperTcpServer>(std::move(options), std::move(dispatcher));
  if (!server->Start()) {
    FailedPort_ = server->FailedPort();
    return false;
  }
  Server = std::move(server);
  Dispatcher = handler;
  Database = TConnStringFields::Describe(cfg.ConnString);
  Dispatcher->StartCluster(Server->Access());
  if (OnListening)
    OnListening(ListeningLines());
  return true;
}

void TServerControl::Stop() {
  if (!Server)
    return;
  // The node leaves first, so no chat is handed to it while its users are cut off.
  Dispatcher->StopCluster();
  Server->Stop();
  Server.reset();
  Dispatcher = nullptr;
}

std::int32_t TServerControl::ConnectedCount() const {
  return Server ? Server->ConnectedCount() : 0;
}

std::size_t TServerControl::LoggedInCount() const {
  return Dispatcher ? Dispatcher->LoggedInHere(Server->Access()) : 0;
}

std::uint64_t TServerControl::OfflineBytes() const {
  return Dispatcher ? Dispatcher->OfflineBytes(Server->Access()) : 0;
}

std::uint16_t TServerControl::BoundPort() const {
  return Server ? Server->BoundPort() : 0;
}

std::uint16_t TServerControl::BoundTlsPort() const {
  return Server ? Server->BoundTlsPort() : 0;
}

std::vector<std::string> TServerControl::ListeningLines() const {
  std::vector<std::string> lines;
  if (!Server)
    return lines;
  for (const auto& listener : Server->Listeners()) {
    const std::string label = listener->Label();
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
