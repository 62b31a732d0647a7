#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "TDbConnection.h"
#include "TMessageObject.h"
#include "TSqlQuery.h"

// The account directory: one database connection and the operator's five SQL texts, and the
// four account operations the dispatcher runs over them.
//
// Every operation turns each failure (no connection, SQL error, time-out, missing parameter or
// column) into its result byte; nothing is thrown and nothing logged. Queries are closed when an
// operation ends, so a SQLite file is never left locked by a half-read result.
//
// Not thread-safe. REQUIRES: EngineLock held around every call (the setters run before the
// engine's threads exist).
class TAccountDirectory {
 public:
  static constexpr std::uint8_t kFailed = 255;
  static constexpr char kFieldSeparator = '\x01';
  static constexpr char kRowSeparator = '\x0A';
  static constexpr char kListSeparator = '\xFF';

  TAccountDirectory();

  // Closes the connection (and every query on it); the next operation opens it again.
  void SetConnectionString(const std::string& text);
  void SetRegisterSQL(const std::string& text);
  void SetLoginSQL(const std::string& text);
  // Kept and never run.
  void SetUpdateSQL(const std::string& text);
  void SetUserQuerySQL(const std::string& text);
  void SetGroupQuerySQL(const std::string& text);

  // FromCode the user code, ToCode the password. 0 no such user, 1 wrong password, 2 accepted
  // (ToCode becomes UserName 0x01 UserFace 0x01 GroupCode), 255 failed.
  std::uint8_t CheckLogin(TMessageObject& message);
  // content: 0x01 Name=value fields. 0 code taken, 2 created, 255 failed.
  std::uint8_t RegisterUser(const std::string& code, const std::string& content);
  // Content: user codes, one per line; becomes the user rows found, joined by 0x0A. 0 done;
  // 255 failed, with Content holding the rows gathered so far, each after a 0x0A.
  std::uint8_t LoadUserInfo(TMessageObject& message);
  // Content becomes group rows, 0xFF, user rows. 2 done; 255 failed, Content unchanged.
  std::uint8_t LoadContactList(const std::string& code, TMessageObject& message);

  const TDbConnection& Connection() const { return DbConnection; }

 private:
  // One value per parameter of query: code for UserCode, NULL for any other. Throws when
  // the text declares no UserCode and required is set.
  static std::vector<TSqlQuery::TValue> UserCodeValues(const TSqlQuery& query,
                                                       const std::string& code, bool required);
  using TColumns = std::span<const char* const>;
  // A user row: UserCode 0x01 UserName 0x01 UserFace 0x01 GroupCode; a group row likewise.
  static constexpr std::array<const char*, 4> kUserColumns = {"UserCode", "UserName", "UserFace",
                                                              "GroupCode"};
  static constexpr std::array<const char*, 2> kGroupColumns = {"GroupCode", "GroupName"};

  // Where each of columns stands in the result; throws when one is missing.
  static std::vector<std::size_t> ColumnIndexes(const TSqlQuery& query, TColumns columns);
  // The current row's columns at indexes, joined by 0x01.
  static std::string RowText(const TSqlQuery& query, const std::vector<std::size_t>& indexes);
  // Appends the rows from the current one to the end, joined by 0x0A.
  static void AppendRows(TSqlQuery& query, TColumns columns, std::string& out);
  void CloseQueries();

  TDbConnection DbConnection;
  TSqlQuery RegisterQuery;
  TSqlQuery LoginQuery;
  TSqlQuery UpdateQuery;
  TSqlQuery UserQuery;
  TSqlQuery GroupQuery;
};
