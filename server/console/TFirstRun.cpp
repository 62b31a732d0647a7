/*
 * Writes a data directory's first configuration: the account schema first, then the configuration
 * file that names the same connection string. It can also move a damaged configuration out of the
 * way.
 */
#include "TFirstRun.h"

#include "TCFGObject.h"
#include "TConnParameters.h"
#include "TStarterSql.h"

namespace fs = std::filesystem;

std::string TFirstRun::DefaultConnString(const fs::path& dataDir) {
  return "sqlite3://db=" + TConnParameters::Quote((dataDir / "accounts.db").string(), '"');
}

std::string TFirstRun::Create(const fs::path& dataDir, std::int32_t port,
                              const std::optional<std::string>& connString) {
  fs::create_directories(dataDir);
  const std::string db = connString.value_or(DefaultConnString(dataDir));
  // The scheme before "://" picks the starter SQL, for example sqlite3 for the default string;
  // without "://" the whole text is passed.
  const TStarterSql starter = TStarterSql::For(db.substr(0, db.find("://")));
  try {
    TStarterSql::CreateSchema(db);
  } catch (const std::runtime_error& error) {
    throw TDatabaseError(error.what());
  }
  TCFGObject::CreateFile(dataDir, port, db, starter.RegisterSQL, starter.UpdateSQL,
                         starter.LoginSQL, starter.UserQuerySQL, starter.GroupQuerySQL,
                         /*hashPasswords=*/true);
  return db;
}

fs::path TFirstRun::SetAside(const fs::path& dataDir) {
  const fs::path file = dataDir / TCFGObject::kFileName;
  for (int n = 0;; ++n) {
    fs::path aside = file;
    // With n = 0 it tries the file name plus .bad, then .bad1, .bad2 and so on, until a name does
    // not exist.
    aside += n == 0 ? std::string(".bad") : ".bad" + std::to_string(n);
    if (!fs::exists(aside)) {
      fs::rename(file, aside);
      return aside;
    }
  }
}
