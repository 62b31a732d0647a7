#include "TAccountDirectory.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <soci/soci.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "LoopbackSocket.h"
#include "TClosedPort.h"
#include "TDbConnection.h"
#include "TLogLines.h"
#include "TSilentListener.h"
#include "TSqlQuery.h"
#include "TStarterSql.h"

namespace {

constexpr TLoginResult kAccepted = TLoginResult::Accepted;
constexpr TLoginResult kWrong = TLoginResult::WrongPassword;
constexpr TLoginResult kNoSuchUser = TLoginResult::NoSuchUser;

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// GBK bytes: 张三, the default group's name 我的好友, and a character whose trail byte is a
// backslash (0x95 0x5C), which must pass through untouched.
const std::string kZhangSan = "\xD5\xC5\xC8\xFD";
const std::string kMyFriends = "\xCE\xD2\xB5\xC4\xBA\xC3\xD3\xD1";
const std::string kBackslashTrail = "\x95\x5C";

// Far above the 5-second time-out, far below a hang: a guard, not a speed target.
constexpr auto kHangGuard = 30s;

std::string Row(std::initializer_list<std::string> fields) {
  std::string row;
  for (const std::string& field : fields) {
    if (!row.empty() || &field != fields.begin())
      row += '\x01';
    row += field;
  }
  return row;
}

TMessageObject Message(const std::string& from, const std::string& to, const std::string& content) {
  TMessageObject message;
  message.FromCode = from;
  message.ToCode = to;
  message.Content = content;
  return message;
}

std::string UniqueSuffix() {
  std::random_device random;
  return std::to_string(::getpid()) + "_" + std::to_string(random() % 1000000);
}

// Every operation that runs the login text fails with 255 and leaves what it was given.
void ExpectEveryLoginTextUseFails(TAccountDirectory& directory) {
  TMessageObject login = Message("100", "pw", "");
  EXPECT_EQ(directory.CheckLogin(login), TLoginResult::Failed);
  EXPECT_EQ(login.ToCode, "pw");
  EXPECT_EQ(directory.RegisterUser("700", "\x01UserCode=700\x01UserPass=pw"),
            TRegisterResult::Failed);
  TMessageObject info = Message("", "", "100");
  EXPECT_EQ(directory.LoadUserInfo(info), TUserInfoResult::Failed);
  EXPECT_EQ(info.Content, "");
}

void UseStarterTexts(TAccountDirectory& directory, const std::string& backend) {
  directory.SetSqlTexts(TStarterSql::For(backend));
}

// Runs the directory against one backend ("sqlite3" or "postgresql"): a fresh SQLite file in
// a temporary folder, or a fresh PostgreSQL schema, holding the starter schema and three users.
class TAccountDirectoryTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (IsPostgres()) {
      const char* base = std::getenv("QEL_TEST_PG");
      if (base == nullptr || *base == '\0') {
        GTEST_SKIP() << "QEL_TEST_PG is not set: no PostgreSQL server to test against";
      }
      Schema = "qel_dir_" + UniqueSuffix();
      Admin.SetConnectionString(base);
      Admin.Session() << "SET client_min_messages = warning";  // no NOTICE of the cascade
      Admin.Session() << "CREATE SCHEMA " + Schema;
      ConnectionString = std::string(base) + " options='-c search_path=" + Schema + "'";
    } else {
      std::string pattern = (std::filesystem::temp_directory_path() / "qel-dir.XXXXXX").string();
      ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
      Folder = pattern;
      ConnectionString = "sqlite3://db=" + Folder + "/accounts.db";
    }
    TStarterSql::CreateSchema(ConnectionString);
    Db.SetConnectionString(ConnectionString);
    Exec(
        "INSERT INTO users (UserCode, UserPass, UserName, UserFace, GroupCode) VALUES "
        "('100', 'pw', '" +
        kZhangSan +
        "', '1.bmp', '01'), "
        "('101', 'secret', 'Li', '2.bmp', '01'), "
        "('102', 'pw  ', 'Spaces', '3.bmp', '02')");
    Directory.SetConnectionString(ConnectionString);
    UseStarterTexts();
  }

  void TearDown() override {
    Directory.SetConnectionString("");
    Db.Close();
    if (!Schema.empty())
      Admin.Session() << "DROP SCHEMA " + Schema + " CASCADE";
    if (!Folder.empty())
      std::filesystem::remove_all(Folder);
  }

  bool IsPostgres() const { return GetParam() == "postgresql"; }

  void UseStarterTexts() { ::UseStarterTexts(Directory, GetParam()); }

  void Exec(const std::string& sql) { Db.Session() << sql; }

  std::string Scalar(const std::string& sql) {
    TSqlQuery query(Db);
    query.SetText(sql);
    query.Open({});
    return query.Eof() ? "<no row>" : query.ColumnText(0);
  }

  std::string UserRow(const std::string& code) {
    return Scalar(
        "SELECT UserCode || '|' || UserPass || '|' || UserName || '|' || UserFace || '|' "
        "|| GroupCode FROM users WHERE UserCode = '" +
        code + "'");
  }

  TDbConnection Admin;
  TDbConnection Db;
  std::string Schema;
  std::string Folder;
  std::string ConnectionString;
  TLogLines Lines;
  TAccountDirectory Directory{Lines.Log};
};

const std::string kRow100 = Row({"100", kZhangSan, "1.bmp", "01"});
const std::string kRow101 = Row({"101", "Li", "2.bmp", "01"});
const std::string kRow102 = Row({"102", "Spaces", "3.bmp", "02"});

TEST_P(TAccountDirectoryTest, StarterTextsServeEveryOperation) {
  const std::string name = kZhangSan + kBackslashTrail;
  const std::string content = "\x01UserCode=200\x01UserPass=p200\x01UserName=" + name +
                              "\x01UserFace=5.bmp\x01GroupCode=01";
  EXPECT_EQ(Directory.RegisterUser("200", content), TRegisterResult::Created);
  EXPECT_EQ(Directory.RegisterUser("200", content), TRegisterResult::CodeTaken);
  EXPECT_EQ(UserRow("200"), "200|p200|" + name + "|5.bmp|01");

  TMessageObject login = Message("200", "p200", "");
  EXPECT_EQ(Directory.CheckLogin(login), TLoginResult::Accepted);
  EXPECT_EQ(login.ToCode, Row({name, "5.bmp", "01"}));
  TMessageObject wrong = Message("200", "p20", "");
  EXPECT_EQ(Directory.CheckLogin(wrong), TLoginResult::WrongPassword);
  EXPECT_EQ(wrong.ToCode, "p20");
  TMessageObject unknown = Message("999", "p200", "");
  EXPECT_EQ(Directory.CheckLogin(unknown), TLoginResult::NoSuchUser);

  TMessageObject info = Message("", "", "200\r\n100");
  EXPECT_EQ(Directory.LoadUserInfo(info), TUserInfoResult::Done);
  EXPECT_EQ(info.Content, Row({"200", name, "5.bmp", "01"}) + "\n" + kRow100);

  TMessageObject contacts = Message("100", "", "old");
  EXPECT_EQ(Directory.LoadContactList("100", contacts), TContactListResult::Done);
  EXPECT_EQ(contacts.Content, Row({"01", kMyFriends}) + "\xFF" + kRow100 + "\n" + kRow101 + "\n" +
                                  kRow102 + "\n" + Row({"200", name, "5.bmp", "01"}));
  EXPECT_TRUE(Directory.Connection().IsOpen());
}

