#include "TAccountDirectory.h"

#include "AsciiText.h"
#include "TMutexLock.h"
#include "TPasswordHash.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace {

// The value of the field key in a registration content: from after the key to the next
// field separator or the end; nothing when the key does not occur.
std::optional<std::string> FieldValue(const std::string& content, const std::string& name) {
  const std::string key = std::string(1, kFieldSeparator) + name + "=";
  const std::size_t start = content.find(key);
  if (start == std::string::npos)
    return std::nullopt;
  const std::size_t from = start + key.size();
  const std::size_t end = content.find(kFieldSeparator, from);
  return content.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace

TAccountDirectory::TAccountDirectory(TFailureLog& log)
    : Log(log),
      RegisterQuery(DbConnection, "RegisterSQL"),
      LoginQuery(DbConnection, "LoginSQL"),
      UpdateQuery(DbConnection, "UpdateSQL"),
      UserQuery(DbConnection, "UserQuerySQL"),
      GroupQuery(DbConnection, "GroupQuerySQL") {}

void TAccountDirectory::CloseQueries() {
  RegisterQuery.Close();
  LoginQuery.Close();
  UpdateQuery.Close();
  UserQuery.Close();
  GroupQuery.Close();
}

void TAccountDirectory::SetConnectionString(const std::string& text) {
  TMutexLock directoryLock(DirectoryLock);
  CloseQueries();
  DbConnection.SetConnectionString(text);
}

void TAccountDirectory::SetRegisterSQL(const std::string& text) {
  TMutexLock directoryLock(DirectoryLock);
  RegisterQuery.SetText(text);
}
void TAccountDirectory::SetLoginSQL(const std::string& text) {
  TMutexLock directoryLock(DirectoryLock);
  LoginQuery.SetText(text);
}
void TAccountDirectory::SetUpdateSQL(const std::string& text) {
  TMutexLock directoryLock(DirectoryLock);
  UpdateQuery.SetText(text);
}
void TAccountDirectory::SetUserQuerySQL(const std::string& text) {
  TMutexLock directoryLock(DirectoryLock);
  UserQuery.SetText(text);
}
void TAccountDirectory::SetGroupQuerySQL(const std::string& text) {
  TMutexLock directoryLock(DirectoryLock);
  GroupQuery.SetText(text);
}
void TAccountDirectory::SetPasswordHashing(bool on) {
  HashPasswords = on;
}

template <class TResult, class TBody>
TResult TAccountDirectory::RunOperation(const char* operation, TBody body) {
  TMutexLock directoryLock(DirectoryLock);
  std::string why;
  if (DbConnection.ServerLeft(why)) {
    // Found before anything was sent, so this operation runs on a new connection.
    Log.Report("database connection lost", why);
    CloseQueries();
    DbConnection.Close();
  }
  TResult result = TResult::Failed;
  try {
    body(result);
  } catch (const TDbConnection::TOpenError& error) {
    Log.Report("database cannot be opened", DbConnection.Backend() + ": " + error.what());
  } catch (const std::exception& error) {
    CloseQueries();
    if (DbConnection.IsBroken()) {
      std::string detail = error.what();
      if (DbConnection.CommandTimedOut()) {
        detail.append(" (no answer within ")
            .append(std::to_string(DbConnection.CommandLimit().count()))
            .append(" ms: cut off)");
      }
      Log.Report("database connection lost", detail);
      DbConnection.Close();
    } else {
      Log.Report(operation, error.what());
    }
  }
  CloseQueries();
  return result;
}

std::vector<TSqlQuery::TValue> TAccountDirectory::UserCodeValues(const TSqlQuery& query,
                                                                 const std::string& code,
                                                                 bool required) {
  std::vector<TSqlQuery::TValue> values(query.Parameters().size());
  const std::optional<std::size_t> index = query.FindParameter("UserCode");
  if (index) {
    values[*index] = code;
  } else if (required && !query.IsEmpty()) {
    // An empty text has no parameter either; Open names the real fault.
    throw std::runtime_error(query.Name() + ": the text declares no parameter :UserCode");
  }
  return values;
}

std::vector<std::size_t> TAccountDirectory::ColumnIndexes(const TSqlQuery& query,
                                                          TColumns columns) {
  std::vector<std::size_t> indexes;
  for (const char* column : columns) {
    const std::optional<std::size_t> index = query.FindColumn(column);
    if (!index)
      throw std::runtime_error(query.Name() + ": the result has no column " + column);
    indexes.push_back(*index);
  }
  return indexes;
}

std::string TAccountDirectory::RowText(const TSqlQuery& query,
                                       const std::vector<std::size_t>& indexes) {
  std::string text;
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    if (i != 0)
      text += kFieldSeparator;
    text += query.ColumnText(indexes[i]);
  }
  return text;
}

