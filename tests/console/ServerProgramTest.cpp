// qelTikoServer as a process: --init, --headless over TCP, the connection log, signals and the
// single-instance rule.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "MessageTypes.h"
#include "TDbConnection.h"
#include "TListeningPorts.h"
#include "TPasswordHash.h"
#include "TPgCluster.h"
#include "TSilentListener.h"
#include "TSqlQuery.h"
#include "TTempFolder.h"
#include "TTestClient.h"
#include "TWebSocketTestClient.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Environment changes for a run: a value sets the variable, nothing removes it.
using TEnvironment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// One run of the server program with its output captured in files. inChild runs in the child
// just before the program starts, its output already redirected.
class TServerProcess {
 public:
  TServerProcess(const fs::path& folder, std::vector<std::string> args,
                 const TEnvironment& environment = {}, const std::string& input = {},
                 const std::function<void()>& inChild = {}) {
    static int runs = 0;
    const std::string tag = std::to_string(++runs);
    Out = folder / ("out" + tag + ".txt");
    Err = folder / ("err" + tag + ".txt");
    const fs::path in = folder / ("in" + tag + ".txt");
    std::ofstream(in, std::ios::binary) << input;
    args.insert(args.begin(), QEL_SERVER_BINARY);
    Pid = ::fork();
    if (Pid == 0) {
      ::dup2(::open(in.c_str(), O_RDONLY), 0);
      const int out = ::open(Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      for (const auto& [name, value] : environment) {
        if (value)
          ::setenv(name.c_str(), value->c_str(), 1);
        else
          ::unsetenv(name.c_str());
      }
      if (inChild)
        inChild();
      std::vector<char*> argv;
      for (auto& arg : args)
        argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~TServerProcess() {
    if (!Status) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, nullptr, 0);
    }
  }

  // The exit status, or nothing when the process is still running at the deadline.
  std::optional<int> Wait(std::chrono::milliseconds wait = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!Status) {
      int status = 0;
      if (::waitpid(Pid, &status, WNOHANG) == Pid) {
        Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else if (std::chrono::steady_clock::now() > deadline) {
        break;
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return Status;
  }
  // Waits for the readiness line(s) on standard output (the TLS one too when tls), until the
  // process ends or the deadline passes; the ports stay 0 when they did not come.
  TListeningPorts WaitListening(bool tls = false, std::chrono::milliseconds wait = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const bool ended = Wait(0ms).has_value();
      const TListeningPorts ports = TListeningPorts::Parse(Stdout());
      if ((ports.Port != 0 && (!tls || ports.TlsPort != 0)) || ended ||
          std::chrono::steady_clock::now() > deadline) {
        return ports;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  void Signal(int signal) { ::kill(Pid, signal); }
  std::string Stdout() const { return ReadAll(Out); }
  std::string Stderr() const { return ReadAll(Err); }

 private:
  pid_t Pid = -1;
  std::optional<int> Status;
  fs::path Out, Err;
};

class ServerProgramTest : public ::testing::Test {
 protected:
  std::vector<std::string> Args(std::initializer_list<std::string> extra) const {
    std::vector<std::string> args{"--data-dir", Data.string()};
    args.insert(args.end(), extra);
    return args;
  }

  // --init, the configuration naming port (0: any free port at every start).
  void Init(std::uint16_t port = 0) {
    TServerProcess init(Folder.Path(), Args({"--init", "--port", std::to_string(port)}));
    ASSERT_EQ(init.Wait(), 0) << init.Stderr();
  }

  // Starts the server (with --port port when given) and waits for its readiness line; Port is
  // then the port it names. Headless unless told otherwise by mode (no option, and the
  // display environment given).
  std::unique_ptr<TServerProcess> StartServer(std::optional<std::uint16_t> port = std::nullopt,
                                              std::optional<TEnvironment> windowMode = {}) {
    std::vector<std::string> args = Args({});
    if (!windowMode)
      args.push_back("--headless");
    if (port) {
      args.push_back("--port");
      args.push_back(std::to_string(*port));
    }
    auto server =
        std::make_unique<TServerProcess>(Folder.Path(), args, windowMode.value_or(TEnvironment{}));
    Port = server->WaitListening().Port;
    if (Port == 0)
      ADD_FAILURE() << "server did not come up: " << server->Stdout() << server->Stderr();
    return server;
  }

  std::string StoredPassword(const std::string& code) const {
    TDbConnection db;
    db.SetConnectionString("sqlite3://db=" + (Data / "accounts.db").string());
    TSqlQuery query(db);
    query.SetText("SELECT UserPass FROM users WHERE UserCode = '" + code + "'");
    query.Open({});
    return query.Eof() ? "<no row>" : query.ColumnText(0);
  }

  TTempFolder Folder{"qel-program"};
  fs::path Data = Folder.Path() / "data";
  std::uint16_t Port = 0;  // where the last StartServer listens
};

TEST_F(ServerProgramTest, InitThenServeRegisterLoginAndChat) {
  Init();
  EXPECT_TRUE(fs::exists(Data / "imserver.cfg"));
  EXPECT_TRUE(fs::exists(Data / "accounts.db"));
  auto server = StartServer();
  {
    TTestClient a(Port);
    const std::string fields =
        "\x01UserCode=10001\x01UserPass=pw\x01UserName=A\x01UserFace=1.bmp\x01GroupCode=01";
    EXPECT_EQ(a.ResultOf(mtRegister, "10001", "", fields), 2);
    const auto login = a.Request(mtLogin, "10001", "pw");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->ResultCode, 2);
    EXPECT_EQ(login->Content, "10001\r\n");
    // A first run stores passwords as hashes.
    EXPECT_TRUE(StoredPassword("10001").starts_with("$argon2id$"));
    ASSERT_TRUE(a.SendBytes(MakeFrame(mtChat, "", "10001", "echo")));
    EXPECT_EQ(a.ReadMessage()->Content, "echo");
    // Turning hashing off needs the server stopped: the configuration is locked while it runs.
    TServerProcess busy(Folder.Path(), Args({"--password-hash", "none"}));
    EXPECT_EQ(busy.Wait(), 1);
    EXPECT_NE(busy.Stderr().find("locked"), std::string::npos) << busy.Stderr();
    // Kept for an offline user across the stop below (kept only for a code with an account).
    EXPECT_EQ(a.ResultOf(mtRegister, "10002", "",
                         "\x01UserCode=10002\x01UserPass=pw\x01UserName=B\x01UserFace=1.bmp"),
              2);
    ASSERT_TRUE(a.SendBytes(MakeFrame(mtChat, "", "10002", "later")));
    EXPECT_EQ(a.FrameBeforeMarker(), "");
  }
  // Connection log: one line per connect and per disconnect, in the console's format. The
  // disconnect is waited for: a stop right after it may come before the loop saw it.
  const std::regex connected(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\]127\.0\.0\.1:\d+ 连接成功)");
  const std::regex left(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\]127\.0\.0\.1:\d+ 离开)");
  EXPECT_TRUE(Eventually([&] { return std::regex_search(server->Stdout(), left); }))
      << server->Stdout();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
  const std::string log = server->Stdout();
  EXPECT_TRUE(std::regex_search(log, connected)) << log;

  // Stopped, the operator turns hashing off: new registrations store what the client sent.
  TServerProcess plain(Folder.Path(), Args({"--password-hash", "none"}));
  EXPECT_EQ(plain.Wait(), 0) << plain.Stderr();

  server = StartServer();
  TTestClient b(Port);
  const std::string fields =
      "\x01UserCode=10003\x01UserPass=pw\x01UserName=C\x01UserFace=1.bmp\x01GroupCode=01";
  EXPECT_EQ(b.ResultOf(mtRegister, "10003", "", fields), 2);
  EXPECT_EQ(StoredPassword("10003"), "pw");
  EXPECT_EQ(b.ResultOf(mtLogin, "10002", "pw"), 2);
  const auto kept = b.ReadMessage();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->FromCode, "10001");
  EXPECT_EQ(kept->Content, "later");
  server->Signal(SIGINT);
  EXPECT_EQ(server->Wait(), 0);
}

// The server killed (SIGKILL) at random moments while a user's offline messages are being
// replayed: every stored message reaches the user at some login, none is lost. Some may come
// twice, which a crash is allowed to cost.
TEST_F(ServerProgramTest, KilledDuringReplaysLosesNoStoredMessage) {
  Init();
  auto server = StartServer();
  constexpr int kMessages = 480;  // about 4 MB: more than the kernel buffers for one socket
  // Four senders, since one may fill only a quarter of the addressee's file.
  const std::vector<std::string> senders = {"10001", "10003", "10004", "10005"};
  {
    TTestClient registrar(Port);
    for (const char* code : {"10001", "10002", "10003", "10004", "10005"}) {
      const std::string fields = std::string("\x01UserCode=") + code +
                                 "\x01UserPass=pw\x01UserName=N\x01UserFace=1.bmp\x01GroupCode=01";
      ASSERT_EQ(registrar.ResultOf(mtRegister, code, "", fields), 2);
    }
    // Large enough that a replay does not fit the socket's buffers at once.
    const std::string padding(8 * 1024, 'p');
    const int each = kMessages / static_cast<int>(senders.size());
    for (std::size_t s = 0; s < senders.size(); ++s) {
      TTestClient a(Port);
      ASSERT_EQ(a.ResultOf(mtLogin, senders[s], "pw"), 2);
      for (int i = 0; i < each; ++i) {
        const int number = static_cast<int>(s) * each + i;
        ASSERT_TRUE(
            a.SendBytes(MakeFrame(mtChat, "", "10002", std::to_string(number) + " " + padding)));
      }
      // Answered after every chat before it was handled, so all are stored by then.
      const auto marker = a.Request(mtUserInfo, "", "", "10001");
      ASSERT_TRUE(marker);
    }
  }

  std::map<int, int> received;  // message number: times it arrived
  const auto take = [&received](const TMessageObject& message) {
    if (message.MsgType == mtChat && message.FromCode != "")
      ++received[std::stoi(message.Content)];
  };
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 8; ++round) {
    // A small window, so the replay is still leaving when the server dies.
    TTestClient b;
    ASSERT_TRUE(b.Connect(Port, 16 * 1024));
    ASSERT_TRUE(b.SendBytes(MakeFrame(mtLogin, "10002", "pw", "")));
    // Read for a random while, or not at all, then the server dies: what the kernel still
    // holds for the client arrives after that, up to the end of the connection.
    const bool reads = random() % 2 == 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(random() % 60);
    while (std::chrono::steady_clock::now() < until) {
      if (!reads) {
        std::this_thread::sleep_for(1ms);
      } else if (const auto message = b.ReadMessage(1ms)) {
        take(*message);
      }
    }
    server->Signal(SIGKILL);
    ASSERT_TRUE(server->Wait());
    while (const auto message = b.ReadMessage(2s))
      take(*message);
    server = StartServer();
  }

