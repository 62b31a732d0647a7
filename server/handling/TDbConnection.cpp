#include "TDbConnection.h"

#include <poll.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include <stdexcept>
#include <string_view>

#include "TConnParameters.h"
#include "TFailureLog.h"

namespace {

// libpq would print the server's notices ("relation ... already exists, skipping") bare on
// standard error; they go to the failure log, with a level like every other line there.
void ReportNotice(void*, const char* message) {
  const std::string_view text(message);
  TFailureLog::Process().Report(
      text.starts_with("WARNING") ? TFailureLog::TLevel::Warning : TFailureLog::TLevel::Notice,
      "database says", text);
}

}  // namespace

TDbConnection::TDbConnection() = default;
TDbConnection::~TDbConnection() = default;

void TDbConnection::SetConnectionString(const std::string& text) {
  Close();
  ConnectionString_ = text;
  const std::size_t mark = text.find("://");
  Backend_ = mark == std::string::npos ? std::string() : text.substr(0, mark);
}

void TDbConnection::Close() {
  Session_.reset();
}

std::pair<std::string, std::string> TDbConnection::Split(const std::string& connectionString) {
  const std::size_t mark = connectionString.find("://");
  if (mark == std::string::npos || mark == 0) {
    // Not quoted: the string may hold a password, and this text reaches the log.
    throw std::runtime_error(
        "the connection string does not start with backend:// (sqlite3:// or postgresql://)");
  }
  return {connectionString.substr(0, mark), connectionString.substr(mark + 3)};
}

std::string TDbConnection::EffectiveParameters(const std::string& backend,
                                               const std::string& parameters) {
  const TConnParameters keys(parameters);
  const std::string seconds = std::to_string(kTimeoutSeconds);
  std::string result = parameters;
  if (backend == "sqlite3") {
    if (parameters.find('=') == std::string::npos) {
      // A bare file name: the backend reads it as the database only while no key follows.
      if (parameters.find(' ') != std::string::npos)
        return parameters;
      result = "db=" + parameters;
    }
    // The busy time-out bounds the wait for another writer's lock.
    if (!keys.Has("timeout"))
      result += " timeout=" + seconds;
  } else if (backend == "postgresql") {
    if (!keys.Has("connect_timeout"))
      result += " connect_timeout=" + seconds;
    if (!keys.Has("client_encoding"))
      result += " client_encoding=GBK";
    if (!keys.Has("options") && parameters.find("statement_timeout") == std::string::npos) {
      result += " options='-c statement_timeout=" + std::to_string(kTimeoutSeconds * 1000) + "'";
    }
    // A server whose host or network went away stops acknowledging: keepalive probes find
    // that on an idle connection, the user time-out on one with a command in flight.
    const std::pair<const char*, int> network[] = {
        {"keepalives", 1},
        {"keepalives_idle", 2 * kTimeoutSeconds},
        {"keepalives_interval", kTimeoutSeconds},
        {"keepalives_count", 3},
        {"tcp_user_timeout", 2 * kTimeoutSeconds * 1000},
    };
    for (const auto& [key, value] : network) {
      if (!keys.Has(key))
        result.append(" ").append(key).append("=").append(std::to_string(value));
    }
  }
  return result;
}

soci::session& TDbConnection::Session() {
  if (Session_)
    return *Session_;
  std::pair<std::string, std::string> split;
  try {
    split = Split(ConnectionString_);
    Session_ = std::make_unique<soci::session>(split.first,
                                               EffectiveParameters(split.first, split.second));
    if (split.first == "postgresql")
      PreparePostgres(split.second);
  } catch (const std::exception& error) {
    Close();
    throw TOpenError(error.what());
  }
  return *Session_;
}

void TDbConnection::PreparePostgres(const std::string& parameters) {
  if (PGconn* connection = PostgresConnection())
    PQsetNoticeProcessor(connection, ReportNotice, nullptr);
  CommandLimit_ = std::chrono::seconds(2 * kTimeoutSeconds);
  const TDbWatchdog::TArmed limit = LimitCommand();
  if (TConnParameters(parameters).Has("options") &&
      parameters.find("statement_timeout") == std::string::npos) {
    // The operator's own options= took the place of ours; the command time-out still holds.
    *Session_ << "SET statement_timeout = " + std::to_string(kTimeoutSeconds * 1000);
  }
  // The watchdog must leave the server time to apply its own time-out, whatever the connection
  // string made of it; 0 is the operator's wish for no limit at all.
  std::string statementTimeout;
  *Session_ << "SELECT setting FROM pg_settings WHERE name = 'statement_timeout'",
      soci::into(statementTimeout);
  const long long milliseconds = std::stoll(statementTimeout);
  CommandLimit_ = milliseconds > 0 ? std::chrono::milliseconds(milliseconds) +
                                         std::chrono::seconds(kTimeoutSeconds)
                                   : std::chrono::milliseconds(0);
}

pg_conn* TDbConnection::PostgresConnection() {
  if (!Session_ || Backend_ != "postgresql")
    return nullptr;
  // The backend was chosen by name, so it is the PostgreSQL one; its handle is public.
  const auto* backend = static_cast<soci::postgresql_session_backend*>(Session_->get_backend());
  return backend ? backend->conn_ : nullptr;
}

int TDbConnection::PostgresSocket() {
  PGconn* connection = PostgresConnection();
  return connection ? PQsocket(connection) : -1;
}

bool TDbConnection::IsBroken() {
  if (!Session_)
    return false;
  if (Backend_ == "postgresql") {
    PGconn* connection = PostgresConnection();
    return !connection || PQstatus(connection) != CONNECTION_OK;
  }
  return !Session_->is_connected();
}

std::string TDbConnection::DriverMessage() {
  PGconn* connection = PostgresConnection();
  const char* message = connection ? PQerrorMessage(connection) : nullptr;
  return message ? message : "";
}

bool TDbConnection::ServerLeft(std::string& why) {
  PGconn* connection = PostgresConnection();
  const int fd = connection ? PQsocket(connection) : -1;
  if (fd < 0)
    return false;
  // An idle connection has nothing to read unless the server spoke: a notice, or its last
  // words before closing. Reading until the socket is quiet finds the close, if there is one;
  // the bound keeps a chatty server from holding us here.
  for (int round = 0; round < 8; ++round) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0)
      return false;
    if (!PQconsumeInput(connection) || PQstatus(connection) != CONNECTION_OK) {
      why = PQerrorMessage(connection);
      return true;
    }
  }
  return false;
}

TDbWatchdog::TArmed TDbConnection::LimitCommand() {
  return TDbWatchdog::TArmed(&Watchdog, CommandLimit_.count() > 0 ? PostgresSocket() : -1,
                             CommandLimit_);
}
