#include "TSqlText.h"

#include <gtest/gtest.h>

#include "TDbConnection.h"

namespace {

struct TScanCase {
  const char* Text;
  std::vector<std::string> Parameters;
  const char* Rewritten;  // each parameter as #index
};

TEST(TSqlTextTest, ScansParametersOutsideQuotesCommentsAndCasts) {
  // The cases mark where a colon is not a parameter: single-quoted, E'' (backslash escapes),
  // double-quoted, backtick and dollar-quoted text, line and nested block comments, :: casts, :=
  // and a colon followed by a space; an unterminated quote hides the rest of the text.
  const std::vector<TScanCase> cases = {
      {"SELECT * FROM users WHERE UserCode = :UserCode",
       {"UserCode"},
       "SELECT * FROM users WHERE UserCode = #0"},
      {"INSERT INTO t VALUES (:UserCode,:UserName, :UserPass)",
       {"UserCode", "UserName", "UserPass"},
       "INSERT INTO t VALUES (#0,#1, #2)"},
      // One name in any letter case is one parameter, spelled as first written.
      {"WHERE a = :usercode OR b = :UserCode", {"usercode"}, "WHERE a = #0 OR b = #0"},
      {"WHERE a = :UserCode::text AND b::int = 1",
       {"UserCode"},
       "WHERE a = #0::text AND b::int = 1"},
      {"WHERE a = ':notaparam' AND b = 'it''s :x' AND c = :p",
       {"p"},
       "WHERE a = ':notaparam' AND b = 'it''s :x' AND c = #0"},
      {"WHERE a = E'\\' :x' AND c = :p", {"p"}, "WHERE a = E'\\' :x' AND c = #0"},
      // Without the E a backslash is an ordinary character.
      {"WHERE a = '\\' AND c = :p", {"p"}, "WHERE a = '\\' AND c = #0"},
      {"SELECT \"a:b\", `c:d` FROM t WHERE x = :p",
       {"p"},
       "SELECT \"a:b\", `c:d` FROM t WHERE x = #0"},
      {"SELECT 1 -- :comment\nWHERE x = :p /* :x /* :y */ :z */",
       {"p"},
       "SELECT 1 -- :comment\nWHERE x = #0 /* :x /* :y */ :z */"},
      {"SELECT $$ :x $$, $tag$ :y $tag$, a$b FROM t WHERE c = :p",
       {"p"},
       "SELECT $$ :x $$, $tag$ :y $tag$, a$b FROM t WHERE c = #0"},
      {"WHERE a = :p1_x2 AND b = :9", {"p1_x2", "9"}, "WHERE a = #0 AND b = #1"},
      {"x := 1, y = : z, 'unterminated :x", {}, "x := 1, y = : z, 'unterminated :x"},
      {"WHERE t = '10:30' AND a=:A", {"A"}, "WHERE t = '10:30' AND a=#0"},
      // A placeholder never merges with its neighbours into another token.
      {"SELECT x:A, $:A, :A$, :A\xD5\xC5, $$ :B $$",
       {"A"},
       "SELECT x #0, $ #0, #0 $, #0 \xD5\xC5, $$ :B $$"},
      // Right after a parameter the server sees a placeholder, not a name: "$t$" opens a
      // quote, and the name's last letter E prefixes no string.
      {"WHERE a = :A$t$ :B $t$ AND b = :e'\\' :C'",
       {"A", "e", "C"},
       "WHERE a = #0 $t$ :B $t$ AND b = #1'\\' #2'"},
      {"", {}, ""},
  };
  for (const TScanCase& c : cases) {
    SCOPED_TRACE(c.Text);
    const TSqlText text(c.Text);
    EXPECT_EQ(text.Text(), c.Text);
    EXPECT_EQ(text.Parameters(), c.Parameters);
    // The callback gets the parameter's index, so a name used twice gets the same text twice, and
    // a space is put between the replacement and a neighbouring character that could join it into
    // one token.
    EXPECT_EQ(
        text.Rewrite([](std::size_t i) { return std::string(1, '#').append(std::to_string(i)); }),
        c.Rewritten);
  }
}

TEST(TSqlTextTest, FindsParametersIgnoringCase) {
  const TSqlText text("SELECT :UserCode, :groupcode");
  // Index 0 is a real answer here, distinct from no match.
  EXPECT_EQ(text.FindParameter("usercode"), 0u);
  EXPECT_EQ(text.FindParameter("USERCODE"), 0u);
  EXPECT_EQ(text.FindParameter("GroupCode"), 1u);
  // Only the whole name matches; a prefix of it finds nothing.
  EXPECT_FALSE(text.FindParameter("UserCod"));
}

TEST(TSqlTextTest, SplitsScriptsAtStatementEnds) {
  const std::string script =
      "-- header; with a semicolon\nCREATE TABLE a (x TEXT DEFAULT ';');\n"
      "/* ; */ INSERT INTO a VALUES ('a;b') ;\n\n  ;\n-- trailing comment only\n";
  const std::vector<std::string> statements = TSqlText::SplitStatements(script);
  // Semicolons inside comments and quotes do not split; the lone semicolon and the comment-only
  // tail make no statement, so pieces holding only whitespace and comments are dropped.
  ASSERT_EQ(statements.size(), 2u);
  EXPECT_EQ(statements[0], "-- header; with a semicolon\nCREATE TABLE a (x TEXT DEFAULT ';')");
  // Each statement runs from just after the previous semicolon up to its own, which is left out;
  // whitespace and comments around it are kept as written.
  EXPECT_EQ(statements[1], "\n/* ; */ INSERT INTO a VALUES ('a;b') ");
  // Text without a closing semicolon is still one statement.
  EXPECT_EQ(TSqlText::SplitStatements("SELECT 1"), std::vector<std::string>{"SELECT 1"});
}

// For sqlite3 a bare path becomes db=path and timeout=5 is added; for postgresql connect_timeout,
// client_encoding, options with statement_timeout and the network settings are each added unless
// the string already names that key; other backends pass through. A key counts in any letter case
// and with spaces around =, never inside a quoted value.
TEST(TDbConnectionTest, AddsTimeoutsAndEncodingUnlessSet) {
  struct TCase {
    const char* Backend;
    const char* Given;
    std::string Effective;
  };
  // Starts with a space because it follows the other added keys on the same line.
  const std::string kNetwork =
      " keepalives=1 keepalives_idle=10 keepalives_interval=5 keepalives_count=3 "
      "tcp_user_timeout=10000";
  const std::vector<TCase> cases = {
      {"sqlite3", "db=/tmp/a.db", "db=/tmp/a.db timeout=5"},
      {"sqlite3", "db=/tmp/a.db timeout=1", "db=/tmp/a.db timeout=1"},
      {"sqlite3", "/tmp/a.db", "db=/tmp/a.db timeout=5"},
      {"sqlite3", "db=\"/tmp/with timeout=9/a.db\"", "db=\"/tmp/with timeout=9/a.db\" timeout=5"},
      {"postgresql", "host=127.0.0.1 dbname=q",
       "host=127.0.0.1 dbname=q connect_timeout=5 client_encoding=GBK options='-c "
       "statement_timeout=5000'" +
           kNetwork},
      {"postgresql", "host=h connect_timeout = 2 client_encoding=UTF8 options='-c search_path=s'",
       "host=h connect_timeout = 2 client_encoding=UTF8 options='-c search_path=s'" + kNetwork},
      {"postgresql", "host=h password='a connect_timeout=1 b'",
       "host=h password='a connect_timeout=1 b' connect_timeout=5 client_encoding=GBK "
       "options='-c statement_timeout=5000'" +
           kNetwork},
      // Each network default the string sets is left to it; the others are still added.
      {"postgresql",
       "host=h connect_timeout=1 client_encoding=GBK options='-c statement_timeout=1' "
       "KEEPALIVES_IDLE=60 tcp_user_timeout=0",
       "host=h connect_timeout=1 client_encoding=GBK options='-c statement_timeout=1' "
       "KEEPALIVES_IDLE=60 tcp_user_timeout=0 keepalives=1 keepalives_interval=5 "
       "keepalives_count=3"},
      {"odbc", "DSN=x", "DSN=x"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Given);
    EXPECT_EQ(TDbConnection::EffectiveParameters(c.Backend, c.Given), c.Effective);
  }
}

TEST(TDbConnectionTest, SplitsBackendFromParameters) {
  // Split cuts at "://" into the backend name and its parameters.
  EXPECT_EQ(TDbConnection::Split("sqlite3://db=a.db"),
            (std::pair<std::string, std::string>("sqlite3", "db=a.db")));
  EXPECT_THROW(TDbConnection::Split("db=a.db"), std::runtime_error);
  // An empty backend name is refused as well as a missing separator.
  EXPECT_THROW(TDbConnection::Split("://db=a.db"), std::runtime_error);
  // The refusal reaches the log, so it never repeats a string that may hold a password.
  try {
    TDbConnection::Split("host=db1 password=s3cret");
    ADD_FAILURE() << "no backend:// accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()).find("s3cret"), std::string::npos) << error.what();
  }
  TDbConnection connection;
  // Setting a malformed string is accepted; the refusal comes only when Session() opens, and the
  // connection stays closed afterwards.
  connection.SetConnectionString("nonsense");
  EXPECT_THROW(connection.Session(), std::runtime_error);
  EXPECT_FALSE(connection.IsOpen());
}

}  // namespace