  TTestClient last(Port);
  ASSERT_TRUE(last.SendBytes(MakeFrame(mtLogin, "10002", "pw", "")));
  ASSERT_TRUE(last.SendBytes(MakeFrame(mtUserInfo, "", "", "10002")));
  for (;;) {
    const auto message = last.ReadMessage();
    ASSERT_TRUE(message) << "no reply to the marker";
    if (message->MsgType == mtUserInfo)
      break;
    take(*message);
  }
  int twice = 0;
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_GE(received[i], 1) << "message " << i << " was lost";
    twice += received[i] > 1 ? 1 : 0;
  }
  RecordProperty("delivered_more_than_once", twice);
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

TEST_F(ServerProgramTest, SecondInstanceIsRefusedWithoutTouchingTheConfiguration) {
  Init();
  auto first = StartServer();
  const std::string cfgBefore = ReadAll(Data / "imserver.cfg");
  TServerProcess second(Folder.Path(), Args({"--headless", "--port", "0"}));
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Stderr().find("qelTikoServer已经在运行!"), std::string::npos);
  EXPECT_EQ(ReadAll(Data / "imserver.cfg"), cfgBefore);
  EXPECT_FALSE(first->Wait(0ms));  // the first keeps running
  TTestClient still(Port);
  EXPECT_TRUE(still.IsConnected());
}