TEST_P(TAccountDirectoryTest, OnlyTheFirstRowOfALoginCounts) {
  Directory.SetLoginSQL(
      "SELECT UserCode, UserPass, UserName, UserFace, GroupCode FROM ("
      " SELECT 1 AS Seq, UserCode, 'first' AS UserPass, UserName, UserFace, GroupCode FROM users"
      " UNION ALL"
      " SELECT 2, UserCode, 'second', 'Other', '9.bmp', '09' FROM users"
      ") t WHERE UserCode = :UserCode ORDER BY Seq");
  TMessageObject first = Message("100", "first", "");
  EXPECT_EQ(Directory.CheckLogin(first), TLoginResult::Accepted);
  EXPECT_EQ(first.ToCode, Row({kZhangSan, "1.bmp", "01"}));
  TMessageObject second = Message("100", "second", "");
  EXPECT_EQ(Directory.CheckLogin(second), TLoginResult::WrongPassword);
  TMessageObject info = Message("", "", "100");
  EXPECT_EQ(Directory.LoadUserInfo(info), TUserInfoResult::Done);
  EXPECT_EQ(info.Content, kRow100);
}

TEST_P(TAccountDirectoryTest, PasswordsCompareByteForByte) {
  struct TCase {
    const char* Code;
    const char* Password;
    TLoginResult Result;
  };
  const std::vector<TCase> cases = {
      {"100", "pw", kAccepted},   {"100", "PW", kWrong}, {"100", "pw ", kWrong},
      {"100", "", kWrong},        {"102", "pw", kWrong}, {"102", "pw  ", kAccepted},
      {"999", "pw", kNoSuchUser}, {"", "", kNoSuchUser},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Code) + "/" + c.Password + "|");
    TMessageObject message = Message(c.Code, c.Password, "");
    EXPECT_EQ(Directory.CheckLogin(message), c.Result);
  }
}

TEST_P(TAccountDirectoryTest, HashedRegistrationsAndPlainRowsBothLogIn) {
  Directory.SetPasswordHashing(true);
  const auto fields = [](const std::string& code, const std::string& pass) {
    return "\x01UserCode=" + code + "\x01UserPass=" + pass +
           "\x01UserName=H\x01UserFace=1.bmp\x01GroupCode=01";
  };
  ASSERT_EQ(Directory.RegisterUser("200", fields("200", "p 200")), TRegisterResult::Created);
  ASSERT_EQ(Directory.RegisterUser("201", fields("201", "p 200")), TRegisterResult::Created);
  const std::string stored = Scalar("SELECT UserPass FROM users WHERE UserCode = '200'");
  EXPECT_TRUE(stored.starts_with("$argon2id$")) << stored;
  EXPECT_EQ(stored.find("p 200"), std::string::npos);
  // Each hash has its own salt.
  EXPECT_NE(Scalar("SELECT UserPass FROM users WHERE UserCode = '201'"), stored);
  // Taken codes stay taken; the row is not touched.
  EXPECT_EQ(Directory.RegisterUser("200", fields("200", "other")), TRegisterResult::CodeTaken);
  EXPECT_EQ(Scalar("SELECT UserPass FROM users WHERE UserCode = '200'"), stored);

  struct TCase {
    std::string Code;
    std::string Password;
    TLoginResult Result;
    std::string ToCode;  // after the check: the profile when accepted, else the password
  };
  const std::string profile200 = Row({"H", "1.bmp", "01"});
  // 100 and 102 were stored as typed before hashing was turned on.
  const std::vector<TCase> cases = {
      {"200", "p 200", kAccepted, profile200},
      {"200", "P 200", kWrong, "P 200"},
      {"200", "p 200 ", kWrong, "p 200 "},
      {"200", "", kWrong, ""},
      {"200", stored, kWrong, stored},  // the hash itself is not the password
      {"100", "pw", kAccepted, Row({kZhangSan, "1.bmp", "01"})},
      {"100", "PW", kWrong, "PW"},
      {"102", "pw  ", kAccepted, Row({"Spaces", "3.bmp", "02"})},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Code + "/" + c.Password + "|");
    TMessageObject message = Message(c.Code, c.Password, "");
    EXPECT_EQ(Directory.CheckLogin(message), c.Result);
    EXPECT_EQ(message.ToCode, c.ToCode);
  }

  // A hash string the operator damaged refuses every password, and nothing breaks.
  Exec("UPDATE users SET UserPass = '$argon2id$v=19$m=4096,t=2,p=1$broken' WHERE UserCode = '201'");
  TMessageObject damaged = Message("201", "p 200", "");
  EXPECT_EQ(Directory.CheckLogin(damaged), TLoginResult::WrongPassword);

  // Turned off again, registrations store the password as sent.
  Directory.SetPasswordHashing(false);
  ASSERT_EQ(Directory.RegisterUser("202", fields("202", "plain")), TRegisterResult::Created);
  EXPECT_EQ(Scalar("SELECT UserPass FROM users WHERE UserCode = '202'"), "plain");
}

TEST_P(TAccountDirectoryTest, RegistrationFillsParametersByExactName) {
  Directory.SetRegisterSQL(
      "INSERT INTO users (UserCode, UserName, UserPass, UserFace) "
      "VALUES (:UserCode, :UserName, :UserPass, :UserFace)");
  struct TCase {
    const char* Code;
    std::string Content;
    const char* Stored;  // UserCode|UserPass|UserName|UserFace|GroupCode
  };
  const std::vector<TCase> cases = {
      // Exact keys fill; UserFace is missing and gets 1; GroupCode is not declared.
      {"300", "\x01UserCode=300\x01UserName=Wang\x01UserPass=abc", "300|abc|Wang|1|01"},
      // Another letter case does not fill; an empty value does.
      {"301", "\x01UserCode=301\x01username=Zhao\x01UserPass=", "301||1|1|01"},
      // A value runs to the next 0x01 and may hold "="; the first occurrence of a key wins.
      {"302", "\x01UserFace=f1\x01UserCode=302\x01UserPass=a=b\x01UserName=N\x01UserFace=f2",
       "302|a=b|N|f1|01"},
      // No 0x01 before the key: not a key; :UserCode is the code registered all the same.
      {"303", "UserCode=303\x01UserName=X\x01UserPass=q", "303|q|X|1|01"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Code);
    EXPECT_EQ(Directory.RegisterUser(c.Code, c.Content), TRegisterResult::Created);
  }
  EXPECT_EQ(UserRow("300"), cases[0].Stored);
  EXPECT_EQ(UserRow("301"), cases[1].Stored);
  EXPECT_EQ(UserRow("302"), cases[2].Stored);
  EXPECT_EQ(UserRow("303"), cases[3].Stored);
}

