// The console's shared start/stop/save path, its connection log, the first run and the
// connection-string fields, without a window.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "FileBytes.h"
#include "LoopbackSocket.h"
#include "MessageTypes.h"
#include "TCFGObject.h"
#include "TConnStringFields.h"
#include "TFileSizeLimit.h"
#include "TFirstRun.h"
#include "TLogsThread.h"
#include "TServerControl.h"
#include "TTempFolder.h"
#include "TTestClient.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TFields = TConnStringFields;

class TServerControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TFirstRun::Create(Data, TFirstRun::kDefaultPort);
    Cfg = std::make_unique<TCFGObject>(Data);
  }

  TTempFolder Temp{"qel-control"};
  const fs::path Data = Temp.Path() / "data dir";  // a space, as operators' folders have
  std::unique_ptr<TCFGObject> Cfg;
};

TEST_F(TServerControlTest, FirstRunMakesAConfigurationTheServerUses) {
  EXPECT_EQ(Cfg->Port, 9000);
  EXPECT_EQ(Cfg->ConnString, "sqlite3://db=\"" + (Data / "accounts.db").string() + "\"");
  EXPECT_TRUE(fs::exists(Data / "accounts.db"));
  EXPECT_THROW(TFirstRun::Create(Data, 9000), TCFGError);

  TServerControl control(Data);
  ASSERT_TRUE(control.Start(0, *Cfg));
  TTestClient client(control.BoundPort());
  const std::string fields =
      "\x01UserCode=10001\x01UserPass=pw\x01UserName=A\x01UserFace=1.bmp\x01GroupCode=01";
  const auto registered = client.Request(mtRegister, "10001", "", fields);
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(registered->ResultCode, 2);
  const auto login = client.Request(mtLogin, "10001", "pw");
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(login->ResultCode, 2);
}

TEST_F(TServerControlTest, LogKeepsConnectsAndDisconnectsInOrder) {
  TServerControl control(Data);
  ASSERT_TRUE(control.Start(0, *Cfg));
  EXPECT_TRUE(control.Running());
  TTestClient a(control.BoundPort());
  TTestClient b(control.BoundPort());
  // A reply proves the loop thread accepted the connection and raised its event.
  ASSERT_NE(a.Request(mtLogin, "nobody", "x"), nullptr);
  ASSERT_NE(b.Request(mtLogin, "nobody", "x"), nullptr);
  EXPECT_EQ(control.ConnectedCount(), 2);
  const std::uint16_t portA = a.LocalPort();
  a.Close();
  // The disconnect is logged before the count drops.
  ASSERT_TRUE(Eventually([&] { return control.ConnectedCount() == 1; }));

  const std::vector<std::string> lines = control.Log.TakePendingLogs();
  ASSERT_EQ(lines.size(), 3u);
  const std::string stamp = R"(\[\d\d-\d\d \d\d:\d\d:\d\d\])";
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(stamp + "127\\.0\\.0\\.1:" + std::to_string(portA) + " 连接成功")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + "127\\.0\\.0\\.1:" +
                                                    std::to_string(b.LocalPort()) + " 连接成功")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(
      lines[2], std::regex(stamp + "127\\.0\\.0\\.1:" + std::to_string(portA) + " 离开")))
      << lines[2];
  EXPECT_TRUE(control.Log.TakePendingLogs().empty());

  const std::uint16_t port = control.BoundPort();
  control.Stop();
  EXPECT_FALSE(control.Running());
  EXPECT_EQ(control.ConnectedCount(), 0);
  TTestClient refused;
  EXPECT_FALSE(refused.Connect(port));
}

// A failed start runs nothing and announces nothing; the next start, on any free port,
// announces the port it got, and only then.
TEST_F(TServerControlTest, StartOnAPortInUseRunsNothing) {
  const int holder = ListenLoopback(0, 1);
  ASSERT_GE(holder, 0);
  const int port = LocalPort(holder);

  TServerControl control(Data);
  std::vector<std::vector<std::string>> announced;
  control.OnListening = [&](const std::vector<std::string>& lines) { announced.push_back(lines); };
  EXPECT_FALSE(control.Start(port, *Cfg));
  EXPECT_FALSE(control.Running());
  EXPECT_EQ(control.BoundPort(), 0);
  EXPECT_EQ(control.FailedPort(), port);
  EXPECT_TRUE(control.ListeningLines().empty());
  EXPECT_TRUE(announced.empty());
  EXPECT_EQ(TServerControl::BindFailedLine(std::to_string(port)),
            "绑定端口" + std::to_string(port) + "失败");
  ::close(holder);

  ASSERT_TRUE(control.Start(0, *Cfg));
  ASSERT_NE(control.BoundPort(), 0);
  const std::vector<std::string> expected{"listening on 0.0.0.0:" +
                                          std::to_string(control.BoundPort())};
  EXPECT_EQ(announced, std::vector<std::vector<std::string>>{expected});
  EXPECT_EQ(control.ListeningLines(), expected);
  TTestClient client(control.BoundPort());
  EXPECT_NE(client.Request(mtLogin, "nobody", "x"), nullptr);
  control.Stop();
  EXPECT_TRUE(control.ListeningLines().empty());
}