// The per-address limits are set while the server is stopped, saved in imserver.cfg, and hold
// in the server started afterwards; an option not given keeps what the file says, and a bad
// value is a usage error that saves nothing.
TEST_F(ServerProgramTest, PerAddressLimitsAreSavedAndHeld) {
  Init();
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--max-logged-in-per-address", "x"},
                                             {"--registrations-per-minute", "-1"},
                                             {"--max-not-logged-in-per-address", "1000001"},
                                             {"--max-logged-in-per-address"}}) {
    SCOPED_TRACE(args.front());
    std::vector<std::string> all = Args({});
    all.insert(all.end(), args.begin(), args.end());
    TServerProcess bad(Folder.Path(), all);
    EXPECT_EQ(bad.Wait(), 2);
    EXPECT_NE(bad.Stderr().find(args.front()), std::string::npos) << bad.Stderr();
  }
  const std::string cfgBefore = ReadAll(Data / "imserver.cfg");
  TServerProcess first(Folder.Path(), Args({"--registrations-per-minute", "2"}));
  EXPECT_EQ(first.Wait(), 0) << first.Stderr();
  EXPECT_NE(ReadAll(Data / "imserver.cfg"), cfgBefore);
  TServerProcess second(Folder.Path(), Args({"--max-logged-in-per-address", "1",
                                             "--max-not-logged-in-per-address", "5"}));
  EXPECT_EQ(second.Wait(), 0) << second.Stderr();
  EXPECT_NE(second.Stdout().find("at most 5 connections not logged in at once"), std::string::npos)
      << second.Stdout();
  EXPECT_NE(second.Stdout().find("1 logged in, 2 registrations a minute"), std::string::npos)
      << second.Stdout();

  auto server = StartServer();
  TTestClient a(Port);
  for (const char* code : {"10001", "10002", "10003"}) {
    const std::string fields = std::string("\x01UserCode=") + code +
                               "\x01UserPass=pw\x01UserName=N\x01UserFace=1.bmp\x01GroupCode=01";
    EXPECT_EQ(a.ResultOf(mtRegister, code, "", fields), code == std::string("10003") ? 255 : 2)
        << code;
  }
  EXPECT_EQ(a.ResultOf(mtLogin, "10001", "pw"), 2);
  // The address holds its one logged-in connection: a second login closes its connection.
  TTestClient b(Port);
  ASSERT_TRUE(b.SendBytes(MakeFrame(mtLogin, "10002", "pw", "")));
  EXPECT_TRUE(b.ExpectClosed());
  EXPECT_NE(server->Stderr().find("too many connections logged in from one address"),
            std::string::npos)
      << server->Stderr();
}

TEST_F(ServerProgramTest, PortOptionOverridesTheConfiguredPortForOneRun) {
  // Configured on a port held here: a server that tried it would not start.
  const TSilentListener held;
  ASSERT_NE(held.Port, 0);
  Init(static_cast<std::uint16_t>(held.Port));
  const std::string cfgBefore = ReadAll(Data / "imserver.cfg");
  auto server = StartServer(0);
  ASSERT_NE(Port, 0);
  EXPECT_NE(Port, held.Port);
  {
    TTestClient client(Port);
    EXPECT_NE(client.Request(mtLogin, "nobody", "x"), nullptr);
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
  EXPECT_EQ(ReadAll(Data / "imserver.cfg"), cfgBefore);  // nothing is saved
}

// Asked for any free port, the server names the one it got in one line as soon as it
// listens, before anything else on standard output, and a client reaches it there. --init
// stores port 0 only when told so.
TEST_F(ServerProgramTest, PortZeroIsNamedInTheReadinessLine) {
  TServerProcess byDefault(Folder.Path(), {"--init", "--data-dir", (Folder.Path() / "d").string()});
  ASSERT_EQ(byDefault.Wait(), 0) << byDefault.Stderr();
  EXPECT_NE(byDefault.Stdout().find("(port 9000,"), std::string::npos) << byDefault.Stdout();
  TServerProcess init(Folder.Path(), Args({"--init", "--port", "0"}));
  ASSERT_EQ(init.Wait(), 0) << init.Stderr();
  EXPECT_NE(init.Stdout().find("(port 0,"), std::string::npos) << init.Stdout();

  for (const bool configured : {true, false}) {
    SCOPED_TRACE(configured ? "port 0 configured" : "--port 0");
    TServerProcess server(Folder.Path(),
                          configured ? Args({"--headless"}) : Args({"--headless", "--port", "0"}));
    const TListeningPorts listening = server.WaitListening();
    ASSERT_NE(listening.Port, 0) << server.Stdout() << server.Stderr();
    const std::string line = "listening on 0.0.0.0:" + std::to_string(listening.Port) + "\n";
    EXPECT_EQ(server.Stdout(), line);
    {
      TTestClient client(listening.Port);
      EXPECT_NE(client.Request(mtLogin, "nobody", "x"), nullptr);
    }
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_TRUE(server.Stdout().starts_with(line + "[")) << server.Stdout();
  }
}

// --web-port 0 adds a line for the web port after the plain one, and the page is served there;
// the web options refuse what they cannot do, naming the option.
TEST_F(ServerProgramTest, WebPortIsNamedInItsOwnReadinessLine) {
  Init();
  TServerProcess server(Folder.Path(), Args({"--headless", "--port", "0", "--web-port", "0"}));
  TListeningPorts listening;
  ASSERT_TRUE(Eventually(
      [&] {
        listening = TListeningPorts::Parse(server.Stdout());
        return listening.WebPort != 0 || server.Wait(0ms).has_value();
      },
      20s));
  ASSERT_NE(listening.Port, 0) << server.Stdout() << server.Stderr();
  ASSERT_NE(listening.WebPort, 0) << server.Stdout();
  EXPECT_NE(listening.WebPort, listening.Port);
  EXPECT_NE(server.Stdout().find("listening on 0.0.0.0:" + std::to_string(listening.Port) +
                                 "\nlistening on 0.0.0.0:" + std::to_string(listening.WebPort) +
                                 " (web)\n"),
            std::string::npos)
      << server.Stdout();
  {
    TWebSocketTestClient page;
    ASSERT_TRUE(page.Connect(listening.WebPort));
    EXPECT_EQ(page.Get("/").Status, 200);
  }
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);

  const struct {
    std::vector<std::string> Args;
    const char* Named;
  } refused[] = {
      {{"--web-tls"}, "--web-tls"},
      {{"--web-origins", "https://a.example"}, "--web-origins"},
      {{"--web-port", "0", "--web-tls"}, "--web-tls needs --tls-port"},
      {{"--web-port", "0", "--web-origins", "a.example"}, "--web-origins needs origins"},
      {{"--web-port", "70000"}, "--web-port"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args = Args({"--headless"});
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    TServerProcess bad(Folder.Path(), args);
    EXPECT_EQ(bad.Wait(), 2) << c.Named;
    EXPECT_NE(bad.Stderr().find(c.Named), std::string::npos) << bad.Stderr();
  }
}

// Under an open-file limit too small for the console's capacity the server says, before it
// says it listens, how many users the limit allows.
TEST_F(ServerProgramTest, OpenFileWarningComesBeforeTheReadinessLine) {
  Init();
  constexpr rlim_t kLimit = 512;
  // Standard error into the same file as standard output, so their order shows.
  TServerProcess server(Folder.Path(), Args({"--headless"}), {}, {}, [] {
    const rlimit low{kLimit, kLimit};
    ::setrlimit(RLIMIT_NOFILE, &low);
    ::dup2(1, 2);
  });
  const TListeningPorts listening = server.WaitListening();
  ASSERT_NE(listening.Port, 0) << server.Stdout();
  // The start notice may follow them, on standard error too.
  std::string said = server.Stdout();
  std::smatch stamp;
  ASSERT_TRUE(std::regex_search(said, stamp, std::regex(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\] )"),
                                std::regex_constants::match_continuous))
      << said;
  said.erase(0, static_cast<std::size_t>(stamp.length()));
  EXPECT_TRUE(said.starts_with(
      "warning: qelTikoServer: open files limited to 512 (hard limit); about 448 users can be "
      "connected at once, not 50000; raise LimitNOFILE/ulimit -n for more\n"
      "listening on 0.0.0.0:" +
      std::to_string(listening.Port) + "\n"))
      << said;
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

TEST_F(ServerProgramTest, StartFailures) {
  // No configuration: the message names the file.
  fs::create_directories(Data);
  TServerProcess missing(Folder.Path(), Args({"--headless"}));
  EXPECT_EQ(missing.Wait(), 1);
  EXPECT_NE(missing.Stderr().find((Data / "imserver.cfg").string()), std::string::npos)
      << missing.Stderr();

  // The configured port is taken: the console's failure line, exit status 1.
  const TSilentListener holder;
  ASSERT_NE(holder.Port, 0);
  Init(static_cast<std::uint16_t>(holder.Port));
  TServerProcess again(Folder.Path(), Args({"--init"}));
  EXPECT_EQ(again.Wait(), 1);

  TServerProcess busy(Folder.Path(), Args({"--headless"}));
  EXPECT_EQ(busy.Wait(), 1);
  EXPECT_EQ(busy.Stdout(), "绑定端口" + std::to_string(holder.Port) + "失败\n");
}

TEST_F(ServerProgramTest, WithoutADisplayTheServerSaysSoAndRunsHeadless) {
  Init();
  auto server = StartServer(std::nullopt, TEnvironment{{"DISPLAY", std::nullopt},
                                                       {"WAYLAND_DISPLAY", std::nullopt},
                                                       {"QT_QPA_PLATFORM", std::nullopt}});
  {
    TTestClient client(Port);
    ASSERT_NE(client.Request(mtLogin, "nobody", "x"), nullptr);
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
  EXPECT_NE(server->Stderr().find("qelTikoServer: no display (DISPLAY and WAYLAND_DISPLAY are "
                                  "unset); running headless\n"),
            std::string::npos)
      << server->Stderr();
  EXPECT_NE(server->Stdout().find(" 连接成功\n"), std::string::npos) << server->Stdout();
}

TEST_F(ServerProgramTest, TheWindowStopsCleanlyOnSigtermAndSavesNothing) {
  Init();
  const std::string cfgBefore = ReadAll(Data / "imserver.cfg");
  auto server = StartServer(std::nullopt, TEnvironment{{"QT_QPA_PLATFORM", "offscreen"}});
  {
    TTestClient client(Port);
    ASSERT_NE(client.Request(mtLogin, "nobody", "x"), nullptr);
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->Stderr();
  // The readiness line only: the connection log went to the window.
  EXPECT_EQ(server->Stdout(), "listening on 0.0.0.0:" + std::to_string(Port) + "\n");
  EXPECT_EQ(ReadAll(Data / "imserver.cfg"), cfgBefore);
  TTestClient refused;
  EXPECT_FALSE(refused.Connect(Port));
}

// The database restarts under the running server: logins and look-ups work again at once, and
// the operator is told on standard error.
TEST_F(ServerProgramTest, DatabaseRestartUnderTheRunningServer) {
  TPgCluster cluster;
  if (cluster.ConnectionString().empty())
    GTEST_SKIP() << "PostgreSQL is not installed or its cluster did not start";
  TServerProcess init(Folder.Path(),
                      Args({"--init", "--port", "0", "--db", cluster.ConnectionString()}));
  ASSERT_EQ(init.Wait(), 0) << init.Stderr();
  auto server = StartServer();
  TTestClient a(Port);
  for (const char* code : {"10001", "10002"}) {
    const std::string fields = std::string("\x01UserCode=") + code + "\x01UserPass=pw";
    const auto registered = a.Request(mtRegister, code, "", fields);
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->ResultCode, 2);
  }
  const auto first = a.Request(mtLogin, "10001", "pw");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ResultCode, 2);

  ASSERT_TRUE(cluster.Restart());
  TTestClient b(Port);
  const auto second = b.Request(mtLogin, "10002", "pw");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ResultCode, 2);
  // a's presence notice for b's login comes first; then its look-up's reply.
  ASSERT_TRUE(a.SendBytes(MakeFrame(mtContactList, "10001", "", "")));
  std::unique_ptr<TMessageObject> contacts;
  while ((contacts = a.ReadMessage()) && contacts->MsgType != mtContactList) {
  }
  ASSERT_TRUE(contacts);
  EXPECT_EQ(contacts->ResultCode, 2);

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
  EXPECT_NE(server->Stderr().find("database connection lost: "), std::string::npos)
      << server->Stderr();
}