TEST_P(TAccountDirectoryTest, RegistrationCountsAffectedRows) {
  Exec("CREATE TABLE reg_log (UserCode VARCHAR(20))");
  struct TCase {
    const char* Text;
    const char* Code;
    TRegisterResult Result;
    const char* Rows;  // in reg_log afterwards
  };
  const std::vector<TCase> cases = {
      {"INSERT INTO reg_log (UserCode) VALUES (:UserCode)", "100", TRegisterResult::CodeTaken, "0"},
      {"INSERT INTO reg_log (UserCode) VALUES (:UserCode)", "555", TRegisterResult::Created, "1"},
      {"INSERT INTO reg_log (UserCode) SELECT :UserCode FROM users WHERE 1 = 0", "556",
       TRegisterResult::Failed, "1"},
      {"INSERT INTO reg_log (UserCode) SELECT UserCode FROM users", "557", TRegisterResult::Failed,
       "4"},
      {"INSERT INTO no_such_table (UserCode) VALUES (:UserCode)", "558", TRegisterResult::Failed,
       "4"},
      {"", "559", TRegisterResult::Failed, "4"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    Directory.SetRegisterSQL(c.Text);
    EXPECT_EQ(
        Directory.RegisterUser(c.Code, std::string("\x01UserCode=") + c.Code + "\x01UserPass=p"),
        c.Result);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM reg_log"), c.Rows);
  }
}

TEST_P(TAccountDirectoryTest, UserInfoListsFoundCodesInRequestOrder) {
  struct TCase {
    std::string Content;
    std::string Expected;
  };
  const std::vector<TCase> cases = {
      {"100\r\n999\r\n101", kRow100 + "\n" + kRow101},
      {"", ""},
      {"999", ""},
      {"101\n100\n", kRow101 + "\n" + kRow100},
      {"101\r100\r\n\r\n102", kRow101 + "\n" + kRow100 + "\n" + kRow102},
      {std::string("100\0"
                   "101",
                   7),
       kRow100},
      {"100\r\n100", kRow100 + "\n" + kRow100},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Content);
    TMessageObject message = Message("", "", c.Content);
    EXPECT_EQ(Directory.LoadUserInfo(message), TUserInfoResult::Done);
    EXPECT_EQ(message.Content, c.Expected);
  }
}

TEST_P(TAccountDirectoryTest, EmptyListsKeepTheSeparator) {
  TMessageObject message = Message("100", "", "");
  Directory.SetGroupQuerySQL("SELECT GroupCode, GroupName FROM groups WHERE GroupCode = 'none'");
  EXPECT_EQ(Directory.LoadContactList("100", message), TContactListResult::Done);
  EXPECT_EQ(message.Content, "\xFF" + kRow100 + "\n" + kRow101 + "\n" + kRow102);

  UseStarterTexts();
  Directory.SetUserQuerySQL(
      "SELECT UserCode, UserName, UserFace, GroupCode FROM users WHERE UserCode = :UserCode "
      "AND UserCode = 'none'");
  EXPECT_EQ(Directory.LoadContactList("100", message), TContactListResult::Done);
  EXPECT_EQ(message.Content, Row({"01", kMyFriends}) + "\xFF");

  // The lists may depend on the requesting user through :UserCode.
  Directory.SetUserQuerySQL(
      "SELECT UserCode, UserName, UserFace, GroupCode FROM users WHERE UserCode <> :usercode "
      "ORDER BY UserCode DESC");
  EXPECT_EQ(Directory.LoadContactList("101", message), TContactListResult::Done);
  EXPECT_EQ(message.Content, Row({"01", kMyFriends}) + "\xFF" + kRow102 + "\n" + kRow100);
}

TEST_P(TAccountDirectoryTest, UpdateTextIsNotRunByTheOtherOperations) {
  for (const char* text : {"DELETE FROM users", "not SQL at all :UserCode"}) {
    SCOPED_TRACE(text);
    Directory.SetUpdateSQL(text);
    TMessageObject login = Message("100", "pw", "");
    EXPECT_EQ(Directory.CheckLogin(login), TLoginResult::Accepted);
    EXPECT_EQ(Directory.RegisterUser("600", "\x01UserCode=600\x01UserPass=x\x01UserName=y"),
              TRegisterResult::Created);
    TMessageObject info = Message("", "", "100");
    EXPECT_EQ(Directory.LoadUserInfo(info), TUserInfoResult::Done);
    TMessageObject contacts;
    EXPECT_EQ(Directory.LoadContactList("100", contacts), TContactListResult::Done);
    Exec("DELETE FROM users WHERE UserCode = '600'");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM users"), "3");
  }
}

// The password goes through the update text; every other field keeps the value the login
// text read, and the store keeps its kind: hashes where it holds them or hashing is on.
TEST_P(TAccountDirectoryTest, PasswordChangeKeepsTheRestOfTheRowAndTheKindOfStore) {
  EXPECT_EQ(Directory.ChangePassword("100", "pw", "new 100"), TChangePasswordResult::Changed);
  EXPECT_EQ(UserRow("100"), "100|new 100|" + kZhangSan + "|1.bmp|01");
  TMessageObject old = Message("100", "pw", "");
  EXPECT_EQ(Directory.CheckLogin(old), kWrong);
  TMessageObject changed = Message("100", "new 100", "");
  EXPECT_EQ(Directory.CheckLogin(changed), kAccepted);
  // Wrong current password: nothing written.
  EXPECT_EQ(Directory.ChangePassword("100", "pw", "other"), TChangePasswordResult::WrongPassword);
  EXPECT_EQ(UserRow("100"), "100|new 100|" + kZhangSan + "|1.bmp|01");
  // An account that is not there (deleted while its user was online) fails.
  EXPECT_EQ(Directory.ChangePassword("999", "pw", "x"), TChangePasswordResult::Failed);

  // Hashing on: the plain row 101 gets a hash.
  Directory.SetPasswordHashing(true);
  EXPECT_EQ(Directory.ChangePassword("101", "secret", "h1"), TChangePasswordResult::Changed);
  const std::string hashed = Scalar("SELECT UserPass FROM users WHERE UserCode = '101'");
  EXPECT_TRUE(hashed.starts_with("$argon2id$")) << hashed;
  // Hashing off again: a hashed row stays hashed, and checks against its hash.
  Directory.SetPasswordHashing(false);
  EXPECT_EQ(Directory.ChangePassword("101", "h2", "h3"), TChangePasswordResult::WrongPassword);
  EXPECT_EQ(Directory.ChangePassword("101", "h1", "h2"), TChangePasswordResult::Changed);
  const std::string rehashed = Scalar("SELECT UserPass FROM users WHERE UserCode = '101'");
  EXPECT_TRUE(rehashed.starts_with("$argon2id$")) << rehashed;
  EXPECT_EQ(rehashed.find("h2"), std::string::npos);
  TMessageObject login = Message("101", "h2", "");
  EXPECT_EQ(Directory.CheckLogin(login), kAccepted);
  EXPECT_EQ(login.ToCode, Row({"Li", "2.bmp", "01"}));
  // Only the account that is not there was worth a line, and no password is in it.
  EXPECT_EQ(Lines.Count("\n"), 1u) << Lines.All();
  EXPECT_EQ(Lines.Count("new 100"), 0u) << Lines.All();
}