TEST_F(TServerControlTest, SaveWritesThePortAndAFailedSaveKeepsIt) {
  TServerControl::Save(*Cfg, 9123);
  Cfg.reset();
  Cfg = std::make_unique<TCFGObject>(Data);
  EXPECT_EQ(Cfg->Port, 9123);

  const TFileBytes before = ReadFileBytes(Data / "imserver.cfg");
  // A megabyte of scrambled letters, which deflate cannot shrink below the limit.
  Cfg->ConnString.resize(1 << 20);
  for (std::size_t i = 0; i < Cfg->ConnString.size(); ++i)
    Cfg->ConnString[i] = static_cast<char>('A' + (i * 2654435761u >> 13) % 26);
  {
    const TFileSizeLimit limit(before.size() + 1000);
    EXPECT_THROW(TServerControl::Save(*Cfg, 9500), TCFGError);
  }
  EXPECT_EQ(Cfg->Port, 9123);
  EXPECT_EQ(ReadFileBytes(Data / "imserver.cfg"), before);
}

TEST(TFirstRunTest, SetAsideKeepsEveryDamagedFile) {
  TTempFolder temp("qel-aside");
  const fs::path file = temp.Path() / "imserver.cfg";
  WriteFileBytes(file, {'b', 'a', 'd', '1'});
  EXPECT_EQ(TFirstRun::SetAside(temp.Path()), temp.Path() / "imserver.cfg.bad");
  WriteFileBytes(file, {'b', 'a', 'd', '2'});
  EXPECT_EQ(TFirstRun::SetAside(temp.Path()), temp.Path() / "imserver.cfg.bad1");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(ReadFileBytes(temp.Path() / "imserver.cfg.bad"), TFileBytes({'b', 'a', 'd', '1'}));
  EXPECT_EQ(ReadFileBytes(temp.Path() / "imserver.cfg.bad1"), TFileBytes({'b', 'a', 'd', '2'}));
}

TEST(TLogsThreadTest, TakesWhatWasQueuedJustBeforeTheEnd) {
  std::mutex lock;
  std::deque<int> queued;
  std::vector<int> taken;
  const auto take = [&] {
    std::lock_guard<std::mutex> guard(lock);
    taken.insert(taken.end(), queued.begin(), queued.end());
    queued.clear();
  };
  {
    const TLogsThread thread(take);
    {
      std::lock_guard<std::mutex> guard(lock);
      queued.push_back(1);
    }
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> guard(lock);
      return taken.size() == 1;
    }));
    std::lock_guard<std::mutex> guard(lock);
    queued.push_back(2);
  }
  EXPECT_EQ(taken, std::vector<int>({1, 2}));
}

TFields SQLite(std::string file, std::string extra = "") {
  TFields f;
  f.File = std::move(file);
  f.Extra = std::move(extra);
  return f;
}

TFields PostgreSQL(std::string host, std::int32_t port, std::string db, std::string user,
                   std::string password, std::int32_t timeout, std::string extra = "") {
  TFields f;
  f.Backend = TFields::TBackend::PostgreSQL;
  f.Host = std::move(host);
  f.Port = port;
  f.DbName = std::move(db);
  f.User = std::move(user);
  f.Password = std::move(password);
  f.ConnectTimeout = timeout;
  f.Extra = std::move(extra);
  return f;
}