// --init --tls-self-signed makes a pair the server then serves TLS with; the key is its
// owner's alone, and the line printed says clients must trust the certificate.
TEST_F(ServerProgramTest, SelfSignedPairAtInitServesTls) {
  TServerProcess init(Folder.Path(), Args({"--init", "--port", "0", "--tls-self-signed"}));
  ASSERT_EQ(init.Wait(), 0) << init.Stderr();
  const fs::path cert = Data / "tls-cert.pem";
  const fs::path key = Data / "tls-key.pem";
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(init.Stdout().find("clients must trust it"), std::string::npos) << init.Stdout();

  TServerProcess server(Folder.Path(), Args({"--headless", "--tls-port", "0", "--tls-cert",
                                             cert.string(), "--tls-key", key.string()}));
  // One line per listener, the TLS one marked.
  const TListeningPorts listening = server.WaitListening(true);
  ASSERT_NE(listening.TlsPort, 0) << server.Stderr() << server.Stdout();
  EXPECT_NE(listening.TlsPort, listening.Port);
  EXPECT_EQ(server.Stdout(), "listening on 0.0.0.0:" + std::to_string(listening.Port) +
                                 "\nlistening on 0.0.0.0:" + std::to_string(listening.TlsPort) +
                                 " (tls)\n");
  TTestClient client;
  ASSERT_TRUE(client.ConnectTls(listening.TlsPort, cert.string())) << client.TlsError();
  auto reply = client.Request(mtRegister, "10001", "",
                              "\x01UserCode=10001\x01UserName=A\x01UserPass=pw\x01UserFace=1.bmp"
                              "\x01GroupCode=01");
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->ResultCode, 2);
  reply = client.Request(mtLogin, "10001", "pw");
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->ResultCode, 2);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

