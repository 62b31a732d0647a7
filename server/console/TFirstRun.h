#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

// A first configuration for a data directory, for --init and for the window when it finds no
// usable "imserver.cfg": the starter schema in the account database and a configuration file
// with the starter SQL texts.
class TFirstRun {
 public:
  static constexpr std::int32_t kDefaultPort = 9000;

  // The account database could not take the starter schema; the message carries the
  // driver's words.
  class TDatabaseError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // The embedded database next to the configuration: sqlite3://db=DIR/accounts.db.
  static std::string DefaultConnString(const std::filesystem::path& dataDir);

  // Creates dataDir when missing, the starter schema in the database of connString (default:
  // DefaultConnString) and dataDir/imserver.cfg. Returns the connection string used. Throws
  // TCFGError when the file exists already or cannot be written, TDatabaseError when the
  // database cannot be prepared, std::runtime_error for a backend with no starter schema; a
  // configuration file is written only after the schema.
  static std::string Create(const std::filesystem::path& dataDir, std::int32_t port,
                            const std::optional<std::string>& connString = std::nullopt);

  // Renames dataDir/imserver.cfg to the first free name of imserver.cfg.bad, .bad1, .bad2 ...,
  // so a damaged file is kept for a look while a new one takes its place. Returns the new
  // path; throws std::filesystem::filesystem_error.
  static std::filesystem::path SetAside(const std::filesystem::path& dataDir);
};
