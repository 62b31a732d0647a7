#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A connection string taken apart into the fields of the connection-string dialog, and put
// back together: "sqlite3://db=FILE ..." or "postgresql://host=H port=P dbname=D user=U
// password=W connect_timeout=S ...". Items the dialog has no field for stay in Extra, so no
// setting of the operator's is lost on the way through the dialog.
class TConnStringFields {
 public:
  enum class TBackend { SQLite, PostgreSQL };

  // Nothing when the text is no string of these two backends or does not read cleanly: no
  // "sqlite3://" or "postgresql://", a quote left open, a port or time-out that is not a
  // whole number, a bare word where a key is expected.
  static std::optional<TConnStringFields> Parse(std::string_view connString);
  // The connection string; fields left empty (0 for numbers) are left out.
  std::string Format() const;
  // The database of connString for a log line: its kind and where it is, "sqlite3
  // (/srv/accounts.db)", "postgresql (host db1, port 5432, database qeltiko, user qel)".
  // Never the password nor any item the dialog has no field for (they may hold secrets too):
  // a string that does not read cleanly gives its kind alone, "unknown" when even that is
  // unclear.
  static std::string Describe(std::string_view connString);

  bool operator==(const TConnStringFields&) const = default;

  TBackend Backend = TBackend::SQLite;
  std::string File;  // SQLite
  std::string Host;  // PostgreSQL from here on
  std::int32_t Port = 0;
  std::string DbName;
  std::string User;
  std::string Password;
  std::int32_t ConnectTimeout = 0;  // seconds
  std::string Extra;                // other "key=value" items, space-separated
};
