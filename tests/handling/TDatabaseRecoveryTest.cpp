// The account directory against a PostgreSQL server that restarts, goes down for a while or
// freezes. Each test runs its own throwaway cluster (the shared one serves other tests).

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "LoopbackEngine.h"
#include "MessageTypes.h"
#include "TAccountDirectory.h"
#include "TDbConnection.h"
#include "TLogLines.h"
#include "TMessageDispatcher.h"
#include "TPgCluster.h"
#include "TStarterSql.h"
#include "TSuperTcpServer.h"
#include "TTempFolder.h"
#include "TTestClient.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// Far above the time-outs in play (5 s connect, 5 s statement, 10 s watchdog), far below a
// hang: a guard, not a speed target.
constexpr auto kHangGuard = 40s;

class TDatabaseRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Cluster.ConnectionString().empty())
      GTEST_SKIP() << "PostgreSQL is not installed or its cluster did not start";
    TStarterSql::CreateSchema(Cluster.ConnectionString());
    TDbConnection admin;
    admin.SetConnectionString(Cluster.ConnectionString());
    admin.Session() << "INSERT INTO users (UserCode, UserPass, UserName, UserFace, GroupCode) "
                       "VALUES ('100', 'pw', 'n', 'f', '01')";
    Directory.SetConnectionString(Cluster.ConnectionString());
    Directory.SetSqlTexts(TStarterSql::For("postgresql"));
  }

  TLoginResult Login() {
    TMessageObject login;
    login.FromCode = "100";
    login.ToCode = "pw";
    return Directory.CheckLogin(login);
  }

  TPgCluster Cluster;
  TLogLines Lines;
  TAccountDirectory Directory{Lines.Log};
};

// A restart ends the idle session; the first operation after it finds that out before it sends
// anything, and runs on a new connection: no login fails because of the restart.
TEST_F(TDatabaseRecoveryTest, LoginWorksAtOnceAfterTheServerRestarts) {
  ASSERT_EQ(Login(), TLoginResult::Accepted);
  for (const char* mode : {"fast", "immediate", "fast"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(Cluster.Restart(mode));
    EXPECT_EQ(Login(), TLoginResult::Accepted);
    TMessageObject contacts;
    EXPECT_EQ(Directory.LoadContactList("100", contacts), TContactListResult::Done);
    Lines.Advance(1s);  // each restart's line on its own
  }
  EXPECT_EQ(Lines.Count("] error: database connection lost: "), 3u) << Lines.All();
}

// While the server is down every operation fails at once (nothing waits for a time-out), and
// the first one after it is back succeeds: no restart of our side is needed.
TEST_F(TDatabaseRecoveryTest, OperationsFailWhileTheServerIsDownAndWorkOnceItIsBack) {
  ASSERT_EQ(Login(), TLoginResult::Accepted);
  ASSERT_TRUE(Cluster.Halt());
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto start = TClock::now();
    EXPECT_EQ(Login(), TLoginResult::Failed);
    EXPECT_LT(TClock::now() - start, kHangGuard);
    EXPECT_FALSE(Directory.Connection().IsOpen());
  }
  EXPECT_EQ(Lines.Count("] error: database connection lost: "), 1u) << Lines.All();
  EXPECT_EQ(Lines.Count("] error: database cannot be opened: postgresql: "), 1u) << Lines.All();

  ASSERT_TRUE(Cluster.Restart());
  EXPECT_EQ(Login(), TLoginResult::Accepted);
  EXPECT_TRUE(Directory.Connection().IsOpen());
}