// Strings in the form the dialog writes them: they read into fields and write back the same.
TEST(TConnStringFieldsTest, ReadsAndWritesTheSameString) {
  const struct {
    std::string Text;
    TFields Fields;
  } cases[] = {
      {"sqlite3://db=/var/lib/qeltiko/accounts.db", SQLite("/var/lib/qeltiko/accounts.db")},
      {"sqlite3://db=\"/home/an operator/a.db\" timeout=10",
       SQLite("/home/an operator/a.db", "timeout=10")},
      {"postgresql://host=127.0.0.1 port=5432 dbname=qeltiko user=qeltiko password=secret "
       "connect_timeout=3",
       PostgreSQL("127.0.0.1", 5432, "qeltiko", "qeltiko", "secret", 3)},
      {"postgresql://host=db.local dbname=q user=u password='it\\'s a \\\\ secret'",
       PostgreSQL("db.local", 0, "q", "u", "it's a \\ secret", 0)},
      {"postgresql://host=h dbname=q sslmode=require application_name='qel server'",
       PostgreSQL("h", 0, "q", "", "", 0, "sslmode=require application_name='qel server'")},
      {"postgresql://", PostgreSQL("", 0, "", "", "", 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    const auto fields = TFields::Parse(c.Text);
    ASSERT_TRUE(fields);
    EXPECT_EQ(*fields, c.Fields);
    EXPECT_EQ(fields->Format(), c.Text);
  }
}

TEST(TConnStringFieldsTest, OtherSpellingsReadIntoTheSameFields) {
  const struct {
    std::string Text;
    std::string Written;
  } cases[] = {
      {"sqlite3:///srv/a.db", "sqlite3://db=/srv/a.db"},
      {"sqlite3://dbname=/srv/a.db", "sqlite3://db=/srv/a.db"},
      {"postgresql://  user = u   host=h ", "postgresql://host=h user=u"},
      {"postgresql://host='h' password=''", "postgresql://host=h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    const auto fields = TFields::Parse(c.Text);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->Format(), c.Written);
  }
}

TEST(TConnStringFieldsTest, UnreadableStringsGiveNothing) {
  for (const char* text :
       {"", "nonsense", "mysql://db=x", "Provider=SQLOLEDB.1;Data Source=x",
        "postgresql://host='open", "postgresql://port=54x", "postgresql://connect_timeout=-1",
        "postgresql://lonely", "sqlite3://a.db timeout=5"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(TFields::Parse(text));
  }
}

// The start line and --init name the database by its kind and place only: the password, and
// any item the fields do not know (sslpassword, passfile), never appear, however the string
// is written, even when it does not read cleanly.
TEST(TConnStringFieldsTest, DescribeNamesTheDatabaseButNeverItsPassword) {
  const struct {
    std::string Text;
    std::string Described;
  } cases[] = {
      {"sqlite3://db=\"/srv/an operator/accounts.db\" timeout=10",
       "sqlite3 (/srv/an operator/accounts.db)"},
      {"postgresql://host=db1 port=5433 dbname=qeltiko user=qel password=S3cret-pw "
       "connect_timeout=3",
       "postgresql (host db1, port 5433, database qeltiko, user qel)"},
      {"postgresql://password='S3cret-pw and more' host=db1", "postgresql (host db1)"},
      {"postgresql://host=db1 sslpassword=S3cret-pw passfile=/home/S3cret-pw",
       "postgresql (host db1)"},
      {"postgresql://password=S3cret-pw", "postgresql"},
      {"postgresql://host=db1 password='S3cret-pw", "postgresql"},            // quote left open
      {"postgresql://postgresql://qel:S3cret-pw@db1/qeltiko", "postgresql"},  // a URI inside
      {"password=S3cret-pw host=db1", "unknown"},
      {"host=db1 password=S3cret-pw://x", "unknown"},
      {"", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    const std::string described = TFields::Describe(c.Text);
    EXPECT_EQ(described, c.Described);
    EXPECT_EQ(described.find("S3cret"), std::string::npos);
  }
}

TEST_F(TServerControlTest, StartedLineNamesVersionFolderDatabaseAndListeners) {
  // Start does not reach the database, so a server that is not there does for this line.
  Cfg->ConnString = "postgresql://host=127.0.0.1 port=1 dbname=q user=u password=S3cret-pw";
  TServerControl control(Data);
  EXPECT_EQ(control.StartedLine("9.8.7"), "");
  ASSERT_TRUE(control.Start(0, *Cfg));
  EXPECT_EQ(control.StartedLine("9.8.7", "metrics on 127.0.0.1:9464"),
            "qelTikoServer Ver9.8.7 serving: data folder " + Data.string() +
                ", database postgresql (host 127.0.0.1, port 1, database q, user u), listening on "
                "0.0.0.0:" +
                std::to_string(control.BoundPort()) + ", metrics on 127.0.0.1:9464");
  control.Stop();
  EXPECT_EQ(control.StartedLine("9.8.7"), "");
}

}  // namespace
