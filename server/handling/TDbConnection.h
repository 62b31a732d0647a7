#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "TDbWatchdog.h"

struct pg_conn;

namespace soci {
class session;
}

// The one database connection of the account directory, addressed by a connection string
// "backend://backend-specific", e.g. "sqlite3://db=/var/lib/qeltiko/accounts.db" or
// "postgresql://host=127.0.0.1 port=5432 dbname=qeltiko user=qeltiko password=...".
//
// Created closed. Session() opens it on first use; a failed open leaves it closed, so the next
// use tries again. Its owner closes it when it breaks (IsBroken after a failed command,
// ServerLeft before an operation), and the next use opens it again.
//
// Unless the connection string sets its own, every connection gets time-outs of kTimeoutSeconds
// for connecting and for each command. PostgreSQL also gets a GBK client encoding (texts travel
// as the same GBK bytes the protocol carries), and keepalives and a TCP user time-out (a server
// whose host or network is gone is noticed). A PostgreSQL command that gets no answer at all is
// cut off by a watchdog kTimeoutSeconds after the statement time-out in effect.
//
// Not thread-safe: the caller serialises every call (the account directory holds DirectoryLock).
class TDbConnection {
 public:
  static constexpr int kTimeoutSeconds = 5;

  // Thrown by Session() when the connection cannot be opened.
  class TOpenError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  TDbConnection();
  ~TDbConnection();
  TDbConnection(const TDbConnection&) = delete;
  TDbConnection& operator=(const TDbConnection&) = delete;

  void SetConnectionString(const std::string& text);
  const std::string& ConnectionString() const { return ConnectionString_; }
  // The part before "://": "sqlite3", "postgresql", ...; empty when the string has none.
  const std::string& Backend() const { return Backend_; }

  bool IsOpen() const { return Session_ != nullptr; }
  // The open session; opens it first if needed. Throws TOpenError when the connection cannot
  // be opened.
  soci::session& Session();
  // Every statement on the session must be closed before.
  void Close();

  // After a failed command: whether the connection itself is gone (the server closed it, the
  // network failed, the watchdog cut it off), rather than the command being refused.
  bool IsBroken();
  // Between operations, without a round trip: whether the server has hung up on the idle
  // connection meanwhile (a restarting server says goodbye and closes). why gets the driver's
  // words.
  bool ServerLeft(std::string& why);
  // Bounds the command about to be sent; keep the result alive while the command runs.
  TDbWatchdog::TArmed LimitCommand();
  // The driver's own words on the last failed command, where the driver keeps them
  // (PostgreSQL); empty otherwise.
  std::string DriverMessage();
  // Whether the watchdog cut off the last limited command.
  bool CommandTimedOut() { return Watchdog.Fired(); }
  // How long a command may go unanswered before the watchdog cuts it off; zero: no limit.
  std::chrono::milliseconds CommandLimit() const { return CommandLimit_; }

  // What is handed to the backend: the part after "://" with the defaults added that the
  // connection string does not set itself.
  static std::string EffectiveParameters(const std::string& backend, const std::string& parameters);
  // The backend name and the part after "://"; throws std::runtime_error without "://".
  static std::pair<std::string, std::string> Split(const std::string& connectionString);

 private:
  // Right after opening: the command time-out (when options= displaced ours) and the
  // watchdog's limit.
  void PreparePostgres(const std::string& parameters);
  // The handle of an open PostgreSQL session, or null; its socket, or -1.
  pg_conn* PostgresConnection();
  int PostgresSocket();

  std::string ConnectionString_;
  std::string Backend_;
  TDbWatchdog Watchdog;
  std::chrono::milliseconds CommandLimit_{0};
  std::unique_ptr<soci::session> Session_;
};