void TAccountDirectory::AppendRows(TSqlQuery& query, TColumns columns, std::string& out) {
  if (query.Eof())
    return;
  // Every row has the same columns: look them up once, not once per row.
  const std::vector<std::size_t> indexes = ColumnIndexes(query, columns);
  while (!query.Eof()) {
    out += RowText(query, indexes);
    query.Next();
    if (!query.Eof())
      out += kRowSeparator;
  }
}

void TAccountDirectory::SetMaxCodeLength(std::size_t bytes) {
  MaxCodeLength = bytes == 0 ? kDefaultMaxCodeLength : bytes;
}

const char* TAccountDirectory::CodeFault(std::string_view code, std::size_t maxLength) {
  if (code.empty())
    return "empty";
  if (code.size() > maxLength)
    return "too long";
  for (const char c : code) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return "a control byte";
  }
  if (code.front() == ' ' || code.back() == ' ')
    return "a blank at an end";
  // The server's own notices come from it, so no user may speak as it.
  if (code == kSystemCode)
    return "the server's own code";
  return nullptr;
}

bool TAccountDirectory::UsableCode(std::string_view code) const {
  const std::size_t maxLength = MaxCodeLength;
  const char* fault = CodeFault(code, maxLength);
  if (!fault)
    return true;
  // Enough of the code to recognise it; the log turns its control bytes into blanks.
  constexpr std::size_t kShown = 40;
  Log.Report(TFailureLog::TLevel::Notice, "user code refused",
             std::string(fault) + " (at most " + std::to_string(maxLength) + " bytes, no control " +
                 "byte, no blank at either end): " + std::string(code.substr(0, kShown)) +
                 (code.size() > kShown ? "..." : ""));
  return false;
}

TLoginResult TAccountDirectory::CheckLogin(TMessageObject& message) {
  // A database may cut a string at a NUL and so find another account; an empty code would
  // log a connection in as nobody. Neither gets as far as the database.
  if (!UsableCode(message.FromCode) || message.ToCode.find('\0') != std::string::npos)
    return TLoginResult::NoSuchUser;
  std::string stored;
  std::optional<std::string> profile;
  const TLoginResult found =
      RunOperation<TLoginResult>("login failed", [&](TLoginResult& result) REQUIRES(DirectoryLock) {
        LoginQuery.Open(UserCodeValues(LoginQuery, message.FromCode, true));
        // Looked for before the rows: a text without it is wrong for every code.
        const std::size_t passColumn = ColumnIndexes(LoginQuery, kPassColumn)[0];
        if (LoginQuery.Eof()) {
          result = TLoginResult::NoSuchUser;
          return;
        }
        stored = LoginQuery.ColumnText(passColumn);
        // A profile column missing keeps Accepted and, once the password matches, the ToCode
        // received.
        result = TLoginResult::Accepted;
        std::string text = LoginQuery.FieldText("UserName");
        text += kFieldSeparator;
        text += LoginQuery.FieldText("UserFace");
        text += kFieldSeparator;
        text += LoginQuery.FieldText("GroupCode");
        profile = std::move(text);
      });
  if (found != TLoginResult::Accepted)
    return found;
  // Outside DirectoryLock: verifying a hash takes milliseconds, the next operation need not wait.
  if (!TPasswordHash::Verify(stored, message.ToCode))
    return TLoginResult::WrongPassword;
  if (profile)
    message.ToCode = std::move(*profile);
  return TLoginResult::Accepted;
}

