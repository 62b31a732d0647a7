// Three server processes as one cluster over a Redis and a PostgreSQL database of the test's
// own: presence, chats and the one-login rule across nodes, offline chats between nodes, a node
// that is killed and a Redis that goes away and comes back.

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MessageTypes.h"
#include "TClusterAddress.h"
#include "TListeningPorts.h"
#include "TRedisLink.h"
#include "TRedisScript.h"
#include "TReservedPort.h"
#include "TTempFolder.h"
#include "TTestClient.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The lease is 10 s: a node's users leave the list within it, plus a round of the others'
// checks (a third of it) and the time to push the list.
constexpr auto kLeaseWait = 30s;
constexpr auto kRejoinWait = 30s;

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A program running in the background, its standard output and error in log; killed and
// reaped when the object goes.
class TChild {
 public:
  TChild(const fs::path& log, std::vector<std::string> args) : Log(log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&Pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
      Pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~TChild() {
    if (Pid > 0 && !Ended) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, nullptr, 0);
    }
  }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  // Whether it has ended, waiting up to wait for that.
  bool Ended_(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!Ended && Pid > 0) {
      if (::waitpid(Pid, &Status, WNOHANG) == Pid) {
        Ended = true;
      } else if (std::chrono::steady_clock::now() > deadline) {
        break;
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return Ended || Pid <= 0;
  }
  int ExitCode() const { return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1; }
  void Signal(int signal) { ::kill(Pid, signal); }
  std::string Output() const { return FileText(Log); }

 private:
  fs::path Log;
  pid_t Pid = -1;
  bool Ended = false;
  int Status = 0;
};

// A database of the test's own in the test command's PostgreSQL cluster, dropped at the end.
class TTestDatabase {
 public:
  explicit TTestDatabase(const std::string& base) {
    Base = base.substr(base.find("://") + 3);
    Name = "qel_cluster_" + std::to_string(::getpid());
    Run("DROP DATABASE IF EXISTS " + Name);
    Ready = Run("CREATE DATABASE " + Name);
  }
  ~TTestDatabase() { Run("DROP DATABASE IF EXISTS " + Name + " WITH (FORCE)"); }
  TTestDatabase(const TTestDatabase&) = delete;
  TTestDatabase& operator=(const TTestDatabase&) = delete;

  std::string ConnectionString() const {
    return "postgresql://" +
           std::regex_replace(Base, std::regex(R"(dbname=\S+)"), "dbname=" + Name);
  }
  bool Ready = false;

 private:
  bool Run(const std::string& sql) const {
    PGconn* connection = PQconnectdb(Base.c_str());
    bool done = PQstatus(connection) == CONNECTION_OK;
    if (done) {
      PGresult* result = PQexec(connection, sql.c_str());
      done = PQresultStatus(result) == PGRES_COMMAND_OK;
      PQclear(result);
    }
    PQfinish(connection);
    return done;
  }
  std::string Base;
  std::string Name;
};

// A client logged in as Code, with what it was sent while the test waited for something else.
struct TUser {
  std::string Code;
  TTestClient Client;
  std::string List;  // the last online list it was given
  std::deque<std::unique_ptr<TMessageObject>> Chats;

  // Reads what comes until done holds; false when wait passes first.
  bool ReadUntil(const std::function<bool()>& done, std::chrono::milliseconds wait = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::unique_ptr<TMessageObject> message = Client.ReadMessage(100ms);
      if (!message)
        continue;
      if (message->MsgType == mtPresence) {
        List = message->Content;
      } else {
        Chats.push_back(std::move(message));
      }
    }
    return true;
  }
  std::unique_ptr<TMessageObject> NextChat(std::chrono::milliseconds wait = 10s) {
    if (!ReadUntil([this] { return !Chats.empty(); }, wait))
      return nullptr;
    std::unique_ptr<TMessageObject> chat = std::move(Chats.front());
    Chats.pop_front();
    return chat;
  }
  bool WaitList(const std::string& list, std::chrono::milliseconds wait = 10s) {
    return ReadUntil([&] { return List == list; }, wait);
  }
};

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.insert(text.substr(start, end - start));
  return lines;
}

class ClusterTest : public ::testing::Test {
 protected:
  static constexpr int kNodes = 3;

