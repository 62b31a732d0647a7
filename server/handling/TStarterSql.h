#pragma once

#include <string>

// The starter account database shipped with the server (sql/<backend>/*.sql, compiled in): a
// schema with a users and a groups table and one default group, and the five SQL texts that
// fit it. The operator may use them as they are or write their own.
class TStarterSql {
 public:
  // backend: "sqlite3" or "postgresql", the part of a connection string before "://".
  // Throws std::runtime_error for any other backend.
  static TStarterSql For(const std::string& backend);

  // Runs the starter schema on the database of connectionString; safe to run again on a
  // database that has it. All or nothing; throws std::runtime_error with the reason.
  static void CreateSchema(const std::string& connectionString);

  std::string Schema;
  std::string RegisterSQL;
  std::string LoginSQL;
  std::string UpdateSQL;
  std::string UserQuerySQL;
  std::string GroupQuerySQL;
};