// A certificate or key the server cannot use stops it before it listens, with one line that
// names the file; so do TLS options given only in part.
TEST_F(ServerProgramTest, UnusableTlsFilesStopStartUpWithOneLine) {
  Init();
  const fs::path garbage = Folder.Path() / "garbage.pem";
  std::ofstream(garbage) << "not a certificate\n";
  const fs::path missing = Folder.Path() / "missing.pem";
  const std::string port = "0";
  struct TCase {
    std::vector<std::string> Options;
    std::string Named;
    int Status;
  };
  const TCase cases[] = {
      {{"--tls-port", port, "--tls-cert", missing.string(), "--tls-key", garbage.string()},
       missing.string(),
       1},
      {{"--tls-port", port, "--tls-cert", garbage.string(), "--tls-key", garbage.string()},
       garbage.string(),
       1},
      {{"--tls-port", port, "--tls-cert", garbage.string()}, "--tls-key", 2},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> args = Args({"--headless"});
    args.insert(args.end(), c.Options.begin(), c.Options.end());
    TServerProcess server(Folder.Path(), args);
    EXPECT_EQ(server.Wait(), c.Status) << c.Named;
    const std::string said = server.Stderr();
    EXPECT_NE(said.find(c.Named), std::string::npos) << said;
    if (c.Status == 1) {
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
    EXPECT_EQ(server.Stdout().find("listening on"), std::string::npos) << "it listened";
  }
}

#ifdef QEL_HAVE_SYSTEMD
// The service manager's end of NOTIFY_SOCKET: a datagram socket in the test's folder.
class TNotifySocket {
 public:
  explicit TNotifySocket(const fs::path& path) : Path(path) {
    Fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    Path.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
    Bound =
        Fd >= 0 && ::bind(Fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~TNotifySocket() {
    if (Fd >= 0)
      ::close(Fd);
  }
  TNotifySocket(const TNotifySocket&) = delete;
  TNotifySocket& operator=(const TNotifySocket&) = delete;

  // Reads notices until one holds line; all of them (joined) in seen. False at the deadline.
  bool WaitFor(const std::string& line, std::string& seen, std::chrono::milliseconds wait = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      timeval timeout{0, 100000};
      ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
      char buffer[4096];
      const ssize_t got = ::recv(Fd, buffer, sizeof(buffer), 0);
      if (got <= 0)
        continue;
      const std::string notice(buffer, static_cast<std::size_t>(got));
      seen += notice + "|";
      if (("\n" + notice + "\n").find("\n" + line + "\n") != std::string::npos)
        return true;
    }
    return false;
  }
  const fs::path Path;
  bool Bound = false;

 private:
  int Fd = -1;
};

TEST_F(ServerProgramTest, TellsTheServiceManagerReadyStatusAndStopping) {
  Init();
  TNotifySocket manager(Folder.Path() / "notify");
  ASSERT_TRUE(manager.Bound);
  std::vector<std::string> args = Args({"--headless"});
  TServerProcess server(Folder.Path(), args, {{"NOTIFY_SOCKET", manager.Path.string()}});
  std::string seen;
  ASSERT_TRUE(manager.WaitFor("READY=1", seen)) << seen << server.Stderr();
  // Ready comes once the listener is bound: its line is out by then.
  Port = TListeningPorts::Parse(server.Stdout()).Port;
  ASSERT_NE(Port, 0) << server.Stdout();
  EXPECT_NE(seen.find("STATUS=0 users online"), std::string::npos) << seen;

  TTestClient user(Port);
  EXPECT_EQ(user.ResultOf(mtRegister, "20001", "",
                          "\x01UserCode=20001\x01UserPass=pw\x01UserName=A\x01UserFace=1.bmp"),
            2);
  EXPECT_EQ(user.ResultOf(mtLogin, "20001", "pw"), 2);
  // The status follows within one interval.
  EXPECT_TRUE(manager.WaitFor("STATUS=1 user online", seen)) << seen;

  server.Signal(SIGTERM);
  EXPECT_TRUE(manager.WaitFor("STOPPING=1", seen)) << seen;
  EXPECT_EQ(server.Wait(), 0) << server.Stderr();
}
#endif

// Each line on standard error begins with its level: stamped in a file, syslog's priority when
// JOURNAL_STREAM names the very file standard error is (as systemd sets it for the journal),
// stamped again when the variable was merely inherited. The start notice names the version,
// the data folder, the database by kind and file, and the listener.
TEST_F(ServerProgramTest, StandardErrorLinesBeginWithTheirLevel) {
  Init();
  const auto intoJournal = [] {
    struct stat err {};
    if (::fstat(2, &err) == 0) {
      const std::string stream = std::to_string(static_cast<unsigned long long>(err.st_dev)) + ":" +
                                 std::to_string(static_cast<unsigned long long>(err.st_ino));
      ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
    }
  };
  const std::regex stamped(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\] (error|warning|notice): .*)");
  const std::regex journal(R"(<[345]>.*)");
  const struct {
    const char* Name;
    TEnvironment Environment;
    bool InJournal;
  } cases[] = {
      {"a file", {{"JOURNAL_STREAM", std::nullopt}}, false},
      {"the journal", {}, true},
      {"inherited, not the journal", {{"JOURNAL_STREAM", "1:2"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TServerProcess server(Folder.Path(), Args({"--headless", "--port", "0"}), c.Environment, {},
                          c.InJournal ? std::function<void()>(intoJournal) : nullptr);
    Port = server.WaitListening().Port;
    ASSERT_NE(Port, 0) << server.Stderr();
    const std::string serving = "qelTikoServer Ver1.0.0.0 serving: data folder " + Data.string() +
                                ", database sqlite3 (" + (Data / "accounts.db").string() +
                                "), listening on 0.0.0.0:" + std::to_string(Port) + "\n";
    const std::string notice = c.InJournal ? "<5>" + serving : "] notice: " + serving;
    EXPECT_TRUE(Eventually([&] { return server.Stderr().find(notice) != std::string::npos; }))
        << server.Stderr();
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);

    TServerProcess bad(Folder.Path(), Args({"--no-such-option"}), c.Environment, {},
                       c.InJournal ? std::function<void()>(intoJournal) : nullptr);
    EXPECT_EQ(bad.Wait(), 2);
    const std::string said = server.Stderr() + bad.Stderr();
    EXPECT_NE(said.find((c.InJournal ? "<3>" : "] error: ") +
                        std::string("qelTikoServer: unknown option --no-such-option")),
              std::string::npos)
        << said;
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);)
      EXPECT_TRUE(std::regex_match(line, c.InJournal ? journal : stamped)) << line;
  }
}

TEST_F(ServerProgramTest, VersionAndUsage) {
  TServerProcess version(Folder.Path(), {"--version"});
  EXPECT_EQ(version.Wait(), 0);
  EXPECT_EQ(version.Stdout(), "Ver1.0.0.0\n");
  TServerProcess hash(Folder.Path(), {"--hash-password"}, {}, "pass word\r\nnext line\n");
  EXPECT_EQ(hash.Wait(), 0);
  std::string printed = hash.Stdout();
  ASSERT_TRUE(printed.ends_with("\n")) << printed;
  printed.pop_back();
  EXPECT_TRUE(TPasswordHash::Verify(printed, "pass word")) << printed;
  EXPECT_TRUE(TPasswordHash::IsHash(printed));
  TServerProcess bad(Folder.Path(), {"--port", "70000"});
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_NE(bad.Stderr().find("--port"), std::string::npos);
}

// The admin command against a running server: who is on, a notice, a kick, a reset password,
// the figures; refusals exit 1 and a data folder without a server 2.
TEST_F(ServerProgramTest, AdminCommandActsOnTheRunningServer) {
  Init();
  const auto admin = [&](std::vector<std::string> words, const std::string& input = {},
                         const std::function<void()>& inChild = {}) {
    words.insert(words.begin(), {"admin", "--data-dir", Data.string()});
    return std::make_unique<TServerProcess>(Folder.Path(), words, TEnvironment{}, input, inChild);
  };
  {
    auto none = admin({"online"});
    EXPECT_EQ(none->Wait(), 2);
    EXPECT_NE(none->Stderr().find("no server is running"), std::string::npos) << none->Stderr();
  }
  auto server = StartServer();
  ASSERT_NE(Port, 0);
  const fs::path socket = Data / "admin.sock";
  EXPECT_EQ(fs::status(socket).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  TTestClient a(Port), b(Port);
  for (const std::string code : {"40001", "40002"}) {
    ASSERT_EQ(
        a.ResultOf(mtRegister, code, "",
                   "\x01UserCode=" + code + "\x01UserPass=pw\x01UserName=U\x01UserFace=1.bmp"),
        2);
  }
  ASSERT_EQ(a.ResultOf(mtLogin, "40001", "pw"), 2);
  ASSERT_EQ(b.ResultOf(mtLogin, "40002", "pw"), 2);
  // The next frame of client that is not a presence notice.
  const auto next = [](TTestClient& client) {
    for (;;) {
      std::unique_ptr<TMessageObject> message = client.ReadMessage();
      if (!message || message->MsgType != mtPresence)
        return message;
    }
  };

  auto online = admin({"online"});
  ASSERT_EQ(online->Wait(), 0) << online->Stderr();
  const std::string listed = online->Stdout();
  EXPECT_TRUE(listed.starts_with("code ")) << listed;
  for (const char* code : {"40001", "40002"}) {
    EXPECT_TRUE(std::regex_search(
        listed,
        std::regex(std::string("\n") + code + " +127\\.0\\.0\\.1 +tcp +\\d{4}-\\d\\d-\\d\\d ")))
        << listed;
  }

  // A Chinese notice is typed in UTF-8 and travels in GBK, to everyone, from "*".
  auto notice = admin({"notice", "\xE4\xBD\xA0\xE5\xA5\xBD"});
  ASSERT_EQ(notice->Wait(), 0) << notice->Stderr();
  EXPECT_EQ(notice->Stdout(), "sent to 2 users online here\n");
  for (TTestClient* client : {&a, &b}) {
    const std::unique_ptr<TMessageObject> got = next(*client);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->MsgType, mtChat);
    EXPECT_EQ(got->FromCode, "*");
    EXPECT_EQ(got->Content, "\xC4\xE3\xBA\xC3");
  }

  auto kick = admin({"kick", "40001"});
  ASSERT_EQ(kick->Wait(), 0) << kick->Stderr();
  const std::unique_ptr<TMessageObject> kicked = next(a);
  ASSERT_NE(kicked, nullptr);
  EXPECT_EQ(kicked->MsgType, mtKicked);
  EXPECT_TRUE(a.ExpectClosed());
  // b is still served.
  ASSERT_TRUE(b.SendBytes(MakeFrame(mtChat, "", "40002", "still here")));
  const std::unique_ptr<TMessageObject> echoed = next(b);
  ASSERT_NE(echoed, nullptr);
  EXPECT_EQ(echoed->Content, "still here");

  auto passwd = admin({"passwd", "40001"}, "fresh pw\n");
  ASSERT_EQ(passwd->Wait(), 0) << passwd->Stderr();
  EXPECT_TRUE(TPasswordHash::Verify(StoredPassword("40001"), "fresh pw"));
  TTestClient again(Port);
  EXPECT_EQ(again.ResultOf(mtLogin, "40001", "pw"), 1);
  EXPECT_EQ(again.ResultOf(mtLogin, "40001", "fresh pw"), 2);

  auto stats = admin({"stats"});
  ASSERT_EQ(stats->Wait(), 0) << stats->Stderr();
  EXPECT_TRUE(std::regex_search(stats->Stdout(), std::regex("\nqeltiko_users_online +2\n")))
      << stats->Stdout();
  EXPECT_EQ(stats->Stdout().find("_bucket"), std::string::npos);

  // Refusals: exit 1 with the reason on standard error, nothing changed.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused{
      {{"kick", "49999"}, "49999 is not online"},
      {{"passwd", "49999"}, "no account 49999"},
      {{"passwd", "40002"}, "no new password"},
      {{"notice", ""}, "the notice is empty"},
      {{"frobnicate"}, "unknown command"},
      {{"kick"}, "unknown command or wrong number of words"},
      {{"notice", "\xF0\x9F\x98\x80"}, "GBK cannot write"},
  };
  for (const auto& [words, reason] : refused) {
    auto run = admin(words, words.front() == "passwd" && words[1] == "49999" ? "x\n" : "");
    EXPECT_EQ(run->Wait(), 1) << words.front();
    EXPECT_NE(run->Stderr().find(reason), std::string::npos) << run->Stderr();
    EXPECT_EQ(run->Stdout(), "") << words.front();
  }
  EXPECT_TRUE(TPasswordHash::Verify(StoredPassword("40002"), "pw"));

  // Another user is refused by the server itself, even where the file would let it in.
  if (::geteuid() == 0) {
    for (const fs::path& folder : {Folder.Path(), Data})
      fs::permissions(folder, fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(socket, fs::perms::all);
    auto stranger = admin({"online"}, "", [] {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0)
        ::_exit(99);
    });
    EXPECT_EQ(stranger->Wait(), 1);
    EXPECT_NE(stranger->Stderr().find("refused: the server runs as uid 0"), std::string::npos)
        << stranger->Stderr();
  } else {
    std::cout << "[ SKIPPED ] the refusal of another uid: the test does not run as root, so it "
                 "cannot act as another user\n";
  }

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->Stderr();
  EXPECT_FALSE(fs::exists(socket));
  auto after = admin({"stats"});
  EXPECT_EQ(after->Wait(), 2);
}

