#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MessageTypes.h"
#include "TDbConnection.h"
#include "TFailureLog.h"
#include "TMessageObject.h"
#include "TMutex.h"
#include "TSqlQuery.h"

// The account directory: one database connection and the operator's five SQL texts, and the
// account operations the dispatcher runs over them.
//
// Every operation turns each failure (no connection, SQL error, time-out, missing parameter or
// column, empty SQL text) into its result byte and writes one line with the cause to the failure
// log; nothing is thrown. Queries are closed when an operation ends, so a SQLite file is never
// left locked by a half-read result.
//
// The connection comes back by itself: an operation that fails because the connection broke
// closes it, and one that finds the server has hung up on the idle connection (a restart) closes
// it before starting; either way the next statement opens it again, at most once per operation
// and within the connect time-out.
//
// Thread safe: DirectoryLock serialises every call, since one database session serves them all.
// Callers hold no other lock: a database that answers slowly keeps only its own callers waiting.
class TAccountDirectory {
 public:
  // Failures are reported to log.
  explicit TAccountDirectory(TFailureLog& log = TFailureLog::Process());

  // Closes the connection (and every query on it); the next operation opens it again.
  void SetConnectionString(const std::string& text);
  void SetRegisterSQL(const std::string& text);
  void SetLoginSQL(const std::string& text);
  // Run only by ChangePassword and UpdateProfile.
  void SetUpdateSQL(const std::string& text);
  void SetUserQuerySQL(const std::string& text);
  void SetGroupQuerySQL(const std::string& text);
  // All five texts of one set that names them as the configuration does (the configuration
  // file's TCFGObject, the starter set TStarterSql).
  template <class TTexts>
  void SetSqlTexts(const TTexts& texts) {
    SetRegisterSQL(texts.RegisterSQL);
    SetLoginSQL(texts.LoginSQL);
    SetUpdateSQL(texts.UpdateSQL);
    SetUserQuerySQL(texts.UserQuerySQL);
    SetGroupQuerySQL(texts.GroupQuerySQL);
  }
  // On: a registration's UserPass reaches the register SQL as an Argon2id hash string. Off (the
  // default): as the client sent it. Logins accept either kind of stored value whatever this is.
  void SetPasswordHashing(bool on);

  // The longest code in bytes a registration or login may name unless SetMaxCodeLength says
  // otherwise: the starter schema's UserCode VARCHAR(20).
  static constexpr std::size_t kDefaultMaxCodeLength = 20;
  // 0 is taken as the default.
  void SetMaxCodeLength(std::size_t bytes);

  // Why code may not name an account, or null when it may: empty, longer than maxLength bytes,
  // holding a control byte (below 0x20, 0x7F: CR LF would forge lines of the online list, 0x01
  // fields of a reply, NUL cut it in the database) or beginning or ending with a blank (a
  // look-alike of the code without).
  static const char* CodeFault(std::string_view code, std::size_t maxLength);
  // Whether code may name an account (no CodeFault under the length set); when not, says why in
  // the failure log.
  bool UsableCode(std::string_view code) const;

  // FromCode the user code, ToCode the password, checked against the stored UserPass (a hash
  // string or the password as typed). Accepted: ToCode becomes UserName 0x01 UserFace 0x01
  // GroupCode. A code that is not UsableCode, or a password with a NUL byte, is NoSuchUser
  // without asking the database. Never OnlineAlready: the directory knows nothing of who is on.
  TLoginResult CheckLogin(TMessageObject& message);
  // content: 0x01 Name=value fields. Failed without asking the database: a code that is not
  // UsableCode, content with a NUL byte, no UserPass field, or a UserCode field other than code
  // (the register text's :UserCode is always code). CodeTaken when the login text finds code,
  // or when a row of the user query (UserQuerySQL, which lists every account in the starter
  // set) holds a code SameCode finds equal: the databases compare codes by their bytes, the
  // server without regard to ASCII letter case.

  TRegisterResult RegisterUser(const std::string& code, const std::string& content);
  // Whether code names an account, in any letter case (the login text finds it, or a row of the
  // user query holds it as SameCode compares); nothing when the database cannot say (the
  // failure log says why). A code that is not well formed names none, without asking.
  std::optional<bool> AccountExists(const std::string& code);
  // Content: user codes, one per line; becomes the user rows found, joined by 0x0A. Failed
  // leaves Content holding the rows gathered so far, each after a 0x0A.
  TUserInfoResult LoadUserInfo(TMessageObject& message);
  // Content becomes group rows, 0xFF, user rows; on Failed Content is unchanged.
  TContactListResult LoadContactList(const std::string& code, TMessageObject& message);

  // The longest new password ChangePassword takes, in bytes.
  static constexpr std::size_t kMaxPasswordBytes = 64;
  // The longest UserName or UserFace UpdateProfile takes, in bytes: the starter schema's column.
  static constexpr std::size_t kMaxProfileFieldBytes = 50;

