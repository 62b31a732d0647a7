/*
 * Splits a connection string into the dialog's fields, writes fields back as a string, and
 * describes one for a log line. Parse picks the backend from the scheme prefix and lets
 * TConnParameters split the rest into items. It then routes each item to a named field, or
 * re-quotes it into Extra. Format and Describe work from these fields, and Describe shows only the
 * file, host, port, database or user.
 */
#include "TConnStringFields.h"

#include <charconv>

#include "TConnParameters.h"

namespace {

constexpr std::string_view kSQLite = "sqlite3://";
constexpr std::string_view kPostgreSQL = "postgresql://";

// Only a whole, non-negative decimal that fills the text passes: "5432" gives 5432, while "54x",
// "", "-1" or a value too large for int32 fail.
bool ReadNumber(const std::string& text, std::int32_t& number) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, number);
  return error == std::errc() && stop == end && number >= 0;
}

void Append(std::string& list, std::string_view key, const std::string& value, char quote) {
  if (!list.empty())
    list += ' ';
  list += key;
  list += '=';
  list += TConnParameters::Quote(value, quote);
}

}  // namespace

std::optional<TConnStringFields> TConnStringFields::Parse(std::string_view connString) {
  TConnStringFields fields;
  std::string_view rest;
  if (connString.starts_with(kSQLite)) {
    rest = connString.substr(kSQLite.size());
  } else if (connString.starts_with(kPostgreSQL)) {
    fields.Backend = TBackend::PostgreSQL;
    rest = connString.substr(kPostgreSQL.size());
  } else {
    return std::nullopt;
  }
  const TConnParameters parameters(rest);
  if (!parameters.WellFormed)
    return std::nullopt;
  // SQLite items are re-quoted with double quotes and PostgreSQL items with single quotes, so
  // Extra reads back in its own backend's style.
  const char quote = fields.Backend == TBackend::SQLite ? '"' : '\'';
  for (const TConnParameters::TItem& item : parameters.Items) {
    if (item.Key.empty()) {
      // The SQLite backend reads a bare file name only when it is all there is.
      if (fields.Backend != TBackend::SQLite || parameters.Items.size() != 1)
        return std::nullopt;
      fields.File = item.Value;
    } else if (fields.Backend == TBackend::SQLite && (item.Key == "db" || item.Key == "dbname")) {
      fields.File = item.Value;
    } else if (fields.Backend == TBackend::SQLite) {
      Append(fields.Extra, item.Key, item.Value, quote);
    } else if (item.Key == "host") {
      fields.Host = item.Value;
    } else if (item.Key == "port") {
      // A port or time-out that is not a clean non-negative number rejects the whole string
      // instead of dropping just that item.
      if (!ReadNumber(item.Value, fields.Port))
        return std::nullopt;
    } else if (item.Key == "dbname") {
      fields.DbName = item.Value;
    } else if (item.Key == "user") {
      fields.User = item.Value;
    } else if (item.Key == "password") {
      fields.Password = item.Value;
    } else if (item.Key == "connect_timeout") {
      if (!ReadNumber(item.Value, fields.ConnectTimeout))
        return std::nullopt;
    } else {
      Append(fields.Extra, item.Key, item.Value, quote);
    }
  }
  return fields;
}

std::string TConnStringFields::Format() const {
  std::string list;
  std::string text;
  if (Backend == TBackend::SQLite) {
    // SQLite always writes a db item, even for an empty File, while the PostgreSQL branch drops
    // every empty field.
    Append(list, "db", File, '"');
    text = std::string(kSQLite);
  } else {
    const auto add = [&list](std::string_view key, const std::string& value) {
      if (!value.empty())
        Append(list, key, value, '\'');
    };
    add("host", Host);
    // Port 0 means unset and becomes an empty string, which add skips; Port 5432 writes port=5432.
    add("port", Port > 0 ? std::to_string(Port) : std::string());
    add("dbname", DbName);
    add("user", User);
    add("password", Password);
    add("connect_timeout", ConnectTimeout > 0 ? std::to_string(ConnectTimeout) : std::string());
    text = std::string(kPostgreSQL);
  }
  if (!Extra.empty()) {
    if (!list.empty())
      list += ' ';
    list += Extra;
  }
  return text + list;
}

std::string TConnStringFields::Describe(std::string_view connString) {
  const std::optional<TConnStringFields> fields = Parse(connString);
  if (!fields) {
    // Only a plain name before "://" is taken: anything else may be a piece of a parameter.
    const std::size_t end = connString.find("://");
    const std::string_view kind = connString.substr(0, end);
    const bool plain =
        end != std::string_view::npos && !kind.empty() &&
        kind.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string_view::npos;
    return plain ? std::string(kind) : "unknown";
  }
  std::string where;
  const auto add = [&where](std::string_view label, const std::string& value) {
    if (value.empty())
      return;
    if (!where.empty())
      where += ", ";
    where += label;
    where += value;
  };
  std::string text;
  if (fields->Backend == TBackend::SQLite) {
    text = "sqlite3";
    add("", fields->File);
  } else {
    text = "postgresql";
    add("host ", fields->Host);
    add("port ", fields->Port > 0 ? std::to_string(fields->Port) : std::string());
    add("database ", fields->DbName);
    add("user ", fields->User);
  }
  // With no field to show, the kind stands alone: a PostgreSQL string holding only a password
  // gives "postgresql".
  return where.empty() ? text : text + " (" + where + ")";
}