// A scrape of the metrics listener: everything the server answered, or what it sent before it
// closed ("" when it closed without a word). request is sent as it stands.
std::string Scrape(std::uint16_t port, const std::string& request) {
  TTestClient client(port);
  if (!client.IsConnected())
    return "<no connection>";
  // The server may stop reading an oversized request and close before all of it is sent.
  client.SendBytes(request.data(), request.size());
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    const ssize_t got = ::recv(client.Descriptor(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
      return answer;  // closed, or reset for the bytes it did not read
    if (got > 0)
      answer.append(buffer, static_cast<std::size_t>(got));
    else
      std::this_thread::sleep_for(5ms);
  }
  return answer + "<not closed>";
}

std::string ScrapeMetrics(std::uint16_t port) {
  return Scrape(port, "GET /metrics HTTP/1.1\r\nHost: test\r\n\r\n");
}

// The value of the sample line "name value" in an exposition; NaN when there is none.
double Sample(const std::string& exposition, const std::string& name) {
  const std::string key = "\n" + name + " ";
  const std::size_t at = exposition.find(key);
  if (at == std::string::npos)
    return std::nan("");
  return std::stod(exposition.substr(at + key.size()));
}

class MetricsProgramTest : public ServerProgramTest {
 protected:
  // Starts the server with --metrics on port 0 and the extra options; MetricsPort is the port
  // its line names.
  std::unique_ptr<TServerProcess> StartWithMetrics(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = Args({"--headless", "--port", "0", "--metrics", "127.0.0.1:0"});
    args.insert(args.end(), extra.begin(), extra.end());
    auto server = std::make_unique<TServerProcess>(Folder.Path(), args);
    const std::regex line(R"(metrics on 127\.0\.0\.1:(\d+)\n)");
    std::smatch match;
    std::string out;
    Eventually([&] {
      out = server->Stdout();
      return std::regex_search(out, match, line) || server->Wait(0ms).has_value();
    });
    if (!match.empty())
      MetricsPort = static_cast<std::uint16_t>(std::stoi(match[1]));
    Port = TListeningPorts::Parse(out).Port;
    TlsPort = TListeningPorts::Parse(out).TlsPort;
    return server;
  }
  std::uint16_t MetricsPort = 0;
  std::uint16_t TlsPort = 0;
};

TEST_F(MetricsProgramTest, FiguresFollowAScriptedSession) {
  Init();
  auto server = StartWithMetrics();
  ASSERT_NE(MetricsPort, 0) << server->Stdout() << server->Stderr();
  ASSERT_NE(Port, 0) << server->Stdout();
  TTestClient a(Port), b(Port), registrar(Port);
  for (const std::string code : {"30001", "30002", "30003"}) {
    ASSERT_EQ(registrar.ResultOf(
                  mtRegister, code, "",
                  "\x01UserCode=" + code + "\x01UserPass=pw\x01UserName=U" + "\x01UserFace=1.bmp"),
              2);
  }
  ::shutdown(registrar.Descriptor(), SHUT_WR);
  EXPECT_EQ(a.ResultOf(mtLogin, "30001", "pw"), 2);
  EXPECT_EQ(b.ResultOf(mtLogin, "30002", "wrong"), 1);
  EXPECT_EQ(b.ResultOf(mtLogin, "30002", "pw"), 2);
  ASSERT_TRUE(a.SendBytes(MakeFrame(mtChat, "", "30002", "one")));
  ASSERT_TRUE(a.SendBytes(MakeFrame(mtChat, "", "30003", "kept")));  // 30003 is offline
  ASSERT_TRUE(b.SendBytes(MakeFrame(mtChat, "", "30001", "two")));
  // Each relayed chat has arrived, and the stored one has been handled before the marker.
  EXPECT_TRUE(Eventually([&] {
    auto got = b.ReadMessage();
    return got && got->Content == "one";
  }));
  EXPECT_TRUE(Eventually([&] {
    auto got = a.ReadMessage();
    return got && got->Content == "two";
  }));
  // The online list's notices are paced and may still be on their way; nothing else may come
  // before the marker.
  ASSERT_TRUE(a.SendBytes(MakeFrame(mtUserInfo, "", "marker", "")));
  for (;;) {
    const std::unique_ptr<TMessageObject> next = a.ReadMessage();
    ASSERT_NE(next, nullptr) << "no reply to the marker";
    if (next->MsgType == mtUserInfo && next->ToCode == "marker")
      break;
    EXPECT_EQ(next->MsgType, mtPresence) << next->Content;
  }

  std::string answer = ScrapeMetrics(MetricsPort);
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  const std::size_t bodyAt = answer.find("\r\n\r\n");
  ASSERT_NE(bodyAt, std::string::npos);
  const std::string body = "\n" + answer.substr(bodyAt + 4);
  const std::size_t length =
      std::stoul(answer.substr(answer.find("Content-Length: ") + 16, bodyAt));
  EXPECT_EQ(length, body.size() - 1);

  const std::vector<std::pair<std::string, double>> expected{
      {"qeltiko_logins_total{result=\"accepted\"}", 2},
      {"qeltiko_logins_total{result=\"wrong_password\"}", 1},
      {"qeltiko_logins_total{result=\"no_user\"}", 0},
      {"qeltiko_logins_total{result=\"already_online\"}", 0},
      {"qeltiko_logins_total{result=\"failed\"}", 0},
      {"qeltiko_chats_total{path=\"relayed\"}", 2},
      {"qeltiko_chats_total{path=\"stored\"}", 1},
      {"qeltiko_chats_total{path=\"refused\"}", 0},
      {"qeltiko_chats_total{path=\"cluster\"}", 0},
      {"qeltiko_users_online", 2},
      {"qeltiko_connections{transport=\"tls\"}", 0},
      {"qeltiko_db_seconds_count{statement=\"RegisterSQL\"}", 3},
      {"qeltiko_db_seconds_bucket{statement=\"RegisterSQL\",le=\"+Inf\"}", 3},
  };
  for (const auto& [name, value] : expected)
    EXPECT_EQ(Sample(body, name), value) << name << "\n" << body;
  // The registrar's connection may still be on its way out.
  EXPECT_GE(Sample(body, "qeltiko_connections{transport=\"tcp\"}"), 2) << body;
  // Logins ask LoginSQL; registrations ask it too (is the code taken?).
  EXPECT_GE(Sample(body, "qeltiko_db_seconds_count{statement=\"LoginSQL\"}"), 3) << body;
  EXPECT_GT(Sample(body, "qeltiko_offline_bytes"), 0) << body;
  EXPECT_GE(Sample(body, "qeltiko_send_queue_bytes"), 0) << body;
  for (const char* family :
       {"# TYPE qeltiko_connections gauge", "# TYPE qeltiko_logins_total counter",
        "# TYPE qeltiko_db_seconds histogram", "# TYPE qeltiko_disconnects_total counter",
        "# TYPE process_cpu_seconds_total counter"}) {
    EXPECT_NE(body.find(family), std::string::npos) << family;
  }
  EXPECT_GT(Sample(body, "process_resident_memory_bytes"), 1 << 20) << body;
  EXPECT_GE(Sample(body, "process_virtual_memory_bytes"),
            Sample(body, "process_resident_memory_bytes"));
  EXPECT_GT(Sample(body, "process_open_fds"), 3) << body;
  EXPECT_GT(Sample(body, "process_max_fds"), Sample(body, "process_open_fds")) << body;
  EXPECT_GE(Sample(body, "process_cpu_seconds_total"), 0) << body;
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(Sample(body, "process_start_time_seconds"), now, 120) << body;

  // A client that leaves is counted as it goes, and the gauges follow. Its end goes out before
  // anything unread could make its close a reset, which counts as an error.
  ::shutdown(a.Descriptor(), SHUT_WR);
  // A frame length outside the accepted range ends a connection at a limit.
  TTestClient bad(Port);
  ASSERT_TRUE(bad.SendBytes("\x01\x00\x00\x00", 4));
  EXPECT_TRUE(bad.ExpectClosed());
  EXPECT_TRUE(Eventually([&] {
    const std::string after = "\n" + ScrapeMetrics(MetricsPort);
    return Sample(after, "qeltiko_disconnects_total{reason=\"client\"}") == 2 &&
           Sample(after, "qeltiko_disconnects_total{reason=\"limit\"}") == 1 &&
           Sample(after, "qeltiko_disconnects_total{reason=\"error\"}") == 0 &&
           Sample(after, "qeltiko_connections{transport=\"tcp\"}") == 1 &&
           Sample(after, "qeltiko_users_online") == 1;
  })) << ScrapeMetrics(MetricsPort);
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->Stderr();
}

TEST_F(MetricsProgramTest, ConnectionsAreCountedByTransport) {
  TServerProcess init(Folder.Path(), Args({"--init", "--port", "0", "--tls-self-signed"}));
  ASSERT_EQ(init.Wait(), 0) << init.Stderr();
  const fs::path cert = Data / "tls-cert.pem";
  auto server = StartWithMetrics({"--tls-port", "0", "--tls-cert", cert.string(), "--tls-key",
                                  (Data / "tls-key.pem").string()});
  ASSERT_NE(MetricsPort, 0) << server->Stdout() << server->Stderr();
  ASSERT_NE(TlsPort, 0) << server->Stdout();
  TTestClient plain(Port);
  std::optional<TTestClient> tls(std::in_place);
  ASSERT_TRUE(tls->ConnectTls(TlsPort, cert.string())) << tls->TlsError();
  // Both are served (a login of nobody is answered) before the figures are read.
  EXPECT_EQ(plain.ResultOf(mtLogin, "nobody", "pw"), 0);
  EXPECT_EQ(tls->ResultOf(mtLogin, "nobody", "pw"), 0);
  std::string body = "\n" + ScrapeMetrics(MetricsPort);
  EXPECT_EQ(Sample(body, "qeltiko_connections{transport=\"tcp\"}"), 1) << body;
  EXPECT_EQ(Sample(body, "qeltiko_connections{transport=\"tls\"}"), 1) << body;
  EXPECT_EQ(Sample(body, "qeltiko_logins_total{result=\"no_user\"}"), 2) << body;
  tls.reset();
  EXPECT_TRUE(Eventually([&] {
    body = "\n" + ScrapeMetrics(MetricsPort);
    return Sample(body, "qeltiko_connections{transport=\"tls\"}") == 0;
  })) << body;
  EXPECT_EQ(Sample(body, "qeltiko_connections{transport=\"tcp\"}"), 1) << body;
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->Stderr();
}

TEST_F(MetricsProgramTest, BadRequestsGetNothingAndHurtNoOne) {
  Init();
  auto server = StartWithMetrics();
  ASSERT_NE(MetricsPort, 0) << server->Stdout() << server->Stderr();
  const std::string notFound = "HTTP/1.1 404 Not Found\r\n";
  const struct {
    const char* Name;
    std::string Request;
    std::string AnswerStart;  // "" : closed unanswered
  } cases[] = {
      {"garbage", std::string("\x01\x02\xff garbage\r\n\r\n", 15), notFound},
      {"other path", "GET /metricsx HTTP/1.1\r\n\r\n", notFound},
      {"other method", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", notFound},
      {"no version", "GET /metrics\r\n\r\n", notFound},
      {"oversized", "GET /metrics HTTP/1.1\r\nX-Pad: " + std::string(64 * 1024, 'a'), ""},
      {"never finished", "GET /metrics HTTP/1.1\r\n", ""},
  };
  for (const auto& c : cases) {
    const std::string answer = Scrape(MetricsPort, c.Request);
    if (c.AnswerStart.empty()) {
      EXPECT_EQ(answer, "") << c.Name;
    } else {
      EXPECT_TRUE(answer.starts_with(c.AnswerStart)) << c.Name << ": " << answer;
    }
  }

  // While a client holds the metrics thread with a request that never ends, users still chat.
  TTestClient slow(MetricsPort);
  ASSERT_TRUE(slow.SendBytes("GET /met", 8));
  TTestClient user(Port);
  EXPECT_EQ(user.ResultOf(mtRegister, "30011", "",
                          "\x01UserCode=30011\x01UserPass=pw\x01UserName=A\x01UserFace=1.bmp"),
            2);
  EXPECT_EQ(user.ResultOf(mtLogin, "30011", "pw"), 2);
  ASSERT_TRUE(user.SendBytes(MakeFrame(mtChat, "", "30011", "still here")));
  const auto echoed = user.ReadMessage();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->Content, "still here");
  // The slow one is cut off, and the next scrape is answered.
  EXPECT_TRUE(slow.ExpectClosed(10s));
  EXPECT_TRUE(ScrapeMetrics(MetricsPort).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_FALSE(server->Wait(0ms).has_value()) << server->Stderr();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->Stderr();
}

TEST_F(MetricsProgramTest, UnusableMetricsAddressStopsStartUpWithOneLine) {
  Init();
  const struct {
    std::string Address;
    int Status;
    const char* Says;
  } cases[] = {
      {"127.0.0.1", 2, "--metrics needs HOST:PORT"},
      {"127.0.0.1:99999", 2, "--metrics needs a port"},
      {"192.0.2.1:0", 1, "cannot serve metrics on 192.0.2.1:0"},  // not an address of ours
  };
  for (const auto& c : cases) {
    TServerProcess server(Folder.Path(),
                          Args({"--headless", "--port", "0", "--metrics", c.Address}));
    EXPECT_EQ(server.Wait(), c.Status) << c.Address << server.Stderr();
    EXPECT_NE(server.Stderr().find(c.Says), std::string::npos) << c.Address << server.Stderr();
  }
}

}  // namespace
