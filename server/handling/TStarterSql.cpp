/*
 * Supplies the starter account SQL compiled into the server. For maps a backend name to a folder
 * and reads the schema and five one-line texts from the embedded files. CreateSchema opens its own
 * connection and runs that schema one statement at a time inside a single transaction.
 */
#include "TStarterSql.h"

#include <soci/soci.h>

#include <stdexcept>
#include <string_view>

#include "QelEmbeddedSql.h"  // generated from sql/ at build time (sql/EmbedSql.cmake)
#include "TDbConnection.h"
#include "TSqlText.h"

namespace {

std::string ReadFile(std::string_view folder, std::string_view name) {
  return std::string(QelEmbeddedSqlFile(folder, name));
}

// The one-line texts end with the file's line break, which the operator would not type.
std::string ReadLine(std::string_view folder, std::string_view name) {
  // Example: "SELECT 1\r\n" comes back as "SELECT 1", and several trailing breaks all go; the
  // schema keeps its breaks because it is read with ReadFile.
  std::string text = ReadFile(folder, name);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

}  // namespace

// "sqlite3" maps to the folder "sqlite" and "postgresql" to itself; any other name throws before a
// file is read.
TStarterSql TStarterSql::For(const std::string& backend) {
  std::string_view folder;
  if (backend == "sqlite3") {
    folder = "sqlite";
  } else if (backend == "postgresql") {
    folder = "postgresql";
  } else {
    throw std::runtime_error("no starter SQL for the database backend \"" + backend +
                             "\" (sqlite3 and postgresql have one)");
  }
  TStarterSql sql;
  sql.Schema = ReadFile(folder, "schema");
  sql.RegisterSQL = ReadLine(folder, "register");
  sql.LoginSQL = ReadLine(folder, "login");
  sql.UpdateSQL = ReadLine(folder, "update");
  sql.UserQuerySQL = ReadLine(folder, "userquery");
  sql.GroupQuerySQL = ReadLine(folder, "groupquery");
  return sql;
}

void TStarterSql::CreateSchema(const std::string& connectionString) {
  // This stays "?" when splitting the connection string throws, so the message still has a backend
  // in it.
  std::string backend = "?";
  try {
    backend = TDbConnection::Split(connectionString).first;
    const TStarterSql sql = For(backend);
    TDbConnection connection;
    connection.SetConnectionString(connectionString);
    soci::session& session = connection.Session();
    // If a statement throws before commit, this object unwinds and rolls back, so the statements
    // that ran before it are undone as well.
    soci::transaction transaction(session);
    // One statement at a time: SQLite runs only the first statement of a text.
    for (const std::string& statement : TSqlText::SplitStatements(sql.Schema)) {
      session << statement;
    }
    transaction.commit();
  } catch (const std::exception& error) {
    throw std::runtime_error("cannot create the starter account schema (" + backend +
                             "): " + error.what());
  }
}