TRegisterResult TAccountDirectory::RegisterUser(const std::string& code,
                                                const std::string& content) {
  if (!UsableCode(code) || content.find('\0') != std::string::npos ||
      !RegistrationFieldsFit(code, content)) {
    return TRegisterResult::Failed;
  }
  // Hashed before DirectoryLock is taken, for the same reason as the check at login; a code
  // that turns out to be taken has cost one hash.
  std::optional<std::string> password = FieldValue(content, kPassColumn[0]);
  bool hashFailed = false;
  if (password && HashPasswords) {
    password = TPasswordHash::Hash(*password);
    hashFailed = !password;
  }
  return RunOperation<TRegisterResult>(
      "registration failed", [&](TRegisterResult& result) REQUIRES(DirectoryLock) {
        if (hashFailed)
          throw std::runtime_error("no memory to hash the password");
        LoginQuery.Open(UserCodeValues(LoginQuery, code, true));
        if (!LoginQuery.Eof()) {
          result = TRegisterResult::CodeTaken;
          return;
        }
        LoginQuery.Close();
        if (FoldedCodeListed(code)) {
          result = TRegisterResult::CodeTaken;
          return;
        }

        // The key is the parameter's name as the text spells it; case counts. Fields the
        // content does not carry get the number 1.
        std::vector<TSqlQuery::TValue> values;
        for (const std::string& name : RegisterQuery.Parameters()) {
          std::optional<std::string> value = name == kPassColumn[0] ? password
                                             : name == "UserCode"   ? code
                                                                    : FieldValue(content, name);
          if (value) {
            values.emplace_back(std::move(*value));
          } else {
            values.emplace_back(1);
          }
        }
        const long long rows = RegisterQuery.Execute(std::move(values));
        if (rows != 1) {
          throw std::runtime_error(RegisterQuery.Name() + ": " + std::to_string(rows) +
                                   " rows affected, not 1");
        }
        result = TRegisterResult::Created;
      });
}

bool TAccountDirectory::RegistrationFieldsFit(const std::string& code,
                                              const std::string& content) const {
  const char* fault = nullptr;
  if (!FieldValue(content, kPassColumn[0])) {
    fault = "no UserPass field";
  } else if (const std::optional<std::string> rowCode = FieldValue(content, "UserCode");
             rowCode && *rowCode != code) {
    // The row would get a code nobody checked.
    fault = "a UserCode field other than the code registered";
  }
  if (fault)
    Log.Report(TFailureLog::TLevel::Notice, "registration refused",
               std::string(fault) + ": " + code);
  return !fault;
}

bool TAccountDirectory::FoldedCodeListed(const std::string& code) {
  // An operator without a user query has only the login text's exact match.
  if (UserQuery.IsEmpty())
    return false;
  UserQuery.Open(UserCodeValues(UserQuery, code, false));
  bool listed = false;
  if (!UserQuery.Eof()) {
    const std::size_t codeColumn = ColumnIndexes(UserQuery, TColumns(kUserColumns).first(1))[0];
    for (; !UserQuery.Eof() && !listed; UserQuery.Next())
      listed = SameCode(UserQuery.ColumnText(codeColumn), code);
  }
  UserQuery.Close();
  return listed;
}

std::optional<bool> TAccountDirectory::AccountExists(const std::string& code) {
  if (CodeFault(code, MaxCodeLength))
    return false;
  bool exists = false;
  // The result type of a look-up: Done when the database answered.
  const TUserInfoResult answered = RunOperation<TUserInfoResult>(
      "account look-up failed", [&](TUserInfoResult& result) REQUIRES(DirectoryLock) {
        LoginQuery.Open(UserCodeValues(LoginQuery, code, true));
        exists = !LoginQuery.Eof();
        LoginQuery.Close();
        exists = exists || FoldedCodeListed(code);
        result = TUserInfoResult::Done;
      });
  if (answered != TUserInfoResult::Done)
    return std::nullopt;
  return exists;
}