  void SetUp() override {
    const char* redis = std::getenv("QEL_TEST_REDIS");
    const char* pg = std::getenv("QEL_TEST_PG");
    if (!redis || !*redis || !pg || !*pg) {
      GTEST_SKIP() << "QEL_TEST_REDIS or QEL_TEST_PG is unset: the test command "
                      "(scripts/test.sh) starts Redis and PostgreSQL for this test";
    }
    const char* server = std::getenv("QEL_TEST_REDIS_SERVER");
    RedisProgram = server && *server ? server : "redis-server";
    Database.emplace(pg);
    ASSERT_TRUE(Database->Ready) << "cannot make a database in " << pg;
    ASSERT_TRUE(StartRedis());
    TChild init(Folder.Path() / "init.log",
                {QEL_SERVER_BINARY, "--init", "--data-dir", NodeDir(0).string(), "--db",
                 Database->ConnectionString()});
    ASSERT_TRUE(init.Ended_(60s));
    ASSERT_EQ(init.ExitCode(), 0) << init.Output();
    for (int i = 1; i < kNodes; ++i) {
      fs::create_directories(NodeDir(i));
      fs::copy_file(NodeDir(0) / "imserver.cfg", NodeDir(i) / "imserver.cfg");
    }
    for (int i = 0; i < kNodes; ++i)
      ASSERT_TRUE(StartNode(i)) << Nodes[i]->Output();
  }

  void TearDown() override {
    // What the nodes said is the first thing to read when a case fails.
    if (HasFailure()) {
      for (int i = 0; i < kNodes; ++i) {
        if (Nodes[i])
          std::fprintf(stderr, "--- node %d\n%s", i, Nodes[i]->Output().c_str());
      }
    }
  }

  fs::path NodeDir(int node) const { return Folder.Path() / ("node" + std::to_string(node)); }

  // Redis on the port reserved for it; the same port again after it was stopped, since the
  // nodes were told that one.
  bool StartRedis() {
    RedisPort = RedisReservation.Port();
    if (RedisPort == 0) {
      ADD_FAILURE() << "no port could be reserved for Redis";
      return false;
    }
    Redis = std::make_unique<TChild>(
        Folder.Path() / "redis.log",
        std::vector<std::string>{RedisProgram, "--bind", "127.0.0.1", "--port",
                                 std::to_string(RedisPort), "--save", "", "--appendonly", "no",
                                 "--dir", Folder.Path().string()});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && !Redis->Ended_(0ms)) {
      TTestClient probe;
      if (probe.Connect(RedisPort))
        return true;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "redis-server did not start: " << Redis->Output();
    return false;
  }