// Requests and texts that must write nothing: refused before the database is asked, or
// failing before the update runs.
TEST_P(TAccountDirectoryTest, RefusedAccountChangesWriteNothing) {
  const std::string before = UserRow("100");
  const std::string nul(1, '\0');
  struct TPasswordCase {
    std::string Current;
    std::string New;
  };
  for (const TPasswordCase& c :
       {TPasswordCase{"pw", ""}, TPasswordCase{"pw", "a" + nul + "b"},
        TPasswordCase{"pw" + nul, "new"}, TPasswordCase{"pw", std::string(65, 'p')}}) {
    SCOPED_TRACE(testing::PrintToString(c.Current) + "/" + testing::PrintToString(c.New));
    EXPECT_EQ(Directory.ChangePassword("100", c.Current, c.New), TChangePasswordResult::Failed);
  }
  const std::vector<std::string> contents = {
      "",                                                       // neither field
      "\x01GroupCode=02",                                       // only fields that are not taken
      "\x01UserName=",                                          // empty
      "\x01UserName=" + std::string(64 * 1024, 'n'),            // long
      "\x01UserName=" + std::string(51, 'n'),                   // one above the column
      "\x01UserName=a" + nul + "b",                             // NUL
      "\x01UserName=ok\x01UserFace=x" + nul,                    // NUL in the other field
      "\x01UserName=line\nbreak",                               // control character
      "\x01UserName=del\x7F",                                   // control character
      "\x01UserFace=../1.bmp",                                  // folder
      "\x01UserFace=faces/1.bmp",                               // folder
      "\x01UserFace=faces\\1.bmp",                              // folder
      "\x01UserFace=..",                                        // folder
      "\x01UserName=fine\x01UserFace=" + std::string(51, 'f'),  // one field refused: neither
  };
  for (const std::string& content : contents) {
    SCOPED_TRACE(testing::PrintToString(content.substr(0, 80)));
    std::string row = "untouched";
    EXPECT_EQ(Directory.UpdateProfile("100", content, row), TUpdateProfileResult::Failed);
    EXPECT_EQ(row, "untouched");
  }
  EXPECT_EQ(UserRow("100"), before);
  EXPECT_FALSE(Directory.Connection().IsOpen());
  EXPECT_EQ(Lines.All(), "");

  // Texts that cannot do the job fail, with the cause in the log, before anything is written:
  // none, one that names a parameter the login result does not have, one changing no row.
  const std::vector<std::string> texts = {
      "", "UPDATE users SET UserPass = :UserPass, UserName = :Nickname WHERE UserCode = :UserCode",
      "UPDATE users SET UserPass = :UserPass, UserName = :UserName WHERE UserCode = 'none'"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Lines.Advance(std::chrono::seconds(1));  // past the log's one line a second
    Directory.SetUpdateSQL(text);
    EXPECT_EQ(Directory.ChangePassword("100", "pw", "new"), TChangePasswordResult::Failed);
    std::string row;
    EXPECT_EQ(Directory.UpdateProfile("100", "\x01UserName=New", row),
              TUpdateProfileResult::Failed);
    EXPECT_EQ(UserRow("100"), before);
  }
  EXPECT_EQ(Lines.Count("password change failed: UpdateSQL: the text is empty"), 1u) << Lines.All();
  EXPECT_EQ(Lines.Count("password change failed: UpdateSQL: the parameter :Nickname is no "
                        "column of the login result"),
            1u)
      << Lines.All();
  EXPECT_EQ(Lines.Count("password change failed: UpdateSQL: 0 rows affected, not 1"), 1u)
      << Lines.All();
}

TEST_P(TAccountDirectoryTest, ProfileChangeGivesTheRowAsWritten) {
  struct TCase {
    std::string Content;
    std::string Row;
  };
  const std::vector<TCase> cases = {
      {"\x01UserName=Wang", Row({"101", "Wang", "2.bmp", "01"})},
      {"\x01UserFace=7.bmp", Row({"101", "Wang", "7.bmp", "01"})},
      // GBK name; a trail byte 0x5C is fine in a name; other fields are ignored.
      {"\x01GroupCode=02\x01UserName=" + kZhangSan + kBackslashTrail + "\x01UserFace=3.bmp",
       Row({"101", kZhangSan + kBackslashTrail, "3.bmp", "01"})},
      {"\x01UserName=" + std::string(50, 'n'), Row({"101", std::string(50, 'n'), "3.bmp", "01"})},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Content));
    std::string row;
    EXPECT_EQ(Directory.UpdateProfile("101", c.Content, row), TUpdateProfileResult::Updated);
    EXPECT_EQ(row, c.Row);
    TMessageObject info = Message("", "", "101");
    EXPECT_EQ(Directory.LoadUserInfo(info), TUserInfoResult::Done);
    EXPECT_EQ(info.Content, c.Row);
  }
  // The password was written back as it was.
  TMessageObject login = Message("101", "secret", "");
  EXPECT_EQ(Directory.CheckLogin(login), kAccepted);
  EXPECT_EQ(UserRow("100"), "100|pw|" + kZhangSan + "|1.bmp|01");
}