TUserInfoResult TAccountDirectory::LoadUserInfo(TMessageObject& message) {
  // A code ends at a NUL, as the database would cut it, so the text ends at its first one.
  const std::vector<std::string> codes =
      SplitLines(std::string_view(message.Content).substr(0, message.Content.find('\0')));
  message.Content.clear();
  // On a failure Content keeps the rows gathered so far, each after its 0x0A.
  return RunOperation<TUserInfoResult>(
      "user info failed", [&](TUserInfoResult& result) REQUIRES(DirectoryLock) {
        for (const std::string& code : codes) {
          LoginQuery.Open(UserCodeValues(LoginQuery, code, true));
          if (LoginQuery.Eof())
            continue;
          // Built whole first, so a missing column adds nothing of this row.
          const std::string row = RowText(LoginQuery, ColumnIndexes(LoginQuery, kUserColumns));
          message.Content += kRowSeparator;
          message.Content += row;
        }
        if (!message.Content.empty())
          message.Content.erase(0, 1);
        result = TUserInfoResult::Done;
      });
}

TContactListResult TAccountDirectory::LoadContactList(const std::string& code,
                                                      TMessageObject& message) {
  // On a failure Content stays as received.
  return RunOperation<TContactListResult>(
      "contact list failed", [&](TContactListResult& result) REQUIRES(DirectoryLock) {
        std::string text;
        GroupQuery.Open(UserCodeValues(GroupQuery, code, false));
        AppendRows(GroupQuery, kGroupColumns, text);
        GroupQuery.Close();
        text += kListSeparator;
        UserQuery.Open(UserCodeValues(UserQuery, code, false));
        AppendRows(UserQuery, kUserColumns, text);
        message.Content = std::move(text);
        result = TContactListResult::Done;
      });
}

void TAccountDirectory::UpdateAccount(
    const std::string& code, const std::vector<std::pair<std::string, std::string>>& changes,
    std::string* row) {
  auto changed = [&](std::string_view name) -> const std::string* {
    for (const auto& [changeName, value] : changes) {
      if (EqualsIgnoreAsciiCase(changeName, name))
        return &value;
    }
    return nullptr;
  };
  // Every value is read before anything is written: a text the login result cannot fill
  // changes nothing.
  std::vector<TSqlQuery::TValue> values;
  for (const std::string& name : UpdateQuery.Parameters()) {
    if (const std::string* value = changed(name)) {
      values.emplace_back(*value);
    } else if (EqualsIgnoreAsciiCase(name, "UserCode")) {
      values.emplace_back(code);
    } else if (const std::optional<std::size_t> column = LoginQuery.FindColumn(name)) {
      values.emplace_back(LoginQuery.ColumnText(*column));
    } else {
      throw std::runtime_error(UpdateQuery.Name() + ": the parameter :" + name +
                               " is no column of the login result");
    }
  }
  if (row != nullptr) {
    std::string text;
    for (const char* column : kUserColumns) {
      if (column != kUserColumns[0])
        text += kFieldSeparator;
      const std::string* value = changed(column);
      text += value != nullptr                            ? *value
              : EqualsIgnoreAsciiCase(column, "UserCode") ? code
                                                          : LoginQuery.FieldText(column);
    }
    *row = std::move(text);
  }
  LoginQuery.Close();
  const long long rows = UpdateQuery.Execute(std::move(values));
  if (rows != 1) {
    throw std::runtime_error(UpdateQuery.Name() + ": " + std::to_string(rows) +
                             " rows affected, not 1");
  }
}

TChangePasswordResult TAccountDirectory::ChangePassword(const std::string& code,
                                                        const std::string& current,
                                                        const std::string& newPassword) {
  bool gone = false;
  return WritePassword(code, &current, newPassword, gone);
}

TAccountDirectory::TSetPasswordResult TAccountDirectory::SetPassword(
    const std::string& code, const std::string& newPassword) {
  bool gone = false;
  const TChangePasswordResult result = WritePassword(code, nullptr, newPassword, gone);
  if (result == TChangePasswordResult::Changed)
    return TSetPasswordResult::Set;
  return gone ? TSetPasswordResult::NoSuchAccount : TSetPasswordResult::Failed;
}

