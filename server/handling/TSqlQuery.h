#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <soci/soci-backend.h>

#include "TSqlText.h"

class TDbConnection;

namespace soci {
class row;
class statement;
}  // namespace soci

// One operator SQL text run on a TDbConnection: named parameters bound by position in the
// scanned list, result columns found by name without regard to letter case, every value read
// as text.
//
// Open() or Execute() runs the text; the statement and its result stay until Close() (or the
// next run). Close() before the connection closes. Every failure but one to open the connection
// (TDbConnection::TOpenError) is a std::runtime_error whose message starts with the query's
// name, so the operator can tell which SQL text to look at. An empty text (TSqlText::IsEmpty)
// fails before the database is asked. Not thread-safe: the caller serialises every call (the
// account directory holds DirectoryLock).
class TSqlQuery {
 public:
  // NULL, a text, or an integer (the registration default).
  using TValue = std::variant<std::monostate, std::string, int>;

  // name: how failures refer to the text, e.g. "LoginSQL".
  explicit TSqlQuery(TDbConnection& connection, std::string name = "SQL");
  ~TSqlQuery();
  TSqlQuery(const TSqlQuery&) = delete;
  TSqlQuery& operator=(const TSqlQuery&) = delete;

  // Closes the query and rescans the parameters.
  void SetText(const std::string& text);
  const std::string& Text() const { return Sql_.Text(); }
  const std::string& Name() const { return Name_; }
  bool IsEmpty() const { return Sql_.IsEmpty(); }
  const std::vector<std::string>& Parameters() const { return Sql_.Parameters(); }
  std::optional<std::size_t> FindParameter(std::string_view name) const {
    return Sql_.FindParameter(name);
  }

  // Runs a query that returns rows and stands on the first one. values holds one value per
  // entry of Parameters(). Throws on any database failure.
  void Open(std::vector<TValue> values);
  // Runs a statement without a result set; returns the number of rows it affected.
  long long Execute(std::vector<TValue> values);
  void Close();

  bool Eof() const { return !HasRow_; }
  void Next();
  std::optional<std::size_t> FindColumn(std::string_view name) const;
  // Text of a column in the current row; NULL gives empty text. Throws when the result has no
  // such column.
  std::string FieldText(std::string_view name) const;
  std::string ColumnText(std::size_t column) const;

 private:
  void Run(std::vector<TValue> values, bool withRows);
  [[noreturn]] void Fail(const std::string& what) const;

  TDbConnection& Connection;
  const std::string Name_;
  TSqlText Sql_;
  // Bound by reference into Statement_, so they live as long as it and never move meanwhile.
  std::vector<TValue> Values_;
  std::vector<std::string> NullTexts_;
  std::vector<soci::indicator> NullIndicators_;
  std::unique_ptr<soci::row> Row_;
  std::unique_ptr<soci::statement> Statement_;
  bool HasRow_ = false;
};