TEST_P(TAccountDirectoryTest, MissingParameterOrColumnFails) {
  const std::string noParameter = "SELECT * FROM users WHERE UserCode = '100'";
  const std::string noPass =
      "SELECT UserCode, UserName, UserFace, GroupCode FROM users WHERE UserCode = :UserCode";
  const std::string noFace =
      "SELECT UserCode, UserPass, UserName, GroupCode FROM users WHERE UserCode = :UserCode";

  for (const std::string& text :
       {noParameter, std::string("SELEC broken :UserCode"), std::string()}) {
    SCOPED_TRACE(text);
    Directory.SetLoginSQL(text);
    ExpectEveryLoginTextUseFails(Directory);
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM users"), "3");

  // The column is looked for before the rows: an unknown code fails too.
  Directory.SetLoginSQL(noPass);
  for (const char* code : {"100", "999"}) {
    TMessageObject login = Message(code, "pw", "");
    EXPECT_EQ(Directory.CheckLogin(login), TLoginResult::Failed);
  }

  // The password matched, the profile cannot be read: 2, ToCode as received.
  Directory.SetLoginSQL(noFace);
  TMessageObject login = Message("100", "pw", "");
  EXPECT_EQ(Directory.CheckLogin(login), TLoginResult::Accepted);
  EXPECT_EQ(login.ToCode, "pw");
  TMessageObject info = Message("", "", "999\r\n100");
  EXPECT_EQ(Directory.LoadUserInfo(info), TUserInfoResult::Failed);
  EXPECT_EQ(info.Content, "");

  UseStarterTexts();
  for (const char* groupText :
       {"SELECT GroupCode FROM groups", "SELECT GroupCode, GroupName FROM nowhere"}) {
    SCOPED_TRACE(groupText);
    Directory.SetGroupQuerySQL(groupText);
    TMessageObject contacts = Message("100", "", "keep");
    EXPECT_EQ(Directory.LoadContactList("100", contacts), TContactListResult::Failed);
    EXPECT_EQ(contacts.Content, "keep");
  }
  UseStarterTexts();
  Directory.SetUserQuerySQL("SELECT UserCode, UserName, GroupCode FROM users");
  TMessageObject contacts = Message("100", "", "keep");
  EXPECT_EQ(Directory.LoadContactList("100", contacts), TContactListResult::Failed);
  EXPECT_EQ(contacts.Content, "keep");
}

TEST_P(TAccountDirectoryTest, UserInfoFailurePartWayKeepsTheGatheredRows) {
  // The login text fails at run time for 101 only: its UserFace is not JSON.
  const std::string check =
      IsPostgres() ? "CAST(UserFace AS json) IS NOT NULL" : "json(UserFace) IS NOT NULL";
  Exec("UPDATE users SET UserFace = '1' WHERE UserCode = '100'");
  Exec("UPDATE users SET UserFace = 'x' WHERE UserCode = '101'");
  Directory.SetLoginSQL(
      "SELECT UserCode, UserPass, UserName, UserFace, GroupCode FROM users "
      "WHERE UserCode = :UserCode AND " +
      check);
  TMessageObject message = Message("", "", "100\r\n999\r\n101\r\n100");
  EXPECT_EQ(Directory.LoadUserInfo(message), TUserInfoResult::Failed);
  EXPECT_EQ(message.Content, "\n" + Row({"100", kZhangSan, "1", "01"}));
  // The failure did not spoil the connection.
  TMessageObject login = Message("100", "pw", "");
  EXPECT_EQ(Directory.CheckLogin(login), TLoginResult::Accepted);
}

TEST_P(TAccountDirectoryTest, OperatorTextsOverOtherTables) {
  Exec(
      "CREATE TABLE accounts (code VARCHAR(20), pass VARCHAR(20), nick VARCHAR(20), "
      "face VARCHAR(20), team VARCHAR(20))");
  Exec("CREATE TABLE teams (id VARCHAR(20), title VARCHAR(20))");
  Exec("INSERT INTO accounts VALUES ('42', 'pa:ss', '" + kZhangSan + "', NULL, 't1')");
  Exec("INSERT INTO teams VALUES ('t1', 'Team:One')");
  const std::string columns =
      "SELECT code AS UserCode, pass AS userpass, nick AS USERNAME, face AS UserFace, "
      "team AS GroupCode FROM accounts ";
  std::vector<std::string> loginTexts = {
      columns + "WHERE code = :usercode",
      columns + "WHERE code = :UserCode AND ':notaparam' <> '' -- :comment\n",
      "/* :x */ " + columns + "WHERE code = :USERCODE AND (code = :UserCode OR code = ':y')",
      columns + "WHERE \"code\" = :UserCode AND pass <> 'a:b'",
  };
  if (IsPostgres()) {
    loginTexts.push_back(columns + "WHERE code = :UserCode::text");
    loginTexts.push_back(columns + "WHERE code::text = CAST(:UserCode AS text) AND $$:z$$ <> ''");
  }
  for (const std::string& text : loginTexts) {
    SCOPED_TRACE(text);
    Directory.SetLoginSQL(text);
    TMessageObject login = Message("42", "pa:ss", "");
    EXPECT_EQ(Directory.CheckLogin(login), TLoginResult::Accepted);
    // A NULL column reads as empty text.
    EXPECT_EQ(login.ToCode, Row({kZhangSan, "", "t1"}));
  }

  Directory.SetRegisterSQL(
      "INSERT INTO accounts (code, pass, nick, face, team) "
      "VALUES (:usercode, :UserPass, :UserName, :UserFace, 7)");
  // The key is the text's own spelling: "usercode", not "UserCode".
  EXPECT_EQ(Directory.RegisterUser("43", "\x01usercode=43\x01UserPass=p\x01UserName=n"),
            TRegisterResult::Created);
  EXPECT_EQ(Scalar("SELECT pass || nick || face || team FROM accounts WHERE code = '43'"), "pn17");

  Directory.SetGroupQuerySQL(
      "SELECT id AS GroupCode, title AS GroupName, 1 + 1 AS Extra FROM teams");
  Directory.SetUserQuerySQL(
      "SELECT code AS UserCode, nick AS UserName, face AS UserFace, "
      "COUNT(*) AS GroupCode FROM accounts GROUP BY code, nick, face "
      "ORDER BY code");
  TMessageObject contacts;
  EXPECT_EQ(Directory.LoadContactList("42", contacts), TContactListResult::Done);
  // Numbers and counts come back as their text, whatever type the backend reports.
  EXPECT_EQ(contacts.Content, Row({"t1", "Team:One"}) + "\xFF" + Row({"42", kZhangSan, "", "1"}) +
                                  "\n" + Row({"43", "n", "1", "1"}));
}

TEST_P(TAccountDirectoryTest, EveryColumnTypeReadsAsText) {
  Exec(
      std::string("CREATE TABLE kinds (UserCode VARCHAR(20), UserPass INTEGER, UserName BIGINT, ") +
      "UserFace " + (IsPostgres() ? "DOUBLE PRECISION" : "DOUBLE") +
      ", GroupCode NUMERIC(6, 2), Stamp " + (IsPostgres() ? "TIMESTAMP" : "DATETIME") +
      ", Missing TEXT)");
  Exec("INSERT INTO kinds VALUES ('1', 7, 9000000000, 1.5, 2.25, '2026-12-12 10:20:30', NULL)");
  Directory.SetLoginSQL("SELECT * FROM kinds WHERE UserCode = :UserCode");
  TMessageObject login = Message("1", "7", "");
  EXPECT_EQ(Directory.CheckLogin(login), TLoginResult::Accepted);
  EXPECT_EQ(login.ToCode, Row({"9000000000", "1.5", "2.25"}));
  Directory.SetUserQuerySQL(
      "SELECT Stamp AS UserCode, Missing AS UserName, -UserPass AS UserFace, "
      "UserPass * 2 AS GroupCode FROM kinds");
  TMessageObject contacts;
  EXPECT_EQ(Directory.LoadContactList("1", contacts), TContactListResult::Done);
  EXPECT_EQ(contacts.Content,
            Row({"01", kMyFriends}) + "\xFF" + Row({"2026-12-12 10:20:30", "", "-7", "14"}));
}

TEST_P(TAccountDirectoryTest, BytesThatAreNotGbk) {
  // A lead byte followed by a byte no GBK character has as its trail.
  const std::string invalid = "\x81\x20name";
  const TRegisterResult result =
      Directory.RegisterUser("800", "\x01UserCode=800\x01UserPass=p\x01UserName=" + invalid);
  if (IsPostgres()) {
    // The server refuses the text; only this operation fails.
    EXPECT_EQ(result, TRegisterResult::Failed);
    EXPECT_EQ(UserRow("800"), "<no row>");
  } else {
    // SQLite keeps whatever bytes it is given.
    EXPECT_EQ(result, TRegisterResult::Created);
    TMessageObject info = Message("", "", "800");
    EXPECT_EQ(Directory.LoadUserInfo(info), TUserInfoResult::Done);
    EXPECT_EQ(info.Content, Row({"800", invalid, "1", "1"}));
  }
  TMessageObject login = Message("100", "pw", "");
  EXPECT_EQ(Directory.CheckLogin(login), TLoginResult::Accepted);
  EXPECT_EQ(login.ToCode, Row({kZhangSan, "1.bmp", "01"}));
}

TEST_P(TAccountDirectoryTest, CommandTimeOutEndsALongWait) {
  if (IsPostgres()) {
    Directory.SetLoginSQL(
        "SELECT UserCode, UserPass, UserName, UserFace, GroupCode "
        "FROM users, pg_sleep(60) WHERE UserCode = :UserCode");
  } else {
    // Another connection holds the write lock; the registration waits for it.
    Exec("BEGIN EXCLUSIVE");
  }
  const auto start = TClock::now();
  TMessageObject login = Message("100", "pw", "");
  const std::uint8_t result =
      IsPostgres() ? WireByte(Directory.CheckLogin(login))
                   : WireByte(Directory.RegisterUser("900", "\x01UserCode=900\x01UserPass=p"));
  const auto elapsed = TClock::now() - start;
  EXPECT_EQ(result, WireByte(TLoginResult::Failed));
  EXPECT_GE(elapsed, 4s);
  EXPECT_LT(elapsed, kHangGuard);
  if (!IsPostgres())
    Exec("COMMIT");
  UseStarterTexts();
  EXPECT_EQ(Directory.RegisterUser("900", "\x01UserCode=900\x01UserPass=p"),
            TRegisterResult::Created);
}

TEST_P(TAccountDirectoryTest, FailedOpenIsRetriedByTheNextOperation) {
  std::string connectionString;
  std::string folder;
  if (IsPostgres()) {
    connectionString = ConnectionString;
    Exec("DROP TABLE users");
  } else {
    folder = Folder + "/later";
    connectionString = "sqlite3://db=" + folder + "/accounts.db";
  }
  Directory.SetConnectionString(connectionString);
  TMessageObject login = Message("100", "pw", "");
  EXPECT_EQ(Directory.CheckLogin(login), TLoginResult::Failed);
  if (IsPostgres()) {
    // Open, the table missing: the connection stays and serves once the table is back.
    EXPECT_TRUE(Directory.Connection().IsOpen());
    Exec(
        "CREATE TABLE users AS SELECT '100' AS UserCode, 'pw' AS UserPass, 'n' AS UserName, "
        "'f' AS UserFace, 'g' AS GroupCode");
  } else {
    EXPECT_FALSE(Directory.Connection().IsOpen());
    std::filesystem::create_directory(folder);
    TStarterSql::CreateSchema(connectionString);
    TDbConnection later;
    later.SetConnectionString(connectionString);
    later.Session() << "INSERT INTO users (UserCode, UserPass, UserName, UserFace, GroupCode) "
                       "VALUES ('100', 'pw', 'n', 'f', 'g')";
  }
  EXPECT_EQ(Directory.CheckLogin(login), TLoginResult::Accepted);
  EXPECT_EQ(login.ToCode, Row({"n", "f", "g"}));
}

// Texts with no statement: PostgreSQL would answer them with no rows and SQLite refuse them,
// so every backend fails them alike, and none is ever sent.
TEST_P(TAccountDirectoryTest, EmptySqlTextFailsBeforeTheDatabaseIsAsked) {
  const std::vector<std::string> texts = {"",  " \r\n\t ",        "-- only a comment",
                                          ";", "/* block */ ;\n", "/* :UserCode */"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    TLogLines lines;
    TAccountDirectory directory(lines.Log);
    directory.SetConnectionString(ConnectionString);
    ::UseStarterTexts(directory, GetParam());

    directory.SetGroupQuerySQL(text);
    TMessageObject contacts = Message("100", "", "keep");
    EXPECT_EQ(directory.LoadContactList("100", contacts), TContactListResult::Failed);
    EXPECT_EQ(contacts.Content, "keep");
    EXPECT_FALSE(directory.Connection().IsOpen());
    EXPECT_EQ(lines.Count("contact list failed: GroupQuerySQL: the SQL text is empty\n"), 1u);

    directory.SetLoginSQL(text);
    ExpectEveryLoginTextUseFails(directory);
    EXPECT_FALSE(directory.Connection().IsOpen());
    EXPECT_EQ(lines.Count("login failed: LoginSQL: the SQL text is empty\n"), 1u);

    // The group query is fine again; the user query runs second and fails alike.
    ::UseStarterTexts(directory, GetParam());
    directory.SetUserQuerySQL(text);
    EXPECT_EQ(directory.LoadContactList("100", contacts), TContactListResult::Failed);
    EXPECT_EQ(contacts.Content, "keep");
  }
  EXPECT_EQ(UserRow("700"), "<no row>");
}

// Codes a database might cut or that name nobody are refused before it is asked: the
// connection is never opened, and nothing is registered.
TEST_P(TAccountDirectoryTest, EmptyAndNulCodesAreRefusedBeforeTheDatabaseIsAsked) {
  const std::string nul("nul\0code", 8);
  TAccountDirectory directory(Lines.Log);
  directory.SetConnectionString(ConnectionString);
  ::UseStarterTexts(directory, GetParam());
  struct TLogin {
    std::string Code;
    std::string Password;
  };
  for (const TLogin& c :
       {TLogin{"", "pw"}, TLogin{nul, "pw"}, TLogin{std::string("100\0", 4), "pw"},
        TLogin{"100", std::string("pw\0", 3)}}) {
    SCOPED_TRACE(testing::PrintToString(c.Code) + "/" + testing::PrintToString(c.Password));
    TMessageObject login = Message(c.Code, c.Password, "");
    EXPECT_EQ(directory.CheckLogin(login), TLoginResult::NoSuchUser);
  }
  for (const auto& [code, content] : std::vector<std::pair<std::string, std::string>>{
           {"", "\x01UserPass=pw"},
           {nul, "\x01UserCode=" + nul + "\x01UserPass=pw"},
           {"nul", "\x01UserCode=nul\x01UserPass=p" + std::string(1, '\0') + "w"},
           {"nul", "\x01UserCode=\x01UserPass=pw"}}) {
    SCOPED_TRACE(testing::PrintToString(code) + "/" + testing::PrintToString(content));
    EXPECT_EQ(directory.RegisterUser(code, content), TRegisterResult::Failed);
  }
  EXPECT_FALSE(directory.Connection().IsOpen());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM users"), "3");
  // Each refusal says why, and nothing else is written.
  EXPECT_EQ(Lines.Count("] notice: user code refused: ") +
                Lines.Count("] notice: registration refused: "),
            Lines.Count("\n"))
      << Lines.All();
  // Usable ones still go through.
  EXPECT_EQ(directory.RegisterUser("nul", "\x01UserCode=nul\x01UserPass=pw"),
            TRegisterResult::Created);
}

std::string Fields(const std::string& code, const std::string& password) {
  return "\x01UserCode=" + code + "\x01UserPass=" + password + "\x01UserName=N";
}

// GBK: 丄丅 and 乤乥 differ only in trail bytes 0x41/0x61 and 0x42/0x62, which are not letters.
const std::string kTrailUpper = "\x81\x41\x81\x42";
const std::string kTrailLower = "\x81\x61\x81\x62";

// abc12 and 丄丅, each of which has a twin in another case only to a fold that goes too far.
void RegisterCaseSensitiveCodes(TAccountDirectory& directory) {
  for (const std::string& code : {std::string("abc12"), kTrailUpper})
    ASSERT_EQ(directory.RegisterUser(code, Fields(code, "one")), TRegisterResult::Created);
}

// The databases compare codes by their bytes; the server folds ASCII letters. A code that is an
// existing one but for letter case is taken, whatever the database thinks.
TEST_P(TAccountDirectoryTest, CodesTakenButForLetterCaseAreTaken) {
  RegisterCaseSensitiveCodes(Directory);
  struct TCase {
    std::string Code;
    TRegisterResult Result;
  };
  const std::vector<TCase> cases = {
      {"ABC12", TRegisterResult::CodeTaken},
      {"aBc12", TRegisterResult::CodeTaken},
      {"abc12", TRegisterResult::CodeTaken},
      {"abc13", TRegisterResult::Created},
      // Another character, not another case of this one.
      {kTrailLower, TRegisterResult::Created},
      {"A" + kTrailUpper, TRegisterResult::Created},
      {"a" + kTrailUpper, TRegisterResult::CodeTaken},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Code));
    EXPECT_EQ(Directory.RegisterUser(c.Code, Fields(c.Code, "two")), c.Result);
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM users WHERE UserCode = 'ABC12'"), "0");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM users"), "8");
  TMessageObject twin = Message("ABC12", "two", "");
  EXPECT_EQ(Directory.CheckLogin(twin), TLoginResult::NoSuchUser);
}