  // code: the account's code as it logged in. Stores newPassword through the update text, every
  // other parameter of which gets the value the login text reads for the account (a parameter
  // that is neither the password nor a column of that result fails). The new value is an
  // Argon2id hash string when hashing is on or the stored value is one. An empty newPassword,
  // one above kMaxPasswordBytes, or a NUL in either password is Failed without asking the
  // database. Never NotLoggedIn.
  TChangePasswordResult ChangePassword(const std::string& code, const std::string& current,
                                       const std::string& newPassword);
  enum class TSetPasswordResult { Set, NoSuchAccount, Failed };
  // The operator's reset: as ChangePassword without the current password. NoSuchAccount when
  // the login text finds no row for code.
  TSetPasswordResult SetPassword(const std::string& code, const std::string& newPassword);
  // content: 0x01 Name=value fields as at registration, of which UserName and UserFace are
  // taken (at least one; see ProfileValueFits) and written through the update text with the
  // rest of the row kept, as ChangePassword writes a password.
  // Updated: row becomes the account's user row as it now is, UserCode 0x01 UserName 0x01
  // UserFace 0x01 GroupCode. Never NotLoggedIn.
  TUpdateProfileResult UpdateProfile(const std::string& code, const std::string& content,
                                     std::string& row);
  // Whether value may be stored as a UserName (face false) or a UserFace (face true): 1 to
  // kMaxProfileFieldBytes bytes, none below 0x20 nor 0x7F; a face is a file name without a
  // folder, so no '/', backslash or "..".
  static bool ProfileValueFits(std::string_view value, bool face);

  // For tests, while no operation runs: the reference outlives any hold of DirectoryLock, so
  // the analysis is off here and the caller's promise is what keeps it safe.
  const TDbConnection& Connection() const NO_THREAD_SAFETY_ANALYSIS { return DbConnection; }

 private:
  // Runs one operation under DirectoryLock: body(result) may throw; the result it has set by
  // then stands, Failed when it set none. operation names it in the failure log ("login", ...).
  template <class TResult, class TBody>
  TResult RunOperation(const char* operation, TBody body);
  // One value per parameter of query: code for UserCode, NULL for any other. Throws when
  // the text declares no UserCode and required is set.
  static std::vector<TSqlQuery::TValue> UserCodeValues(const TSqlQuery& query,
                                                       const std::string& code, bool required);
  using TColumns = std::span<const char* const>;
  // A user row: UserCode 0x01 UserName 0x01 UserFace 0x01 GroupCode; a group row likewise.
  static constexpr std::array<const char*, 4> kUserColumns = {"UserCode", "UserName", "UserFace",
                                                              "GroupCode"};
  static constexpr std::array<const char*, 2> kGroupColumns = {"GroupCode", "GroupName"};
  static constexpr std::array<const char*, 1> kPassColumn = {"UserPass"};

  // Where each of columns stands in the result; throws when one is missing.
  static std::vector<std::size_t> ColumnIndexes(const TSqlQuery& query, TColumns columns);
  // The current row's columns at indexes, joined by 0x01.
  static std::string RowText(const TSqlQuery& query, const std::vector<std::size_t>& indexes);
  // Appends the rows from the current one to the end, joined by 0x0A.
  static void AppendRows(TSqlQuery& query, TColumns columns, std::string& out);
  void CloseQueries() REQUIRES(DirectoryLock);
  // Writes changes (parameter name and value; names compared without regard to ASCII case) to
  // the account the open login query stands on, through the update text; every other
  // parameter keeps the login result's column of its name. When row is given it becomes the
  // user row as written. Throws unless exactly one row was changed.
  void UpdateAccount(const std::string& code,
                     const std::vector<std::pair<std::string, std::string>>& changes,
                     std::string* row) REQUIRES(DirectoryLock);
  // ChangePassword (current given) and SetPassword (none: no check); gone is set when no row
  // was found for code.
  TChangePasswordResult WritePassword(const std::string& code, const std::string* current,
                                      const std::string& newPassword, bool& gone);
  // Whether a registration's content names the fields it must, as it must; says why not in the
  // failure log.
  bool RegistrationFieldsFit(const std::string& code, const std::string& content) const;
  // Whether a row of the user query holds a code that is code but for ASCII letter case.
  bool FoldedCodeListed(const std::string& code) REQUIRES(DirectoryLock);

  TFailureLog& Log;
  std::atomic<bool> HashPasswords = false;                         // read outside DirectoryLock
  std::atomic<std::size_t> MaxCodeLength = kDefaultMaxCodeLength;  // likewise
  TMutex DirectoryLock;
  TDbConnection DbConnection GUARDED_BY(DirectoryLock);
  TSqlQuery RegisterQuery GUARDED_BY(DirectoryLock);
  TSqlQuery LoginQuery GUARDED_BY(DirectoryLock);
  TSqlQuery UpdateQuery GUARDED_BY(DirectoryLock);
  TSqlQuery UserQuery GUARDED_BY(DirectoryLock);
  TSqlQuery GroupQuery GUARDED_BY(DirectoryLock);
};
