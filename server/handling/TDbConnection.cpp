#include "TDbConnection.h"

#include <soci/soci.h>

#include <stdexcept>

#include "TConnParameters.h"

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
    throw std::runtime_error("connection string \"" + connectionString +
                             "\" does not start with backend://");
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
  }
  return result;
}

soci::session& TDbConnection::Session() {
  if (Session_)
    return *Session_;
  const auto [backend, parameters] = Split(ConnectionString_);
  auto session = std::make_unique<soci::session>(backend, EffectiveParameters(backend, parameters));
  if (backend == "postgresql" && TConnParameters(parameters).Has("options") &&
      parameters.find("statement_timeout") == std::string::npos) {
    // The operator's own options= took the place of ours; the command time-out still holds.
    *session << "SET statement_timeout = " + std::to_string(kTimeoutSeconds * 1000);
  }
  Session_ = std::move(session);
  return *Session_;
}
