#include "TSqlQuery.h"

#include <soci/soci.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "AsciiText.h"
#include "TDbConnection.h"
#include "TServerMetrics.h"

namespace {

// Times one run of a statement, a failed one too, for the operator's scraper.
class TDbTiming {
 public:
  explicit TDbTiming(const std::string& statement)
      : Statement(statement), Started(std::chrono::steady_clock::now()) {}
  ~TDbTiming() {
    TServerMetrics::Process().ObserveDb(Statement, std::chrono::steady_clock::now() - Started);
  }
  TDbTiming(const TDbTiming&) = delete;
  TDbTiming& operator=(const TDbTiming&) = delete;

 private:
  const std::string& Statement;
  const std::chrono::steady_clock::time_point Started;
};

}  // namespace

TSqlQuery::TSqlQuery(TDbConnection& connection, std::string name)
    : Connection(connection), Name_(std::move(name)) {}

TSqlQuery::~TSqlQuery() {
  Close();
}

void TSqlQuery::SetText(const std::string& text) {
  Close();
  Sql_ = TSqlText(text);
}

void TSqlQuery::Close() {
  // The statement refers to the row and the values, so it goes first.
  Statement_.reset();
  Row_.reset();
  Values_.clear();
  NullTexts_.clear();
  NullIndicators_.clear();
  HasRow_ = false;
}

void TSqlQuery::Open(std::vector<TValue> values) {
  Run(std::move(values), true);
}

long long TSqlQuery::Execute(std::vector<TValue> values) {
  Run(std::move(values), false);
  return Statement_->get_affected_rows();
}

void TSqlQuery::Fail(const std::string& what) const {
  throw std::runtime_error(Name_ + ": " + what);
}

void TSqlQuery::Run(std::vector<TValue> values, bool withRows) {
  Close();
  if (values.size() != Sql_.Parameters().size()) {
    throw std::logic_error("one value per parameter is required");
  }
  if (Sql_.IsEmpty())
    Fail("the SQL text is empty");
  soci::session& session = Connection.Session();
  const TDbTiming timing(Name_);
  try {
    // PostgreSQL gets its native $n, bound by position, so the library's own scan of :names
    // never disagrees with ours; elsewhere :pN, bound by name, serves every backend.
    const bool native = Connection.Backend() == "postgresql";
    const std::string text = Sql_.Rewrite([native](std::size_t index) {
      std::string placeholder = native ? "$" : ":p";
      placeholder += std::to_string(index + 1);
      return placeholder;
    });

    Values_ = std::move(values);
    NullTexts_.assign(Values_.size(), std::string());
    NullIndicators_.assign(Values_.size(), soci::i_null);
    Row_ = std::make_unique<soci::row>();
    Statement_ = std::make_unique<soci::statement>(session);
    Statement_->alloc();
    // A one-time query is one round trip on PostgreSQL, with nothing left to deallocate.
    Statement_->prepare(text, soci::details::st_one_time_query);
    for (std::size_t i = 0; i < Values_.size(); ++i) {
      std::string name(1, 'p');
      name += std::to_string(i + 1);
      TValue& value = Values_[i];
      if (auto* textValue = std::get_if<std::string>(&value)) {
        Statement_->exchange(native ? soci::use(*textValue) : soci::use(*textValue, name));
      } else if (auto* intValue = std::get_if<int>(&value)) {
        Statement_->exchange(native ? soci::use(*intValue) : soci::use(*intValue, name));
      } else {
        Statement_->exchange(native ? soci::use(NullTexts_[i], NullIndicators_[i])
                                    : soci::use(NullTexts_[i], NullIndicators_[i], name));
      }
    }
    if (withRows)
      Statement_->exchange(soci::into(*Row_));
    Statement_->define_and_bind();
    // The whole result comes back in this call (rows are then read locally), so this is
    // the one wait on the server.
    const TDbWatchdog::TArmed limit = Connection.LimitCommand();
    HasRow_ = Statement_->execute(true) && withRows;
  } catch (const soci::soci_error& error) {
    // Without the library's context, which quotes the parameter values: a registration's
    // would put a password into the log.
    Fail(error.get_error_message());
  } catch (const std::exception& error) {
    // The library's PostgreSQL backend, describing a failed statement bound by position,
    // throws std::out_of_range in place of the server's error; the driver still has it.
    const std::string driverMessage = Connection.DriverMessage();
    Fail(driverMessage.empty() ? error.what() : driverMessage);
  }
}

void TSqlQuery::Next() {
  if (!Statement_ || !HasRow_)
    return;
  try {
    HasRow_ = Statement_->fetch();
  } catch (const soci::soci_error& error) {
    Fail(error.get_error_message());
  }
}

std::optional<std::size_t> TSqlQuery::FindColumn(std::string_view name) const {
  if (!Row_)
    return std::nullopt;
  for (std::size_t i = 0; i < Row_->size(); ++i) {
    if (EqualsIgnoreAsciiCase(Row_->get_properties(i).get_name(), name))
      return i;
  }
  return std::nullopt;
}

std::string TSqlQuery::FieldText(std::string_view name) const {
  const std::optional<std::size_t> column = FindColumn(name);
  if (!column)
    Fail("the result has no column " + std::string(name));
  return ColumnText(*column);
}

std::string TSqlQuery::ColumnText(std::size_t column) const {
  if (!Row_ || !HasRow_)
    Fail("no current row");
  if (Row_->get_indicator(column) == soci::i_null)
    return std::string();
  // row::get<T> accepts only the exact type the backend chose for the column.
  switch (Row_->get_properties(column).get_data_type()) {
    case soci::dt_string:
      return Row_->get<std::string>(column);
    case soci::dt_integer:
      return std::to_string(Row_->get<int>(column));
    case soci::dt_long_long:
      return std::to_string(Row_->get<long long>(column));
    case soci::dt_unsigned_long_long:
      return std::to_string(Row_->get<unsigned long long>(column));
    case soci::dt_double: {
      char buffer[32];
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, Row_->get<double>(column));
      return std::string(buffer, result.ptr);
    }
    case soci::dt_date: {
      const std::tm value = Row_->get<std::tm>(column);
      char buffer[80];
      std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", value.tm_year + 1900,
                    value.tm_mon + 1, value.tm_mday, value.tm_hour, value.tm_min, value.tm_sec);
      return buffer;
    }
    default:
      Fail("column " + Row_->get_properties(column).get_name() + " cannot be read as text");
  }
}
