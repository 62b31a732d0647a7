#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TAdminServer.h"
#include "TConnectionLog.h"

class TCFGObject;
class TMessageDispatcher;
class TSuperTcpServer;
class TTlsContext;

// Start, stop and save for both faces of the console, the window and --headless: one start
// sequence and one connection log. The engine exists from a successful Start to Stop; every
// Start builds a new one.
//
// Owner thread only (the window's GUI thread, or main when headless); Log is filled by the
// engine's loop thread and may be read anywhere.
class TServerControl {
 public:
  static constexpr std::int32_t kCapacity = 50000;

  // A second listener whose connections speak TLS; none while Context is null.
  struct TTlsListener {
    std::int32_t Port = 0;
    std::shared_ptr<const TTlsContext> Context;
    std::chrono::milliseconds HandshakeTimeout{10000};
  };

  // The web clients' listener (the page and its WebSocket endpoint); none while Port is -1.
  // Tls: inside TLS with the TLS listener's certificate. Origins: see TEngineOptions.
  struct TWebListener {
    std::int32_t Port = -1;
    bool Tls = false;
    std::vector<std::string> Origins;
  };

  // Cluster mode: the Redis of the cluster's shared state ("redis://HOST:PORT[/DB]") and this
  // node's name in it.
  struct TClusterOptions {
    std::string Url;
    std::string Node;
  };

  // The offline store lives in dataDir/temp.
  explicit TServerControl(std::filesystem::path dataDir);
  // Stops a running engine.
  ~TServerControl();
  TServerControl(const TServerControl&) = delete;
  TServerControl& operator=(const TServerControl&) = delete;

  // A new engine on 0.0.0.0:port (0: any free port) for kCapacity connections, over the
  // connection string and the five SQL texts of cfg, its events feeding Log. Once every
  // listener is bound, OnListening gets ListeningLines. False when it cannot listen: nothing
  // runs then, and the caller shows BindFailedLine. Throws std::exception when the offline
  // store's folder cannot be made, and in cluster mode when the account database is not
  // PostgreSQL or its offline table cannot be made. Does nothing and returns true when an
  // engine runs already.
  bool Start(std::int32_t port, const TCFGObject& cfg);
  // The TLS listener of every Start from now on.
  void SetTls(TTlsListener tls) { Tls = std::move(tls); }
  // The web listener of every Start from now on.
  void SetWeb(TWebListener web) { Web = std::move(web); }
  // After a Start that returned false: the port that could not be listened on.
  std::int32_t FailedPort() const { return FailedPort_; }
  // Stops and destroys the engine; chats still queued go to the offline files. Nothing
  // happens when none runs.
  void Stop();
  bool Running() const { return Server != nullptr; }
  // Connections holding a slot, logged in or not; 0 when stopped.
  std::int32_t ConnectedCount() const;
  // Users logged in on this server (in cluster mode: on this node); 0 when stopped. Any thread
  // while the owner thread neither starts nor stops the server.
  std::size_t LoggedInCount() const;
  // Bytes kept for offline users in the offline files; 0 when stopped. Threads as LoggedInCount.
  std::uint64_t OfflineBytes() const;
  // The port the engine listens on; 0 when stopped.
  std::uint16_t BoundPort() const;
  // The TLS listener's port; 0 when stopped or without one.
  std::uint16_t BoundTlsPort() const;
  // The web listener's port; 0 when stopped or without one.
  std::uint16_t BoundWebPort() const;
  // One line per listener of the running engine, with the port actually bound (what a
  // supervisor or a test waits for when it asked for port 0): "listening on 0.0.0.0:9000",
  // then "listening on 0.0.0.0:9443 (tls)". Empty when stopped.
  std::vector<std::string> ListeningLines() const;
  // One line for the operator once the engine runs, on standard error: "qelTikoServer
  // Ver1.0.0.0 serving: data folder /srv/qeltiko, database sqlite3 (/srv/qeltiko/accounts.db),
  // listening on 0.0.0.0:9000, 0.0.0.0:9443 (tls)", then more (", metrics on ...") when given.
  // The database as TConnStringFields::Describe tells it, never the connection string. Empty
  // when stopped.
  std::string StartedLine(std::string_view version, std::string_view more = {}) const;
  const std::filesystem::path& DataDir() const { return DataDir_; }
  // Before Start: every Start runs the engine as a node of this cluster.
  void JoinCluster(TClusterOptions options) { Cluster = std::move(options); }

  // The figures for a metrics scraper (Prometheus text exposition) while running; any thread
  // as LoggedInCount.
  std::string MetricsText() const;
  // The admin command's answer to its words ("online", "kick CODE", "notice TEXT", "passwd CODE
  // PASSWORD", "stats"; texts in GBK), on the admin socket's thread while running.
  TAdminServer::TAnswer AdminAnswer(const std::vector<std::string>& words);
  // The "stats" table: each sample of an exposition on a line of its own, names aligned,
  // without the comment lines and the histograms' buckets.
  static std::string StatsTable(const std::string& exposition);

  // cfg.Port := port, then SaveCFG. Throws TCFGError with cfg unchanged.
  static void Save(TCFGObject& cfg, std::int32_t port);
  // The log's line for a failed start, without time stamp: "绑定端口9000失败".
  static std::string BindFailedLine(std::string_view portText);

  TConnectionLog Log;
  // Owner thread, at the end of every successful Start: the program's readiness announcement.
  std::function<void(const std::vector<std::string>&)> OnListening;

 private:
  const std::filesystem::path DataDir_;
  std::optional<TClusterOptions> Cluster;
  std::unique_ptr<TSuperTcpServer> Server;
  TTlsListener Tls;
  TWebListener Web;
  std::int32_t FailedPort_ = 0;
  std::string Database;                      // Describe of the running engine's connection string
  TMessageDispatcher* Dispatcher = nullptr;  // Server's handler while it runs
  // Serves while Server runs; started after it, stopped before it.
  TAdminServer Admin{[this](const std::vector<std::string>& words) { return AdminAnswer(words); }};
};