  // Node i on a free port, read from its readiness line.
  bool StartNode(int node) {
    Ports[node] = 0;
    Nodes[node] = std::make_unique<TChild>(
        NodeDir(node) / "node.log",
        std::vector<std::string>{QEL_SERVER_BINARY, "--headless", "--data-dir",
                                 NodeDir(node).string(), "--port", "0", "--cluster",
                                 "redis://127.0.0.1:" + std::to_string(RedisPort), "--node",
                                 "node" + std::to_string(node)});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const bool ended = Nodes[node]->Ended_(0ms);
      Ports[node] = TListeningPorts::Parse(Nodes[node]->Output()).Port;
      if (Ports[node] != 0)
        return true;
      if (ended)
        return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The result of a login of code on node; registers the code first when it is new.
  std::uint8_t TryLogin(TUser& user, int node, const std::string& code,
                        const std::string& loginContent = "") {
    user.Code = code;
    if (!user.Client.Connect(Ports[node]))
      return 0xEE;
    const std::string fields =
        "\x01UserCode=" + code + "\x01UserPass=pw\x01UserName=N\x01UserFace=1.bmp\x01GroupCode=01";
    if (!Registered.contains(code)) {
      const auto registered = user.Client.Request(mtRegister, code, "", fields);
      if (!registered || registered->ResultCode != 2)
        return 0xEF;
      Registered.insert(code);
    }
    const auto reply = user.Client.Request(mtLogin, code, "pw", loginContent);
    if (!reply)
      return 0xEE;
    if (reply->ResultCode == 2)
      user.List = reply->Content;
    return reply->ResultCode;
  }
  // A login that must succeed; a node that has not joined the cluster yet answers 255 first.
  // loginContent: the login request's Content (kReplayAckField, say). A code still online
  // (its last connection not yet seen gone) is tried again too.
  std::unique_ptr<TUser> Login(int node, const std::string& code,
                               std::chrono::milliseconds wait = 20s,
                               const std::string& loginContent = "") {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto user = std::make_unique<TUser>();
      const std::uint8_t result = TryLogin(*user, node, code, loginContent);
      if (result == 2)
        return user;
      if ((result != 255 && result != 254) || std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << code << " on node " << node << ": login result " << int(result);
        return nullptr;
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  // prefix + "1" and + "2" on node 0, prefix + "3" on node 1, once node 1 lists them;
  // the last is null when any of that failed.
  std::array<std::unique_ptr<TUser>, 3> TwoOnOneNodeOneOnAnother(const std::string& prefix) {
    std::array<std::unique_ptr<TUser>, 3> users;
    for (int i = 0; i < 3; ++i) {
      users[i] = Login(i < 2 ? 0 : 1, prefix + std::to_string(i + 1));
      if (!users[i])
        return {};
    }
    const auto listed = [&] {
      const std::set<std::string> lines = Lines(users[2]->List);
      return lines.contains(prefix + "1") && lines.contains(prefix + "2") &&
             lines.contains(prefix + "3");
    };
    if (!users[2]->ReadUntil(listed)) {
      ADD_FAILURE() << users[2]->List;
      users[2].reset();
    }
    return users;
  }

  // prefix + "0" on node 0, + "1" on node 1, ..., once node 0 lists them all; the last is null
  // when any of that failed.
  std::array<std::unique_ptr<TUser>, kNodes> OnePerNode(const std::string& prefix) {
    std::array<std::unique_ptr<TUser>, kNodes> users;
    std::string list;
    for (int i = 0; i < kNodes; ++i) {
      users[i] = Login(i, prefix + std::to_string(i));
      if (!users[i])
        return {};
      list += prefix + std::to_string(i) + "\r\n";
    }
    if (!users[0]->WaitList(list)) {
      ADD_FAILURE() << users[0]->List;
      users.back().reset();
    }
    return users;
  }

  static void Send(TUser& from, const TUser& to, const std::string& text) {
    ASSERT_TRUE(from.Client.SendBytes(MakeFrame(mtChat, "", to.Code, text)));
  }
  // The next chat of to is text from from (signed as one node would).
  static void ExpectChat(TUser& to, const TUser& from, const std::string& text,
                         std::chrono::milliseconds wait = 10s) {
    const std::unique_ptr<TMessageObject> chat = to.NextChat(wait);
    ASSERT_NE(chat, nullptr) << to.Code << " waited for \"" << text << "\"";
    EXPECT_EQ(chat->MsgType, mtChat);
    EXPECT_EQ(chat->FromCode, from.Code);
    EXPECT_EQ(chat->ToCode, to.Code);
    EXPECT_EQ(chat->Content, text);
  }

  TTempFolder Folder{"qel-cluster"};
  std::string RedisProgram;
  std::optional<TTestDatabase> Database;
  // Redis cannot listen on port 0 and name its port, and a restart must find its port again.
  const TReservedPort RedisReservation;
  std::uint16_t RedisPort = 0;
  std::unique_ptr<TChild> Redis;
  std::array<std::uint16_t, kNodes> Ports{};
  std::array<std::unique_ptr<TChild>, kNodes> Nodes;
  std::set<std::string> Registered;
};

TEST_F(ClusterTest, PresenceChatsAndOneLoginSpanTheNodes) {
  auto a = Login(0, "c1001");
  ASSERT_NE(a, nullptr);
  auto b = Login(1, "c1002");
  ASSERT_NE(b, nullptr);
  auto c = Login(2, "c1003");
  ASSERT_NE(c, nullptr);
  // One list, in login order, on every node.
  for (TUser* user : {a.get(), b.get(), c.get()})
    EXPECT_TRUE(user->WaitList("c1001\r\nc1002\r\nc1003\r\n")) << user->Code << ": " << user->List;

  // Chats cross nodes both ways at once, each direction in the order sent.
  constexpr int kChats = 100;
  for (int i = 0; i < kChats; ++i) {
    Send(*a, *b, "a" + std::to_string(i));
    Send(*b, *a, "b" + std::to_string(i));
  }
  Send(*c, *c, "self");
  for (int i = 0; i < kChats; ++i) {
    ExpectChat(*b, *a, "a" + std::to_string(i));
    ExpectChat(*a, *b, "b" + std::to_string(i));
  }
  ExpectChat(*c, *c, "self");

  // A code online anywhere, in any letter case, gets 254 on every node.
  for (int node = 0; node < kNodes; ++node) {
    for (const char* code : {"c1002", "C1002"}) {
      TUser second;
      Registered.insert(code);
      EXPECT_EQ(TryLogin(second, node, code), 254) << code << " on node " << node;
    }
  }

  // A logout reaches the other nodes' lists; the code can log in elsewhere right after.
  b->Client.Close();
  EXPECT_TRUE(a->WaitList("c1001\r\nc1003\r\n")) << a->List;
  EXPECT_TRUE(c->WaitList("c1001\r\nc1003\r\n")) << c->List;
  b = Login(2, "c1002");
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(a->WaitList("c1001\r\nc1003\r\nc1002\r\n")) << a->List;

  // Stored by node 0 for a user who is nowhere, replayed by node 1, in order.
  TUser d;
  ASSERT_EQ(TryLogin(d, 1, "c1004"), 2);
  ASSERT_TRUE(a->WaitList("c1001\r\nc1003\r\nc1002\r\nc1004\r\n")) << a->List;
  d.Client.Close();
  ASSERT_TRUE(a->WaitList("c1001\r\nc1003\r\nc1002\r\n")) << a->List;
  Send(*a, d, "while away 1");
  Send(*a, d, "while away 2");
  // A marker through node 0 after them: once it is back, both were handled.
  Send(*a, *a, "marker");
  ExpectChat(*a, *a, "marker");
  auto later = Login(1, "c1004");
  ASSERT_NE(later, nullptr);
  ExpectChat(*later, *a, "while away 1");
  ExpectChat(*later, *a, "while away 2");
}

TEST_F(ClusterTest, ChangedProfileIsAnnouncedOnEveryNode) {
  std::array<std::unique_ptr<TUser>, kNodes> users = OnePerNode("p100");
  ASSERT_NE(users.back(), nullptr);

  TUser& changer = *users[1];
  ASSERT_TRUE(changer.Client.SendBytes(
      MakeFrame(mtUpdateProfile, changer.Code, "", "\x01UserName=Renamed\x01UserFace=7.bmp")));
  const std::unique_ptr<TMessageObject> reply = changer.NextChat();
  ASSERT_NE(reply, nullptr);
  ASSERT_EQ(reply->MsgType, mtUpdateProfile);
  ASSERT_EQ(reply->ResultCode, 2);
  for (int i = 0; i < kNodes; ++i) {
    const std::unique_ptr<TMessageObject> notice = users[i]->NextChat();
    ASSERT_NE(notice, nullptr) << "no notice on node " << i;
    EXPECT_EQ(notice->MsgType, mtUserInfo);
    EXPECT_EQ(notice->FromCode, "*");
    EXPECT_EQ(notice->ResultCode, 0);
    EXPECT_EQ(notice->Content,
              "p1001\x01Renamed\x01"
              "7.bmp\x01"
              "01")
        << "node " << i;
  }
  // Once each: a chat right behind it is the next thing every user reads.
  for (int i = 0; i < kNodes; ++i) {
    Send(*users[i], *users[i], "after");
    ExpectChat(*users[i], *users[i], "after");
  }
}

// The operator's command given to one node reaches the users of every node.
TEST_F(ClusterTest, AdminCommandCoversEveryNode) {
  std::array<std::unique_ptr<TUser>, kNodes> users = OnePerNode("k100");
  ASSERT_NE(users.back(), nullptr);
  int runs = 0;
  const auto admin = [&](std::vector<std::string> words, std::string& output) {
    const fs::path log = Folder.Path() / ("admin" + std::to_string(++runs) + ".txt");
    words.insert(words.begin(), {QEL_SERVER_BINARY, "admin", "--data-dir", NodeDir(0).string()});
    TChild command(log, words);
    if (!command.Ended_(20s))
      return -1;
    output = command.Output();
    return command.ExitCode();
  };

  std::string output;
  ASSERT_EQ(admin({"online"}, output), 0) << output;
  EXPECT_TRUE(std::regex_search(output, std::regex("\nk1000 +127\\.0\\.0\\.1 +tcp +\\d{4}-")))
      << output;
  for (int i = 1; i < kNodes; ++i) {
    EXPECT_TRUE(std::regex_search(
        output, std::regex("\nk100" + std::to_string(i) + " +- +- +- +node" + std::to_string(i))))
        << output;
  }

  ASSERT_EQ(admin({"notice", "maintenance at noon"}, output), 0) << output;
  for (int i = 0; i < kNodes; ++i) {
    const std::unique_ptr<TMessageObject> notice = users[i]->NextChat();
    ASSERT_NE(notice, nullptr) << "no notice on node " << i;
    EXPECT_EQ(notice->MsgType, mtChat);
    EXPECT_EQ(notice->FromCode, "*");
    EXPECT_EQ(notice->ToCode, users[i]->Code);
    EXPECT_EQ(notice->Content, "maintenance at noon");
  }

  // Kicked on node 2 through node 0, in another letter case: told, then closed.
  ASSERT_EQ(admin({"kick", "K1002"}, output), 0) << output;
  const std::unique_ptr<TMessageObject> kicked = users[2]->NextChat();
  ASSERT_NE(kicked, nullptr);
  EXPECT_EQ(kicked->MsgType, mtKicked);
  EXPECT_TRUE(users[2]->Client.ExpectClosed());
  EXPECT_TRUE(users[0]->WaitList("k1000\r\nk1001\r\n")) << users[0]->List;
  EXPECT_EQ(admin({"kick", "k1002"}, output), 1) << output;
  EXPECT_NE(output.find("k1002 is not online"), std::string::npos) << output;
}

TEST_F(ClusterTest, StoppedOrKilledNodeLeavesTheListsAndLosesNoChat) {
  struct TEnd {
    const char* What;
    int Signal;
    int Node;  // the node that ends; its user logs in again on Then
    int Then;
    std::chrono::milliseconds Within;
  };
  // A node that stops gives its codes up as it leaves; one that is killed loses them with its
  // lease.
  const std::vector<TEnd> ends = {{"stopped", SIGTERM, 1, 2, 5s},
                                  {"killed", SIGKILL, 2, 0, kLeaseWait}};
  auto a = Login(0, "k2000");
  ASSERT_NE(a, nullptr);
  std::unique_ptr<TUser> b;
  for (const TEnd& end : ends) {
    SCOPED_TRACE(end.What);
    b = Login(end.Node, std::string("k2") + end.What);
    ASSERT_NE(b, nullptr);
    const std::string both = "k2000\r\n" + b->Code + "\r\n";
    ASSERT_TRUE(a->WaitList(both)) << a->List;

    Nodes[end.Node]->Signal(end.Signal);
    ASSERT_TRUE(Nodes[end.Node]->Ended_(20s));
    if (end.Signal == SIGTERM) {
      EXPECT_EQ(Nodes[end.Node]->ExitCode(), 0) << Nodes[end.Node]->Output();
    }
    // Sent once the node is gone (a killed one still holds the code): kept for its user.
    Send(*a, *b, "into the gap");
    EXPECT_TRUE(a->WaitList("k2000\r\n", end.Within)) << a->List;
    // The code is free again, and its user gets what was sent meanwhile.
    auto again = Login(end.Then, b->Code);
    ASSERT_NE(again, nullptr);
    ExpectChat(*again, *a, "into the gap");
    Send(*a, *again, "live");
    ExpectChat(*again, *a, "live");
    EXPECT_TRUE(a->WaitList(both)) << a->List;
    again->Client.Close();
    ASSERT_TRUE(a->WaitList("k2000\r\n")) << a->List;
  }
}

// Kept chats in the offline table leave it only when a client that acknowledges replays says
// it has them: a part acknowledged on one node, the rest comes at a login on another. A chat
// past the table's bound for its addressee comes back to its sender as type 11.
TEST_F(ClusterTest, KeptChatsLeaveTheTableWhenAcknowledgedAndSendersHearOfRefusals) {
  const std::string acks = std::string(1, kFieldSeparator) + kReplayAckField;
  auto a = Login(0, "q3000");
  ASSERT_NE(a, nullptr);
  {
    auto b = Login(1, "q3001");
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(a->WaitList("q3000\r\nq3001\r\n")) << a->List;
  }
  // Offline everywhere before the chats are sent, so they go to the table.
  ASSERT_TRUE(a->WaitList("q3000\r\n")) << a->List;
  const std::vector<std::string> texts{"t0", "t1", "t2", "t3", "t4"};
  TUser offline;
  offline.Code = "q3001";
  for (const std::string& text : texts)
    Send(*a, offline, text);
  ASSERT_EQ(a->Client.FrameBeforeMarker(), "");
  // The replay a client that acknowledges gets: a count, then that many chats.
  const auto replayed = [](TUser& user) {
    std::vector<std::string> got;
    const auto announcement = user.NextChat();
    if (!announcement || announcement->MsgType != mtReplayAck)
      return got;
    const int count = std::stoi(announcement->Content);
    for (int i = 0; i < count; ++i) {
      const auto chat = user.NextChat();
      if (!chat)
        break;
      got.push_back(chat->Content);
    }
    return got;
  };
  {
    auto b = Login(1, "q3001", 20s, acks);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(replayed(*b), texts);
    ASSERT_TRUE(b->Client.SendBytes(MakeFrame(mtReplayAck, "", "", "2")));
    ASSERT_EQ(b->Client.FrameBeforeMarker(), "");
  }
  {
    auto b = Login(2, "q3001", 20s, acks);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(replayed(*b), std::vector<std::string>(texts.begin() + 2, texts.end()));
  }

  // 4 MiB for one addressee: chats of 64 KiB until some are refused.
  constexpr int kChats = 70;
  TUser full;
  full.Code = "q3002";
  {
    auto c = Login(2, full.Code);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(a->WaitList("q3000\r\nq3002\r\n")) << a->List;
  }
  ASSERT_TRUE(a->WaitList("q3000\r\n")) << a->List;
  const std::string big(64 * 1024, 'x');
  for (int i = 0; i < kChats; ++i)
    Send(*a, full, std::to_string(i) + big);
  ASSERT_TRUE(a->Client.SendBytes(MakeFrame(mtUserInfo, "", "marker", "")));
  int refused = 0;
  ASSERT_TRUE(a->ReadUntil([&] {
    while (!a->Chats.empty()) {
      std::unique_ptr<TMessageObject> frame = std::move(a->Chats.front());
      a->Chats.pop_front();
      if (frame->MsgType == mtUserInfo && frame->ToCode == "marker")
        return true;
      EXPECT_EQ(frame->MsgType, mtChatNotKept);
      EXPECT_EQ(frame->ToCode, full.Code);
      ++refused;
    }
    return false;
  }));
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, kChats);
}

TEST_F(ClusterTest, RedisAwayAndBackLosesNothing) {
  struct TOutage {
    const char* What;
    std::string Prefix;
    std::function<bool()> Begin;
    std::function<bool()> End;
  };
  const std::vector<TOutage> outages = {
      // Stopped, not gone: connections are accepted and never answered.
      {"frozen", "f400",
       [&] {
         Redis->Signal(SIGSTOP);
         return true;
       },
       [&] {
         Redis->Signal(SIGCONT);
         return true;
       }},
      // Killed with nothing saved: it comes back empty, and every node claims its users again.
      {"killed", "r300",
       [&] {
         Redis->Signal(SIGKILL);
         return Redis->Ended_(10s);
       },
       [&] { return StartRedis(); }},
  };
  std::set<std::string> all;
  std::vector<std::unique_ptr<TUser>> keep;
  for (const TOutage& outage : outages) {
    SCOPED_TRACE(outage.What);
    auto users = TwoOnOneNodeOneOnAnother(outage.Prefix);
    // Named references rather than a structured binding, which a lambda below could not
    // capture under Clang 14.
    auto& a = users[0];
    auto& a2 = users[1];
    auto& b = users[2];
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(outage.Begin());
    // A node keeps its own users talking, each chat answered before the next is sent, and
    // refuses new logins while it cannot claim them.
    for (int i = 0; i < 20; ++i) {
      Send(*a, *a2, "local" + std::to_string(i));
      ExpectChat(*a2, *a, "local" + std::to_string(i), 5s);
    }
    // On the sender's node: its keeper may not have noticed yet under load, but a login that
    // waited for Redis in vain tells the node as well. (Only there: a claim sent to the frozen
    // Redis is run when it thaws and holds the code until that node gives it up again, which a
    // login of it on another node would meet.)
    for (int attempt = 0; attempt < 2; ++attempt) {
      TUser refused;
      EXPECT_EQ(TryLogin(refused, 0, outage.Prefix + "4"), 255);
    }
    // By now the sender's node knows Redis is away, so these are stored at once. A node that did
    // not would hand the first to Redis, whose answer may come once it thaws: that chat would then
    // reach b through Redis after the later ones, replayed from the table.
    constexpr int kChats = 10;
    for (int i = 0; i < kChats; ++i)
      Send(*a, *b, "gap" + std::to_string(i));

    ASSERT_TRUE(outage.End());
    auto c = Login(0, outage.Prefix + "4", kRejoinWait);
    ASSERT_NE(c, nullptr);
    // One list, one login per code.
    for (int i = 1; i <= 4; ++i)
      all.insert(outage.Prefix + std::to_string(i));
    EXPECT_TRUE(c->ReadUntil([&] { return Lines(c->List) == all; }, kRejoinWait)) << c->List;
    EXPECT_TRUE(a->ReadUntil([&] { return Lines(a->List) == all; }, kRejoinWait)) << a->List;
    // Node 2 may not have reached Redis again yet (255: it cannot tell); once it has, b's code
    // is online elsewhere.
    std::uint8_t secondLogin = 255;
    const auto secondDeadline = std::chrono::steady_clock::now() + kRejoinWait;
    while (secondLogin == 255 && std::chrono::steady_clock::now() < secondDeadline) {
      TUser second;
      secondLogin = TryLogin(second, 2, b->Code);
      if (secondLogin == 255)
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(secondLogin, 254);
    // What was sent meanwhile reaches its user, in order, whichever way it went (through
    // Redis once it answered again, or stored while it did not).
    for (int i = 0; i < kChats; ++i)
      ExpectChat(*b, *a, "gap" + std::to_string(i), kRejoinWait);
    Send(*b, *a, "after");
    ExpectChat(*a, *b, "after");
    for (auto* user : {&a, &a2, &b, &c})
      keep.push_back(std::move(*user));
  }
}

// Chats from two senders on one node, interleaved to users on two other nodes and to each
// other: every addressee gets each sender's chats once, in the order sent, however the node
// groups them on their way.
TEST_F(ClusterTest, InterleavedChatsToSeveralNodesKeepEachSendersOrder) {
  std::array<std::unique_ptr<TUser>, kNodes> users = OnePerNode("o100");
  ASSERT_NE(users.back(), nullptr);
  auto second = Login(0, "o1009");
  ASSERT_NE(second, nullptr);
  TUser* const senders[] = {users[0].get(), second.get()};
  constexpr int kRounds = 150;
  for (int i = 0; i < kRounds; ++i) {
    for (int s = 0; s < 2; ++s) {
      for (TUser* to : {users[1].get(), users[2].get(), senders[1 - s]})
        Send(*senders[s], *to, senders[s]->Code + ":" + std::to_string(i));
    }
  }
  const std::pair<TUser*, int> receivers[] = {{users[1].get(), 2 * kRounds},
                                              {users[2].get(), 2 * kRounds},
                                              {senders[0], kRounds},
                                              {senders[1], kRounds}};
  for (const auto& [to, expected] : receivers) {
    std::map<std::string, int> next;  // by sender: the number its next chat must carry
    for (int got = 0; got < expected; ++got) {
      const std::unique_ptr<TMessageObject> chat = to->NextChat();
      ASSERT_NE(chat, nullptr) << to->Code << " after " << got << " chats";
      EXPECT_EQ(chat->Content, chat->FromCode + ":" + std::to_string(next[chat->FromCode]++))
          << to->Code;
    }
    for (const auto& [from, count] : next)
      EXPECT_EQ(count, kRounds) << from << " to " << to->Code;
  }
}

// The scripts run by their digest. A Redis that has forgotten them (SCRIPT FLUSH) under
// connections that had loaded them still runs every call, once and in the order sent, and
// chats go on crossing nodes without a refusal.
TEST_F(ClusterTest, ScriptsRedisForgotAreLoadedAgain) {
  TRedisLink link(TClusterAddress::Parse("redis://127.0.0.1:" + std::to_string(RedisPort)), 2s);
  const TRedisScript push("return redis.call('RPUSH', 'qel:test:runs', ARGV[1])");
  std::vector<std::string> numbers;
  for (int i = 1; i <= 10; ++i)
    numbers.push_back(std::to_string(i));
  const auto runPushes = [&](int first, int last) {
    std::vector<TRedisLink::TArgs> runs;
    for (int i = first; i <= last; ++i)
      runs.push_back({numbers[i - 1]});
    const std::vector<TRedisLink::TReply> replies = link.Eval(push, runs);
    ASSERT_EQ(replies.size(), runs.size()) << "runs " << first << " to " << last;
    for (int i = first; i <= last; ++i) {
      ASSERT_EQ(replies[i - first]->type, REDIS_REPLY_INTEGER);
      EXPECT_EQ(replies[i - first]->integer, i);  // the list's length after the push
    }
  };
  runPushes(1, 5);
  ASSERT_NE(link.Command({"SCRIPT", "FLUSH"}), nullptr);
  runPushes(6, 10);
  const TRedisLink::TReply list = link.Command({"LRANGE", "qel:test:runs", "0", "-1"});
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->type, REDIS_REPLY_ARRAY);
  ASSERT_EQ(list->elements, numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i)
    EXPECT_EQ(std::string(list->element[i]->str, list->element[i]->len), numbers[i]);

  auto a = Login(0, "s1001");
  ASSERT_NE(a, nullptr);
  auto b = Login(1, "s1002");
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(a->WaitList("s1001\r\ns1002\r\n")) << a->List;
  // Across both ways before the flush, so every node's links have loaded the scripts.
  Send(*a, *b, "before");
  ExpectChat(*b, *a, "before");
  Send(*b, *a, "before");
  ExpectChat(*a, *b, "before");
  ASSERT_NE(link.Command({"SCRIPT", "FLUSH"}), nullptr);
  constexpr int kChats = 20;
  for (int i = 0; i < kChats; ++i)
    Send(*a, *b, "c" + std::to_string(i));
  Send(*b, *a, "after");
  for (int i = 0; i < kChats; ++i)
    ExpectChat(*b, *a, "c" + std::to_string(i));
  ExpectChat(*a, *b, "after");
  for (int node = 0; node < kNodes; ++node)
    EXPECT_EQ(Nodes[node]->Output().find("refused"), std::string::npos) << Nodes[node]->Output();
}

TEST_F(ClusterTest, SqliteAccountsRefuseClusterModeInOneLine) {
  const fs::path data = Folder.Path() / "sqlite";
  TChild init(Folder.Path() / "sqlite-init.log",
              {QEL_SERVER_BINARY, "--init", "--data-dir", data.string()});
  ASSERT_TRUE(init.Ended_(60s));
  ASSERT_EQ(init.ExitCode(), 0) << init.Output();
  TChild node(Folder.Path() / "sqlite-node.log",
              {QEL_SERVER_BINARY, "--headless", "--data-dir", data.string(), "--port", "0",
               "--cluster", "redis://127.0.0.1:" + std::to_string(RedisPort), "--node", "lonely"});
  ASSERT_TRUE(node.Ended_(20s));
  EXPECT_EQ(node.ExitCode(), 1);
  const std::string output = node.Output();
  EXPECT_NE(output.find("cluster mode needs a PostgreSQL account database"), std::string::npos)
      << output;
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
}

}  // namespace
