#pragma once

#include <memory>
#include <string>

namespace soci {
class session;
}

// The one database connection of the account directory, addressed by a connection string
// "backend://backend-specific", e.g. "sqlite3://db=/var/lib/qeltiko/accounts.db" or
// "postgresql://host=127.0.0.1 port=5432 dbname=qeltiko user=qeltiko password=...".
//
// Created closed. Session() opens it on first use; a failed open leaves it closed, so the next
// use tries again. Once open it is never closed or reopened by itself: only
// SetConnectionString() and Close() close it.
//
// Unless the connection string sets its own, every connection gets time-outs of kTimeoutSeconds
// for connecting and for each command, and PostgreSQL a GBK client encoding, so texts travel
// as the same GBK bytes the protocol carries.
//
// Not thread-safe: the caller serialises every call (the engine holds EngineLock).
class TDbConnection {
 public:
  static constexpr int kTimeoutSeconds = 5;

  TDbConnection();
  ~TDbConnection();
  TDbConnection(const TDbConnection&) = delete;
  TDbConnection& operator=(const TDbConnection&) = delete;

  void SetConnectionString(const std::string& text);
  const std::string& ConnectionString() const { return ConnectionString_; }
  // The part before "://": "sqlite3", "postgresql", ...; empty when the string has none.
  const std::string& Backend() const { return Backend_; }

  bool IsOpen() const { return Session_ != nullptr; }
  // The open session; opens it first if needed. Throws (soci::soci_error or
  // std::runtime_error) when the connection cannot be opened.
  soci::session& Session();
  void Close();

  // What is handed to the backend: the part after "://" with the defaults added that the
  // connection string does not set itself.
  static std::string EffectiveParameters(const std::string& backend, const std::string& parameters);
  // The backend name and the part after "://"; throws std::runtime_error without "://".
  static std::pair<std::string, std::string> Split(const std::string& connectionString);

 private:
  std::string ConnectionString_;
  std::string Backend_;
  std::unique_ptr<soci::session> Session_;
};