TChangePasswordResult TAccountDirectory::WritePassword(const std::string& code,
                                                       const std::string* current,
                                                       const std::string& newPassword, bool& gone) {
  if (!UsableCode(code) || newPassword.empty() || newPassword.size() > kMaxPasswordBytes ||
      newPassword.find('\0') != std::string::npos ||
      (current && current->find('\0') != std::string::npos)) {
    return TChangePasswordResult::Failed;
  }
  // Whether the store keeps hashes is known only once the row is read; hashed here, outside
  // DirectoryLock, in case it does, as a registration hashes before taking it.
  const std::optional<std::string> hashed = TPasswordHash::Hash(newPassword);
  return RunOperation<TChangePasswordResult>(
      "password change failed", [&](TChangePasswordResult& result) REQUIRES(DirectoryLock) {
        if (UpdateQuery.IsEmpty())
          throw std::runtime_error(UpdateQuery.Name() + ": the text is empty");
        LoginQuery.Open(UserCodeValues(LoginQuery, code, true));
        const std::size_t passColumn = ColumnIndexes(LoginQuery, kPassColumn)[0];
        if (LoginQuery.Eof()) {
          if (!current) {
            // The operator named a code with no account: an answer, not a failure to log.
            gone = true;
            result = TChangePasswordResult::Failed;
            return;
          }
          throw std::runtime_error(LoginQuery.Name() + ": the account " + code + " is gone");
        }
        const std::string stored = LoginQuery.ColumnText(passColumn);
        // Checked under DirectoryLock, unlike at login: the check and the write are one step,
        // so of two changes racing with the same current password only one passes.
        if (current && !TPasswordHash::Verify(stored, *current)) {
          result = TChangePasswordResult::WrongPassword;
          return;
        }
        const bool hash = HashPasswords || TPasswordHash::IsHash(stored);
        if (hash && !hashed)
          throw std::runtime_error("no memory to hash the password");
        UpdateAccount(code, {{kPassColumn[0], hash ? *hashed : newPassword}}, nullptr);
        result = TChangePasswordResult::Changed;
      });
}

bool TAccountDirectory::ProfileValueFits(std::string_view value, bool face) {
  if (value.empty() || value.size() > kMaxProfileFieldBytes)
    return false;
  for (const char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7F')
      return false;
  }
  // A GBK trail byte may be a backslash: a face with one is refused, as its name would be
  // read as a folder on a client that takes it as bytes.
  return !face || (value.find_first_of("/\\") == std::string_view::npos &&
                   value.find("..") == std::string_view::npos);
}

TUpdateProfileResult TAccountDirectory::UpdateProfile(const std::string& code,
                                                      const std::string& content,
                                                      std::string& row) {
  if (!UsableCode(code) || content.find('\0') != std::string::npos)
    return TUpdateProfileResult::Failed;
  std::vector<std::pair<std::string, std::string>> changes;
  for (const bool face : {false, true}) {
    const char* name = kUserColumns[face ? 2 : 1];
    if (std::optional<std::string> value = FieldValue(content, name)) {
      if (!ProfileValueFits(*value, face))
        return TUpdateProfileResult::Failed;
      changes.emplace_back(name, std::move(*value));
    }
  }
  if (changes.empty())
    return TUpdateProfileResult::Failed;
  return RunOperation<TUpdateProfileResult>(
      "profile update failed", [&](TUpdateProfileResult& result) REQUIRES(DirectoryLock) {
        if (UpdateQuery.IsEmpty())
          throw std::runtime_error(UpdateQuery.Name() + ": the text is empty");
        LoginQuery.Open(UserCodeValues(LoginQuery, code, true));
        if (LoginQuery.Eof())
          throw std::runtime_error(LoginQuery.Name() + ": the account " + code + " is gone");
        UpdateAccount(code, changes, &row);
        result = TUpdateProfileResult::Updated;
      });
}