// A frozen server acknowledges every byte and answers nothing: no socket time-out fires, and its
// statement time-out cannot run. The watchdog cuts the command off; the operation fails in
// bounded time and the next one, once the server runs again, opens a new connection.
TEST_F(TDatabaseRecoveryTest, FrozenServerFailsTheOperationInBoundedTimeAndIsReachedAfterward) {
  ASSERT_EQ(Login(), TLoginResult::Accepted);
  ASSERT_TRUE(Cluster.Freeze());
  // Should the cut-off fail, the server runs again after the guard: the test then fails instead
  // of hanging, and leaves no frozen server behind.
  std::promise<void> answered;
  std::thread thawGuard([this, answered = answered.get_future()] {
    if (answered.wait_for(kHangGuard) == std::future_status::timeout)
      Cluster.Thaw();
  });
  const auto start = TClock::now();
  const TLoginResult result = Login();
  const auto elapsed = TClock::now() - start;
  answered.set_value();
  thawGuard.join();
  ASSERT_TRUE(Cluster.Thaw());
  EXPECT_EQ(result, TLoginResult::Failed);
  EXPECT_LT(elapsed, kHangGuard);
  EXPECT_FALSE(Directory.Connection().IsOpen());
  EXPECT_EQ(Lines.Count("] error: database connection lost: "), 1u) << Lines.All();
  EXPECT_EQ(Lines.Count(" ms: cut off)"), 1u) << Lines.All();

  EXPECT_EQ(Login(), TLoginResult::Accepted);
}

// Chat between online users never waits for the database: while a login waits on a frozen
// server, two logged-in users go on chatting; the login is answered once the wait is cut off.
TEST_F(TDatabaseRecoveryTest, ChatsFlowWhileALoginWaitsOnAFrozenServer) {
  TDbConnection admin;
  admin.SetConnectionString(Cluster.ConnectionString());
  admin.Session() << "INSERT INTO users (UserCode, UserPass, UserName, UserFace, GroupCode) "
                     "VALUES ('101', 'pw', 'a', 'f', '01'), ('102', 'pw', 'b', 'f', '01')";
  TTempFolder folder{"qel-frozen"};
  auto dispatcher = std::make_unique<TMessageDispatcher>(folder.Path() / "temp");
  const TStarterSql sql = TStarterSql::For("postgresql");
  dispatcher->Directory.SetConnectionString(Cluster.ConnectionString());
  dispatcher->Directory.SetLoginSQL(sql.LoginSQL);
  TSuperTcpServer server(LoopbackEngine(16), std::move(dispatcher));
  ASSERT_TRUE(server.Start()) << server.LastError();
  TTestClient a(server.BoundPort());
  TTestClient b(server.BoundPort());
  ASSERT_EQ(a.ResultOf(mtLogin, "101", "pw"), 2);
  ASSERT_EQ(b.ResultOf(mtLogin, "102", "pw"), 2);

  ASSERT_TRUE(Cluster.Freeze());
  std::promise<void> answered;
  std::thread thawGuard([this, answered = answered.get_future()] {
    if (answered.wait_for(kHangGuard) == std::future_status::timeout)
      Cluster.Thaw();
  });
  TTestClient c(server.BoundPort());
  ASSERT_TRUE(c.SendBytes(MakeFrame(mtLogin, "100", "pw", "")));
  std::this_thread::sleep_for(200ms);  // the login reaches the frozen server and waits there
  int chats = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(a.SendBytes(MakeFrame(mtChat, "", "102", std::to_string(i))));
    for (auto got = b.ReadMessage(); got; got = b.ReadMessage()) {
      if (got->MsgType == mtChat) {
        EXPECT_EQ(got->Content, std::to_string(i));
        ++chats;
        break;
      }
    }
  }
  EXPECT_EQ(chats, 20);
  const auto login = c.ReadMessage(kHangGuard);
  answered.set_value();
  thawGuard.join();
  ASSERT_TRUE(Cluster.Thaw());
  ASSERT_TRUE(login);
  EXPECT_EQ(login->ResultCode, 255);  // cut off: the server never answered
}

// The server's notices would reach standard error bare through libpq; they come as the failure
// log's lines instead, with a level, one line each.
TEST_F(TDatabaseRecoveryTest, TheServersNoticesAreLinesWithALevel) {
  TDbConnection connection;
  connection.SetConnectionString(Cluster.ConnectionString());
  connection.Session();
  testing::internal::CaptureStderr();
  connection.Session() << "CREATE TABLE IF NOT EXISTS users (x INTEGER)";
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(said, std::regex(R"((\[[^\]]+\] notice: |<5>)database says: )"
                                                R"(NOTICE: +relation "users" already exists, )"
                                                R"(skipping\n)")))
      << said;
}

}  // namespace