// Whether a chat to a code may be kept: the code names an account in some letter case.
TEST_P(TAccountDirectoryTest, AccountExistsInAnyLetterCaseOfItsCode) {
  RegisterCaseSensitiveCodes(Directory);
  struct TCase {
    std::string Code;
    bool Exists;
  };
  const std::vector<TCase> cases = {
      {"100", true},         {"abc12", true},     {"ABC12", true},
      {"abc13", false},      {kTrailUpper, true}, {kTrailLower, false},
      {"100\r\n101", false}, {" 100", false},     {std::string(30000, '1'), false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Code.substr(0, 20)));
    EXPECT_EQ(Directory.AccountExists(c.Code), std::optional<bool>(c.Exists));
  }
  // The database cannot say: nothing, and the failure is logged.
  Directory.SetLoginSQL("SELECT nonsense FROM nowhere WHERE x = :UserCode");
  EXPECT_EQ(Directory.AccountExists("100"), std::nullopt);
  EXPECT_EQ(Lines.Count("] error: account look-up failed: "), 1u) << Lines.All();
}

// Codes that would forge lines of the online list or fields of a reply, look-alikes with
// blanks, and codes longer than the operator allows are refused at registration and login.
TEST_P(TAccountDirectoryTest, MalformedCodesAreRefusedAtRegistrationAndLogin) {
  const std::vector<std::string> malformed = {
      "zz\r\n40001",
      " 30001",
      "30001 ",
      "\t30001",
      "300\x01"
      "01",
      "300\x7F",
      "300\n",
      "\x1F"
      "1",
      std::string(21, '7'),
      std::string(30000, '7'),
  };
  for (const std::string& code : malformed) {
    SCOPED_TRACE(testing::PrintToString(code.substr(0, 24)));
    // Rows an older server let in, or the operator wrote, do not log in either.
    if (code.size() <= 20 && !IsPostgres())
      Exec("INSERT INTO users (UserCode, UserPass, UserName) VALUES ('" + code + "', 'pw', 'N')");
    EXPECT_EQ(Directory.RegisterUser(code, Fields(code, "pw")), TRegisterResult::Failed);
    TMessageObject login = Message(code, "pw", "");
    EXPECT_EQ(Directory.CheckLogin(login), TLoginResult::NoSuchUser);
    EXPECT_EQ(login.ToCode, "pw");
    Lines.Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(Lines.Count("] notice: user code refused: "), Lines.Count("\n")) << Lines.All();
  // One line a code (its login's is held back within the second, then counted).
  EXPECT_EQ(Lines.Count("] notice: user code refused: too long"), 2u) << Lines.All();
  EXPECT_EQ(Lines.Count("] notice: user code refused: a blank at an end"), 2u) << Lines.All();

  // The longest code allowed registers; the operator may allow longer ones.
  const std::string twenty(20, '8');
  EXPECT_EQ(Directory.RegisterUser(twenty, Fields(twenty, "pw")), TRegisterResult::Created);
  const std::string longer(25, '8');
  EXPECT_EQ(Directory.RegisterUser(longer, Fields(longer, "pw")), TRegisterResult::Failed);
  Directory.SetMaxCodeLength(25);
  if (!IsPostgres()) {  // the starter's VARCHAR(20) holds no more there
    EXPECT_EQ(Directory.RegisterUser(longer, Fields(longer, "pw")), TRegisterResult::Created);
    TMessageObject login = Message(longer, "pw", "");
    EXPECT_EQ(Directory.CheckLogin(login), TLoginResult::Accepted);
  }
  // Blanks inside a code are the operator's business.
  EXPECT_EQ(Directory.RegisterUser("30 01", Fields("30 01", "pw")), TRegisterResult::Created);
}

// A registration names its password and no other code than the one checked; nothing is
// written otherwise.
TEST_P(TAccountDirectoryTest, RegistrationNeedsItsPasswordAndItsOwnCode) {
  struct TCase {
    const char* What;
    std::string Code;
    std::string Content;
    TRegisterResult Result;
    const char* Row;  // UserRow(Code) afterwards
  };
  const std::vector<TCase> cases = {
      {"no UserPass", "400", "\x01UserCode=400\x01UserName=N", TRegisterResult::Failed, "<no row>"},
      {"another code in the content", "401", "\x01UserCode=100x\x01UserPass=p",
       TRegisterResult::Failed, "<no row>"},
      {"another case of the code", "abc", "\x01UserCode=ABC\x01UserPass=p", TRegisterResult::Failed,
       "<no row>"},
      {"no UserCode field: the code checked", "402", "\x01UserPass=p\x01UserName=N",
       TRegisterResult::Created, "402|p|N|1|1"},
      {"an empty password is one", "403", "\x01UserCode=403\x01UserPass=", TRegisterResult::Created,
       "403||1|1|1"},
      // Not checked against the groups: the operator's schema may not have them.
      {"a group nobody has", "404", "\x01UserCode=404\x01UserPass=p\x01GroupCode=77",
       TRegisterResult::Created, "404|p|1|1|77"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(Directory.RegisterUser(c.Code, c.Content), c.Result);
    EXPECT_EQ(UserRow(c.Code), c.Row);
  }
  EXPECT_EQ(UserRow("100x"), "<no row>");
  EXPECT_EQ(UserRow("1"), "<no row>");
  EXPECT_EQ(Lines.Count("] notice: registration refused: "), 1u) << Lines.All();
}

TEST_P(TAccountDirectoryTest, FailuresWriteOneLineWithTheirCause) {
  Directory.SetLoginSQL("SELEC broken :UserCode");
  for (int i = 0; i < 50; ++i) {
    TMessageObject login = Message("100", "pw", "");
    EXPECT_EQ(Directory.CheckLogin(login), TLoginResult::Failed);
  }
  // The driver's message, once, however many logins failed within the second.
  EXPECT_EQ(Lines.Count("\n"), 1u) << Lines.All();
  EXPECT_EQ(Lines.Count("] error: login failed: LoginSQL: "), 1u);
  EXPECT_EQ(Lines.Count("syntax error"), 1u) << Lines.All();

  // A second later, the next failure's line carries the count of those held back.
  Lines.Advance(std::chrono::seconds(1));
  TMessageObject login = Message("100", "pw", "");
  EXPECT_EQ(Directory.CheckLogin(login), TLoginResult::Failed);
  EXPECT_EQ(Lines.Count("(49 more since the last line)\n"), 1u) << Lines.All();

  // Texts that run but do not fit: the missing column is named.
  UseStarterTexts();
  Directory.SetUserQuerySQL("SELECT UserCode, UserName, GroupCode FROM users");
  TMessageObject contacts = Message("100", "", "keep");
  EXPECT_EQ(Directory.LoadContactList("100", contacts), TContactListResult::Failed);
  EXPECT_EQ(Lines.Count("contact list failed: UserQuerySQL: the result has no column UserFace\n"),
            1u)
      << Lines.All();
  // The driver's message, never the values bound: a registration's hold a password.
  Directory.SetRegisterSQL("INSERT INTO no_such_table (a, b) VALUES (:UserCode, :UserPass)");
  EXPECT_EQ(Directory.RegisterUser("720", "\x01UserCode=720\x01UserPass=s3cr3t"),
            TRegisterResult::Failed);
  EXPECT_EQ(Lines.Count("registration failed: RegisterSQL: "), 1u) << Lines.All();
  EXPECT_EQ(Lines.Count("no_such_table"), 1u) << Lines.All();
  EXPECT_EQ(Lines.Count("s3cr3t"), 0u) << Lines.All();
  UseStarterTexts();

  // Refused business, not failures: an unknown code, a wrong password, a taken code.
  const std::string before = Lines.All();
  TMessageObject unknown = Message("999", "pw", "");
  EXPECT_EQ(Directory.CheckLogin(unknown), TLoginResult::NoSuchUser);
  TMessageObject wrong = Message("100", "bad", "");
  EXPECT_EQ(Directory.CheckLogin(wrong), TLoginResult::WrongPassword);
  EXPECT_EQ(Directory.RegisterUser("100", "\x01UserCode=100\x01UserPass=pw"),
            TRegisterResult::CodeTaken);
  EXPECT_EQ(Lines.All(), before);
}

INSTANTIATE_TEST_SUITE_P(Backends, TAccountDirectoryTest,
                         ::testing::Values(std::string("sqlite3"), std::string("postgresql")),
                         [](const auto& backend) { return backend.param; });

// Databases that cannot be reached need no running server: every operation fails with 255,
// within the connect time-out, and the connection stays closed, to be tried by the next one.
TEST(TAccountDirectoryReachTest, UnreachableDatabaseFailsEveryOperationInTime) {
  TSilentListener silent;
  const TClosedPort closed;
  const auto postgres = [](int port) {
    return "postgresql://host=127.0.0.1 port=" + std::to_string(port) +
           " dbname=qeltiko user=qeltiko";
  };
  struct TCase {
    std::string ConnectionString;
    bool Quick;  // fails at once, so every operation is tried, not only the login
  };
  const std::vector<TCase> cases = {
      {postgres(closed.Port()), true},
      {postgres(silent.Port), false},
      {"sqlite3://db=/nonexistent-qel/folder/a.db", true},
      {"", true},
      {"sqlite3:/db=a.db", true},
      {"nosuchbackend://x", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.ConnectionString);
    TLogLines lines;
    TAccountDirectory directory(lines.Log);
    directory.SetConnectionString(c.ConnectionString);
    UseStarterTexts(directory, "postgresql");
    const auto start = TClock::now();
    TMessageObject login = Message("100", "pw", "");
    EXPECT_EQ(directory.CheckLogin(login), TLoginResult::Failed);
    EXPECT_LT(TClock::now() - start, kHangGuard);
    EXPECT_FALSE(directory.Connection().IsOpen());
    EXPECT_EQ(lines.Count("] error: database cannot be opened: "), 1u) << lines.All();
    if (!c.Quick)
      continue;
    EXPECT_EQ(directory.RegisterUser("100", "\x01UserCode=100\x01UserPass=pw"),
              TRegisterResult::Failed);
    TMessageObject info = Message("", "", "100");
    EXPECT_EQ(directory.LoadUserInfo(info), TUserInfoResult::Failed);
    TMessageObject contacts = Message("", "", "keep");
    EXPECT_EQ(directory.LoadContactList("100", contacts), TContactListResult::Failed);
    EXPECT_EQ(contacts.Content, "keep");
  }
}

TEST(TStarterSqlTest, TextsAndSchemaPerBackend) {
  for (const char* backend : {"sqlite3", "postgresql"}) {
    SCOPED_TRACE(backend);
    const TStarterSql sql = TStarterSql::For(backend);
    EXPECT_NE(sql.Schema.find("CREATE TABLE"), std::string::npos);
    for (const std::string* text :
         {&sql.RegisterSQL, &sql.LoginSQL, &sql.UpdateSQL, &sql.UserQuerySQL, &sql.GroupQuerySQL}) {
      EXPECT_FALSE(text->empty());
      EXPECT_EQ(text->find('\n'), std::string::npos);
    }
    EXPECT_EQ(TSqlText(sql.LoginSQL).Parameters(), std::vector<std::string>{"UserCode"});
    EXPECT_EQ(
        TSqlText(sql.RegisterSQL).Parameters(),
        (std::vector<std::string>{"UserCode", "UserPass", "UserName", "UserFace", "GroupCode"}));
  }
  EXPECT_THROW(TStarterSql::For("mysql"), std::runtime_error);
}

TEST(TStarterSqlTest, CreateSchemaIsRepeatableAndReportsFailures) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qel-dir.XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string connectionString = "sqlite3://db=" + pattern + "/a.db";
  TStarterSql::CreateSchema(connectionString);
  TStarterSql::CreateSchema(connectionString);
  TDbConnection db;
  db.SetConnectionString(connectionString);
  TSqlQuery query(db);
  query.SetText("SELECT COUNT(*), MIN(GroupName) FROM groups");
  query.Open({});
  EXPECT_EQ(query.ColumnText(0), "1");
  EXPECT_EQ(query.ColumnText(1), kMyFriends);
  query.Close();
  db.Close();
  std::filesystem::remove_all(pattern);

  for (const std::string& bad : {std::string("sqlite3://db=/nonexistent-qel/dir/a.db"),
                                 std::string("mysql://db=x"), std::string("no backend")}) {
    SCOPED_TRACE(bad);
    try {
      TStarterSql::CreateSchema(bad);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find("cannot create the starter account schema"),
                std::string::npos);
    }
  }
}

}  // namespace
