// The dispatcher end to end: a real engine on 127.0.0.1, a real SQLite file with the starter
// schema, real TCP clients.

#include <gtest/gtest.h>
#include <soci/soci.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DateTime.h"
#include "Eventually.h"
#include "MessageTypes.h"
#include "TDbConnection.h"
#include "TFileSizeLimit.h"
#include "TMessageDispatcher.h"
#include "TStarterSql.h"
#include "TSuperTcpServer.h"
#include "TTempFolder.h"
#include "TTestClient.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string RegistrationFields(const std::string& code, const std::string& password) {
  return "\x01UserCode=" + code + "\x01UserPass=" + password + "\x01UserName=N" + code +
         "\x01UserFace=1.bmp\x01GroupCode=01";
}

// One record of an offline file, as the store writes it.
std::string StoredRecord(const std::string& from, const std::string& to,
                         const std::string& content) {
  const auto frame = MakeFrame(mtOfflineChat, from, to, content);
  return "[qel]" + std::string(frame.begin(), frame.end());
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a limit that bit wrote to standard error: line once, however often it bit.
void ExpectSaidOnce(const std::string& said, const std::string& line) {
  const auto first = said.find(line);
  EXPECT_NE(first, std::string::npos) << line << " not in\n" << said;
  EXPECT_EQ(said.find(line, first + 1), std::string::npos) << line << " twice in\n" << said;
}

std::uintmax_t FileSize(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? static_cast<std::uintmax_t>(-1) : size;
}

// A dispatcher whose message threads hold every message back while Hold is set, until the
// engine begins its destruction: a held message then goes back into the queue, so it is
// still queued at the drain. While held, the loop thread handles nothing itself either.
class THeldDispatcher : public TMessageDispatcher {
 public:
  using TMessageDispatcher::TMessageDispatcher;
  bool HandleAtOnce(TEngineAccess& engine, TMessageObject& message) override {
    return !Hold.load() && TMessageDispatcher::HandleAtOnce(engine, message);
  }
  void HandleMessage(TEngineAccess& engine, TMessageObject& message) override {
    while (Hold.load()) {
      if (engine.IsStopping()) {
        engine.QueueMessage(std::make_unique<TMessageObject>(message));
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
    TMessageDispatcher::HandleMessage(engine, message);
  }
  std::atomic<bool> Hold{false};
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TStarterSql::CreateSchema(Db);
    StartEngine();
    for (const char* code : {"10001", "10002", "10003", "10004"}) {
      ASSERT_EQ(Dispatcher->Directory.RegisterUser(code, RegistrationFields(code, "pw")),
                TRegisterResult::Created);
    }
  }

  void StartEngine(const std::function<void(TEngineOptions&)>& configure = {}) {
    auto dispatcher = std::make_unique<THeldDispatcher>(TempDir());
    dispatcher->Directory.SetConnectionString(Db);
    dispatcher->Directory.SetSqlTexts(TStarterSql::For("sqlite3"));
    Dispatcher = dispatcher.get();
    TEngineOptions options;
    options.BindAddress = "127.0.0.1";
    options.Capacity = 256;
    if (configure)
      configure(options);
    Server = std::make_unique<TSuperTcpServer>(std::move(options), std::move(dispatcher));
    ASSERT_TRUE(Server->Start()) << Server->LastError();
    Port = Server->BoundPort();
  }

  fs::path TempDir() const { return Folder.Path() / "temp"; }

  // Wrong passwords and repeated logins answered without waiting (one check per address at a
  // time still).
  void WithoutSlowingDown() {
    TLoginLimiter::TSettings limits;
    limits.FailuresPerCode = 0;
    limits.FailuresPerAddress = 0;
    limits.LoginsPerSecondPerAddress = 0;
    Dispatcher->Limits.Configure(limits);
  }

  // The server's end of a client's connection; null when there is none.
  std::shared_ptr<TSuperTcpPeer> PeerOf(const TTestClient& client) const {
    for (std::int32_t slot = 0; slot < 256; ++slot) {
      auto peer = Server->PeerAt(slot);
      if (peer && peer->RemotePort == client.LocalPort())
        return peer;
    }
    return nullptr;
  }
  fs::path FileOf(const std::string& code) const { return TempDir() / (code + ".dat"); }

  TTestClient Connect() {
    TTestClient client(Port);
    EXPECT_TRUE(client.IsConnected());
    return client;
  }

  // A client logged in as code (password "pw"), with its login reply checked. A receive
  // buffer of a few KiB makes a client that does not read fill up at once.
  TTestClient LoggedIn(const std::string& code, int receiveBuffer = 0) {
    TTestClient client;
    EXPECT_TRUE(client.Connect(Port, receiveBuffer));
    const auto reply = client.Request(mtLogin, code, "pw");
    EXPECT_TRUE(reply && reply->ResultCode == 2) << code;
    return client;
  }

  // Sends chats of 64 KiB from `from` to code until `until` holds (at most count of them).
  // After each, a request of from's own is answered: its frames are handled in order, so the
  // chat has been handled by then, and `until` sees it. The list of the last presence notice
  // `from` got meanwhile goes to lastList.
  static bool ChatUntil(TTestClient& from, const std::string& code,
                        const std::function<bool()>& until, std::string* lastList = nullptr,
                        int count = 1000) {
    const auto chat = MakeFrame(mtChat, "", code, std::string(64 * 1024, 'c'));
    const auto request = MakeFrame(mtUserInfo, "", "", "10001");
    for (int i = 0; i < count && !until(); ++i) {
      if (!from.SendBytes(chat) || !from.SendBytes(request))
        return false;
      std::unique_ptr<TMessageObject> reply;
      while ((reply = from.ReadMessage()) && reply->MsgType == mtPresence) {
        if (lastList != nullptr)
          *lastList = reply->Content;
      }
      if (!reply || reply->MsgType != mtUserInfo)
        return false;
    }
    return until();
  }

  // A client logged in as code whose login announces that it acknowledges replays. A login
  // refused as online (the code's last connection not yet seen gone) is tried again.
  TTestClient AckingLogin(const std::string& code, int receiveBuffer = 0) {
    const std::string announce = std::string(1, kFieldSeparator) + kReplayAckField;
    for (int attempt = 0; attempt < 100; ++attempt) {
      TTestClient client;
      EXPECT_TRUE(client.Connect(Port, receiveBuffer));
      const auto reply = client.Request(mtLogin, code, "pw", announce);
      if (reply && reply->ResultCode == WireByte(TLoginResult::OnlineAlready)) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      EXPECT_TRUE(reply && reply->ResultCode == 2) << code;
      return client;
    }
    ADD_FAILURE() << code << " stayed online";
    return TTestClient();
  }

  // The texts of the kept chats a client that acknowledges is sent: the type 10 frame that
  // counts them, then as many chats.
  static std::vector<std::string> ReadAnnouncedReplay(TTestClient& client) {
    std::vector<std::string> texts;
    const auto announcement = client.ReadMessage();
    if (!announcement || announcement->MsgType != mtReplayAck || announcement->FromCode != "*") {
      ADD_FAILURE() << "no replay announced";
      return texts;
    }
    const int count = std::stoi(announcement->Content);
    for (int i = 0; i < count; ++i) {
      const auto got = client.ReadMessage();
      if (!got || got->MsgType != mtChat) {
        ADD_FAILURE() << "chat " << i << " of " << count << " missing";
        break;
      }
      texts.push_back(got->Content);
    }
    return texts;
  }

  // As FrameBeforeMarker, passing over presence notices.
  static std::string NothingBesidesPresence(TTestClient& client) {
    if (!client.SendBytes(MakeFrame(mtUserInfo, "", "marker", "")))
      return "the marker could not be sent";
    for (;;) {
      const auto next = client.ReadMessage();
      if (!next)
        return "no reply to the marker request";
      if (next->MsgType == mtUserInfo && next->ToCode == "marker")
        return "";
      if (next->MsgType != mtPresence)
        return "a frame of type " + std::to_string(next->MsgType) + ": \"" + next->Content + "\"";
    }
  }

  static void ExpectPresence(TTestClient& client, const std::string& list) {
    const auto notice = client.ReadMessage();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->MsgType, mtPresence);
    EXPECT_EQ(notice->FromCode, "*");
    EXPECT_EQ(notice->ToCode, "");
    EXPECT_EQ(notice->ResultCode, 0);
    EXPECT_EQ(notice->Content, list);
  }

  // Marks made close together may collapse into one notice: read notices until one shows list.
  static void ExpectPresenceSettlesOn(TTestClient& client, const std::string& list) {
    for (;;) {
      const auto notice = client.ReadMessage();
      ASSERT_TRUE(notice) << "no notice with " << list;
      ASSERT_EQ(notice->MsgType, mtPresence);
      if (notice->Content == list)
        return;
    }
  }

  TTempFolder Folder{"qel-dispatch"};
  std::string Db = "sqlite3://db=" + (Folder.Path() / "accounts.db").string();
  THeldDispatcher* Dispatcher = nullptr;
  std::unique_ptr<TSuperTcpServer> Server;
  std::uint16_t Port = 0;
};

TEST_F(DispatcherTest, LoginResults) {
  TTestClient a = Connect();
  struct Case {
    const char* code;
    const char* password;
    std::uint8_t result;
  };
  for (const Case& c : {Case{"99999", "pw", 0}, Case{"10001", "PW", 1}, Case{"10001", "pw ", 1},
                        Case{"10001", "pw", 2}}) {
    SCOPED_TRACE(c.code + std::string("/") + c.password);
    const auto reply = a.Request(mtLogin, c.code, c.password);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->MsgType, mtLogin);
    EXPECT_EQ(reply->ResultCode, c.result);
    if (c.result == 2) {
      EXPECT_EQ(reply->ToCode,
                "N10001\x01"
                "1.bmp\x01"
                "01");
      EXPECT_EQ(reply->Content, "10001\r\n");
    } else {
      EXPECT_EQ(reply->ToCode, c.password);  // sent back as it came
    }
  }
  // The same connection cannot take a second code, and nobody can take an online code.
  EXPECT_EQ(a.ResultOf(mtLogin, "10002", "pw"), WireByte(TLoginResult::OnlineAlready));
  TTestClient b = Connect();
  EXPECT_EQ(b.ResultOf(mtLogin, "10001", "pw"), 254);
  // A second login of the same connection left no entry behind: 10002 is still free.
  EXPECT_EQ(b.ResultOf(mtLogin, "10002", "pw"), 2);
}

TEST_F(DispatcherTest, OnlineCodeInOtherLetterCaseIsRefusedAndStillReplays) {
  Dispatcher->Directory.RegisterUser("abc01", RegistrationFields("abc01", "pw"));
  TTestClient owner = LoggedIn("abc01");
  TTestClient other = Connect();
  const auto reply = other.Request(mtLogin, "ABC01", "pw");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->ResultCode, 254);
  // Nothing changed, so nobody is told: the next notice the owner gets is the one of the next
  // change, whose login is answered after the refusal was.
  TTestClient marker = LoggedIn("10001");
  ExpectPresence(owner, "abc01\r\n10001\r\n");

  // The code is online, so what waits in its file reaches its user.
  std::ofstream(FileOf("abc01"), std::ios::binary) << StoredRecord("10001", "abc01", "waiting");
  ASSERT_EQ(other.ResultOf(mtLogin, "ABC01", "wrong"), 254);
  const auto got = owner.ReadMessage();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->FromCode, "10001");
  EXPECT_EQ(got->Content, "waiting");
}

TEST_F(DispatcherTest, DatabaseFailureGives255) {
  Dispatcher->Directory.SetLoginSQL("SELECT nonsense FROM nowhere WHERE x = :UserCode");
  TTestClient a = Connect();
  EXPECT_EQ(a.ResultOf(mtLogin, "10001", "pw"), 255);
  EXPECT_EQ(a.ResultOf(mtRegister, "10009", "", RegistrationFields("10009", "pw")), 255);
}

TEST_F(DispatcherTest, PresenceGoesOnceToEachOtherOnlineClient) {
  TTestClient a = LoggedIn("10001");
  TTestClient b = Connect();
  const auto reply = b.Request(mtLogin, "10002", "pw");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Content, "10001\r\n10002\r\n");
  ExpectPresence(a, "10001\r\n10002\r\n");
  TTestClient c = LoggedIn("10003");
  ExpectPresence(a, "10001\r\n10002\r\n10003\r\n");
  ExpectPresence(b, "10001\r\n10002\r\n10003\r\n");

  // The next notice each gets is this one: a has had its notice once, and the newcomer had the
  // list in its login reply, not in a notice.
  b.Close();
  ExpectPresence(a, "10001\r\n10003\r\n");
  ExpectPresence(c, "10001\r\n10003\r\n");

  // A connection that never logged in comes and goes unnoticed.
  TTestClient stranger = Connect();
  EXPECT_EQ(stranger.ResultOf(mtUserInfo, "", "", "10001"), 0);
  stranger.Close();
  // The loop thread has seen the stranger go before it reads the next login, so a notice its
  // going caused would come before the one of this login.
  TTestClient d = LoggedIn("10004");
  ExpectPresence(a, "10001\r\n10003\r\n10004\r\n");
  ExpectPresence(c, "10001\r\n10003\r\n10004\r\n");
}

// Type 3 from a connection is a chat like any other: neither carries a sender or a time of
// the client's choosing. Only the offline store's replay keeps the stored ones.
TEST_F(DispatcherTest, ChatIsSignedByTheServer) {
  TTestClient a = LoggedIn("10001");
  TTestClient b = LoggedIn("10002");
  ExpectPresence(a, "10001\r\n10002\r\n");
  TTestClient stranger = Connect();
  for (const std::uint8_t type : {mtChat, mtOfflineChat}) {
    SCOPED_TRACE(static_cast<int>(type));
    TMessageObject chat;
    chat.MsgType = type;
    chat.FromCode = "forged";
    chat.ToCode = "10002";
    chat.Content = "hi";
    chat.ResultCode = 7;
    chat.SendTime = 1.5;
    chat.ExtraBlock.fill(0x5A);
    ASSERT_TRUE(a.SendMessage(chat));
    const auto got = b.ReadMessage();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->MsgType, mtChat);
    EXPECT_EQ(got->FromCode, "10001");
    EXPECT_EQ(got->Content, "hi");
    EXPECT_EQ(got->ResultCode, 7);
    EXPECT_NEAR(got->SendTime, LocalNowAsDays(), 10.0 / 86400);
    EXPECT_EQ(got->ExtraBlock, chat.ExtraBlock);

    // From a connection that never logged in: from nobody, so to nobody, online or not.
    chat.FromCode = "10001";
    chat.Content = "anon";
    ASSERT_TRUE(stranger.SendMessage(chat));
    chat.ToCode = "10003";
    ASSERT_TRUE(stranger.SendMessage(chat));
    ASSERT_EQ(stranger.ResultOf(mtUserInfo, "", "", "10001"), 0);  // handled after the chats
    chat.ToCode = "10002";
    chat.Content = "next";
    ASSERT_TRUE(a.SendMessage(chat));
    const auto next = b.ReadMessage();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Content, "next");

    // To someone offline: kept, and replayed, as the sender's own chat.
    chat.ToCode = "10003";
    chat.Content = "kept";
    ASSERT_TRUE(a.SendMessage(chat));
  }
  // No acknowledgement comes before the reply to a later request (which also means the
  // chats have been handled).
  const auto marker = a.Request(mtUserInfo, "", "", "10001");
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->MsgType, mtUserInfo);

  TTestClient c = LoggedIn("10003");
  for (int i = 0; i < 2; ++i) {
    const auto kept = c.ReadMessage();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->MsgType, mtChat);
    EXPECT_EQ(kept->FromCode, "10001");
    EXPECT_EQ(kept->Content, "kept");
    EXPECT_NEAR(kept->SendTime, LocalNowAsDays(), 10.0 / 86400);
  }

  // To oneself.
  ASSERT_TRUE(a.SendBytes(MakeFrame(mtChat, "x", "10001", "me")));
  EXPECT_EQ(a.ReadMessage()->Content, "me");
}

// A chat is signed with the code its connection had, even when the connection has gone, or
// another one sits in its slot, by the time the chat is handled.
TEST_F(DispatcherTest, ChatsOfSendersThatLeftAreDeliveredUnderTheirOwnCode) {
  Server.reset();  // all strangers from one address here
  StartEngine([](TEngineOptions& options) { options.MaxNotLoggedInPerAddress = 0; });
  constexpr int kSenders = 200;
  for (int i = 0; i < kSenders; ++i) {
    const std::string code = "s" + std::to_string(i);
    ASSERT_EQ(Dispatcher->Directory.RegisterUser(code, RegistrationFields(code, "pw")),
              TRegisterResult::Created);
  }
  TTestClient b = LoggedIn("10002");
  std::vector<TTestClient> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(Connect());
    const auto reply = senders.back().Request(mtLogin, "s" + std::to_string(i), "pw");
    ASSERT_TRUE(reply && reply->ResultCode == 2) << i;
  }
  // Held: every chat waits until its sender has gone and a stranger has its slot.
  Dispatcher->Hold = true;
  for (int i = 0; i < kSenders; ++i) {
    ASSERT_TRUE(senders[i].SendBytes(MakeFrame(mtChat, "", "10002", "s" + std::to_string(i))));
    if (i % 2 == 0) {
      const linger reset{1, 0};  // abrupt: a reset instead of an orderly end
      ::setsockopt(senders[i].Descriptor(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    senders[i].Close();
  }
  ASSERT_TRUE(Eventually([&] { return Server->ConnectedCount() == 1; }));
  std::vector<TTestClient> strangers;
  for (int i = 0; i < kSenders; ++i)
    strangers.push_back(Connect());
  ASSERT_TRUE(Eventually([&] { return Server->ConnectedCount() == 1 + kSenders; }));
  Dispatcher->Hold = false;

  std::set<std::string> arrived;
  while (arrived.size() < static_cast<std::size_t>(kSenders)) {
    const auto got = b.ReadMessage();
    ASSERT_TRUE(got) << arrived.size() << " chats arrived";
    if (got->MsgType != mtChat)
      continue;
    EXPECT_EQ(got->FromCode, got->Content);
    arrived.insert(got->Content);
  }
}

// Requests cut from a connection that has gone are never taken for the later connection that
// holds its slot when they are handled: a login does not log the newcomer in, a look-up is not
// answered to it, and a chat keeps the code of the connection that sent it.
TEST_F(DispatcherTest, RequestsOfAConnectionThatLeftAreNotTakenForTheNextInItsSlot) {
  TTestClient b = LoggedIn("10002");
  TTestClient old = LoggedIn("10001");
  ExpectPresence(b, "10002\r\n10001\r\n");
  // Kept past its end: its count of frames not handled yet tells when all three have been.
  const std::shared_ptr<TSuperTcpPeer> oldPeer = PeerOf(old);
  ASSERT_NE(oldPeer, nullptr);
  const std::int32_t slot = oldPeer->Slot();

  Dispatcher->Hold = true;
  ASSERT_TRUE(old.SendBytes(MakeFrame(mtLogin, "10003", "pw", "")));
  ASSERT_TRUE(old.SendBytes(MakeFrame(mtUserInfo, "", "", "10001")));
  ASSERT_TRUE(old.SendBytes(MakeFrame(mtChat, "", "10002", "from the old one")));
  ASSERT_TRUE(Eventually(
      [&] { return oldPeer->UncutBytes() == 0 && oldPeer->PendingInput().Frames == 3; }));
  old.Close();
  ASSERT_TRUE(Eventually([&] { return Server->ConnectedCount() == 1; }));
  TTestClient newcomer = Connect();
  ASSERT_TRUE(Eventually([&] { return Server->ConnectedCount() == 2; }));
  const auto newPeer = PeerOf(newcomer);
  ASSERT_NE(newPeer, nullptr);
  ASSERT_EQ(newPeer->Slot(), slot);
  Dispatcher->Hold = false;
  ASSERT_TRUE(Eventually([&] { return oldPeer->PendingInput().Frames == 0; }));

  // Nothing was sent to the newcomer: the first frame it reads answers its own login, which
  // finds 10003 not online.
  const auto reply = newcomer.Request(mtLogin, "10003", "pw");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->MsgType, mtLogin);
  EXPECT_EQ(reply->ResultCode, WireByte(TLoginResult::Accepted));
  EXPECT_EQ(newcomer.FrameBeforeMarker(), "");
  for (;;) {
    const auto got = b.ReadMessage();
    ASSERT_TRUE(got);
    if (got->MsgType != mtChat)
      continue;
    EXPECT_EQ(got->FromCode, "10001");
    EXPECT_EQ(got->Content, "from the old one");
    break;
  }
}

// Signing adds the sender's code to a chat: one received at the cap would leave above it,
// where a client holding the server to its own rule drops the connection. It is refused,
// online and offline alike; one just within the cap once signed still goes.
TEST_F(DispatcherTest, NoFrameAboveTheCapLeavesTheServer) {
  TTestClient a = LoggedIn("10001");
  TTestClient b = LoggedIn("10002");
  ExpectPresence(a, "10001\r\n10002\r\n");
  const std::int32_t cap = Server->Options().MaxFrameLength;
  const auto content = [&](const std::string& to, int signedLength) {
    return std::string(static_cast<std::size_t>(signedLength - TMessageObject::kMinFrameLength - 5 -
                                                static_cast<int>(to.size())),
                       'x');
  };
  testing::internal::CaptureStderr();
  for (const char* to : {"10002", "10003"}) {
    SCOPED_TRACE(to);
    ASSERT_TRUE(
        a.SendBytes(MakeFrame(mtChat, "", to, content(to, cap + 5))));  // received at the cap
    ASSERT_TRUE(a.SendBytes(MakeFrame(mtChat, "", to, "after")));
    // Last: a quarter of the offline file from one sender takes no further chat.
    ASSERT_TRUE(a.SendBytes(MakeFrame(mtChat, "", to, content(to, cap))));
  }
  ASSERT_TRUE(a.Request(mtUserInfo, "", "", "10001"));  // handled after the chats
  TTestClient c = LoggedIn("10003");
  for (TTestClient* to : {&b, &c}) {
    const auto after = to->ReadMessage();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Content, "after");
    const auto atCap = to->ReadMessage(30s);
    ASSERT_TRUE(atCap);
    EXPECT_EQ(atCap->FrameSize() - TMessageObject::kLengthFieldSize, static_cast<std::size_t>(cap));
  }
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("chat refused: above the frame cap once signed: from 10001 to 10002: " +
                      std::to_string(cap + 5) + " bytes"),
            std::string::npos)
      << said;
}

TEST_F(DispatcherTest, OfflineChatsAreKeptAndDeliveredAtLogin) {
  TTestClient a = LoggedIn("10001");
  std::vector<double> sent;
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_TRUE(a.SendBytes(MakeFrame(mtChat, "", "10002", text)));
  }
  // Not to a code without an account, in no letter case: nobody could take it.
  for (const char* code : {"77777", "zz\r\n40001", "10002 "})
    ASSERT_TRUE(a.SendBytes(MakeFrame(mtChat, "", code, "nobody")));
  EXPECT_EQ(a.FrameBeforeMarker(), "");
  const std::vector<fs::path> files(fs::directory_iterator(TempDir()), fs::directory_iterator{});
  EXPECT_EQ(files, std::vector<fs::path>{FileOf("10002")});

  TTestClient b = LoggedIn("10002");
  std::set<std::string> texts;
  for (int i = 0; i < 3; ++i) {
    const auto got = b.ReadMessage();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->MsgType, mtChat);
    EXPECT_EQ(got->FromCode, "10001");
    EXPECT_EQ(got->ToCode, "10002");
    EXPECT_NEAR(got->SendTime, LocalNowAsDays(), 10.0 / 86400);
    texts.insert(got->Content);
  }
  EXPECT_EQ(texts, (std::set<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(Eventually([&] { return FileSize(FileOf("10002")) == 0; }));
  ExpectPresence(a, "10001\r\n10002\r\n");
  EXPECT_EQ(b.FrameBeforeMarker(), "");
}

// Only a login that reaches the user touches its file: refused logins make no files and
// leave the files there are byte for byte as they were.
TEST_F(DispatcherTest, RefusedLoginsLeaveFilesAlone) {
  // Not the limits on guessing, which would slow this burst down: what it does to files.
  WithoutSlowingDown();
  TTestClient a = Connect();
  constexpr int kLogins = 20000;
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < kLogins; ++i) {
    const auto frame = MakeFrame(mtLogin, "n" + std::to_string(i), "pw", "");
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(a.SendBytes(burst));
  for (int i = 0; i < kLogins; ++i) {
    const auto reply = a.ReadMessage();
    ASSERT_TRUE(reply) << i;
    ASSERT_EQ(reply->ResultCode, 0);
  }
  EXPECT_TRUE(fs::is_empty(TempDir()));

  TTestClient sender = LoggedIn("10003");
  ASSERT_TRUE(sender.SendBytes(MakeFrame(mtChat, "", "10002", "kept")));
  ASSERT_TRUE(sender.Request(mtUserInfo, "", "", "10001"));  // handled after the chat
  const std::string stored = ReadAll(FileOf("10002"));
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(a.ResultOf(mtLogin, "10002", "wrong"), 1);
  // Logged in as 10001, a second login as 10002 is refused and is no reason to replay either.
  EXPECT_EQ(a.ResultOf(mtLogin, "10001", "pw"), 2);
  EXPECT_EQ(a.ResultOf(mtLogin, "10002", "pw"), WireByte(TLoginResult::OnlineAlready));
  EXPECT_EQ(ReadAll(FileOf("10002")), stored);

  TTestClient b = LoggedIn("10002");
  const auto got = b.ReadMessage();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Content, "kept");
}

// Codes are found whatever their letter case, in the online list and in the offline store.
TEST_F(DispatcherTest, AChatToAnotherLetterCaseReachesTheUserAtLogin) {
  ASSERT_EQ(Dispatcher->Directory.RegisterUser("mixcase", RegistrationFields("mixcase", "pw")),
            TRegisterResult::Created);
  TTestClient a = LoggedIn("10001");
  ASSERT_TRUE(a.SendBytes(MakeFrame(mtChat, "", "MIXCASE", "to upper")));
  ASSERT_TRUE(a.SendBytes(MakeFrame(mtChat, "", "MixCase", "to mixed")));
  ASSERT_TRUE(a.Request(mtUserInfo, "", "", "10001"));  // handled after the chats
  TTestClient m = LoggedIn("mixcase");
  for (const char* text : {"to upper", "to mixed"}) {
    const auto got = m.ReadMessage();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->FromCode, "10001");
    EXPECT_EQ(got->Content, text);
  }
}

// GBK codes whose trail bytes differ in the case bit (丄丅 and 乤乥) are two users: both log in
// at once, and each gets its own chats, live and kept.
TEST_F(DispatcherTest, TrailBytesAreNeverFoldedOnlineOrInTheStore) {
  const std::string upper = "\x81\x41\x81\x42";
  const std::string lower = "\x81\x61\x81\x62";
  for (const std::string& code : {upper, lower}) {
    ASSERT_EQ(Dispatcher->Directory.RegisterUser(code, RegistrationFields(code, "pw")),
              TRegisterResult::Created);
  }
  TTestClient a = LoggedIn("10001");
  ASSERT_TRUE(a.SendBytes(MakeFrame(mtChat, "", upper, "kept for upper")));
  ASSERT_TRUE(a.SendBytes(MakeFrame(mtChat, "", lower, "kept for lower")));
  ASSERT_TRUE(a.Request(mtUserInfo, "", "", "10001"));  // handled after the chats
  TTestClient u = LoggedIn(upper);
  const auto keptUpper = u.ReadMessage();
  ASSERT_TRUE(keptUpper);
  EXPECT_EQ(keptUpper->Content, "kept for upper");
  TTestClient l = LoggedIn(lower);
  const auto keptLower = l.ReadMessage();
  ASSERT_TRUE(keptLower);
  EXPECT_EQ(keptLower->Content, "kept for lower");

  ASSERT_TRUE(a.SendBytes(MakeFrame(mtChat, "", lower, "live for lower")));
  ASSERT_TRUE(a.SendBytes(MakeFrame(mtChat, "", upper, "live for upper")));
  const auto readChat = [](TTestClient& client) {
    std::unique_ptr<TMessageObject> got;
    while ((got = client.ReadMessage()) && got->MsgType == mtPresence) {
    }
    return got;
  };
  const auto liveUpper = readChat(u);
  ASSERT_TRUE(liveUpper);
  EXPECT_EQ(liveUpper->Content, "live for upper");
  const auto liveLower = readChat(l);
  ASSERT_TRUE(liveLower);
  EXPECT_EQ(liveLower->Content, "live for lower");
}

TEST_F(DispatcherTest, DamagedFilesAtLogin) {
  // Garbage: nothing replayed, file emptied.
  fs::create_directories(TempDir());
  std::ofstream(FileOf("10002"), std::ios::binary) << "not a record at all";
  TTestClient b = LoggedIn("10002");
  EXPECT_EQ(b.FrameBeforeMarker(), "");
  EXPECT_TRUE(Eventually([&] { return FileSize(FileOf("10002")) == 0; }));

  // A second record a crash cut short: the first is replayed once, the torn one goes.
  std::string bytes = StoredRecord("10001", "10003", "first");
  const std::string second = StoredRecord("10001", "10003", "second");
  bytes += second.substr(0, second.size() - 10);
  std::ofstream(FileOf("10003"), std::ios::binary) << bytes;
  {
    TTestClient c = LoggedIn("10003");
    const auto got = c.ReadMessage();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Content, "first");
    EXPECT_EQ(got->FromCode, "10001");
    EXPECT_TRUE(Eventually([&] { return FileSize(FileOf("10003")) == 0; }));
    c.Close();
    ExpectPresenceSettlesOn(b, "10002\r\n");
  }
  TTestClient c = LoggedIn("10003");
  EXPECT_EQ(c.FrameBeforeMarker(), "");
}

// A client whose login announces that it acknowledges replays gets its kept chats behind a
// type 10 frame that counts them, and they stay on the server's disk until it says how many
// it has taken: a client that dies first, or takes only some, gets the rest at its next login.
TEST_F(DispatcherTest, KeptChatsLeaveOnlyWhenAcknowledged) {
  struct Case {
    const char* ack;  // nullptr: the client leaves without acknowledging
    int rest;         // chats that come again at the next login
  };
  const std::vector<std::string> texts{"c0", "c1", "c2", "c3", "c4"};
  TTestClient a = LoggedIn("10001");
  int n = 0;
  for (const Case& c : {Case{nullptr, 5}, Case{"2", 3}, Case{"5", 0}, Case{"99", 0}, Case{"0", 5},
                        Case{"-1", 5}, Case{"2x", 5}, Case{"", 5}}) {
    SCOPED_TRACE(c.ack ? std::string("ack '") + c.ack + "'" : std::string("no ack"));
    const std::string code = "2000" + std::to_string(n++);
    ASSERT_EQ(Dispatcher->Directory.RegisterUser(code, RegistrationFields(code, "pw")),
              TRegisterResult::Created);
    for (const std::string& text : texts)
      ASSERT_TRUE(a.SendBytes(MakeFrame(mtChat, "", code, text)));
    // The recipient's comings and goings reach the sender as presence notices.
    ASSERT_EQ(NothingBesidesPresence(a), "");
    {
      TTestClient b = AckingLogin(code);
      EXPECT_EQ(ReadAnnouncedReplay(b), texts);
      if (c.ack != nullptr) {
        ASSERT_TRUE(b.SendBytes(MakeFrame(mtReplayAck, "", "", c.ack)));
      }
      ASSERT_EQ(b.FrameBeforeMarker(), "");  // the acknowledgement has been handled
    }
    TTestClient again = AckingLogin(code);
    if (c.rest == 0) {
      EXPECT_EQ(again.FrameBeforeMarker(), "");
      EXPECT_EQ(FileSize(FileOf(code)), 0u);
    } else {
      EXPECT_EQ(ReadAnnouncedReplay(again),
                std::vector<std::string>(texts.end() - c.rest, texts.end()));
    }
  }
}

// A replay the client has not acknowledged when the engine goes away is kept whole, though the
// client's kernel had taken all of it (the client read a part, and lost the rest with its
// connection).
TEST_F(DispatcherTest, KeptChatsSurviveAStopDuringTheirReplay) {
  constexpr int kChats = 600;
  {
    TTestClient a = LoggedIn("10001");
    for (int i = 0; i < kChats; ++i) {
      ASSERT_TRUE(a.SendBytes(MakeFrame(mtChat, "", "10002", std::to_string(i) + ".")));
    }
    ASSERT_EQ(a.FrameBeforeMarker(), "");
    TTestClient b = AckingLogin("10002");
    const auto peer = PeerOf(b);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(Eventually([&] { return peer->UnsentBytes() == 0; }));
    const auto announcement = b.ReadMessage();
    ASSERT_TRUE(announcement);
    EXPECT_EQ(announcement->Content, std::to_string(kChats));
    for (int i = 0; i < 100; ++i)
      ASSERT_TRUE(b.ReadMessage());
    Server.reset();
  }
  StartEngine();
  TTestClient b = AckingLogin("10002");
  const std::vector<std::string> replayed = ReadAnnouncedReplay(b);
  ASSERT_EQ(replayed.size(), static_cast<std::size_t>(kChats));
  for (int i = 0; i < kChats; ++i)
    EXPECT_EQ(replayed[i].substr(0, replayed[i].find('.')), std::to_string(i));
  ASSERT_TRUE(b.SendBytes(MakeFrame(mtReplayAck, "", "", std::to_string(kChats))));
  EXPECT_EQ(b.FrameBeforeMarker(), "");
  EXPECT_EQ(FileSize(FileOf("10002")), 0u);
}

// With the disk full, the sender of each chat that could not be kept is told so (type 11, the
// chat's addressee, text and time), the operator reads one line for the whole episode, and
// one more when chats are kept again.
TEST_F(DispatcherTest, SendersAreToldOfChatsTheFullDiskCouldNotKeep) {
  TTestClient a = LoggedIn("10001");
  ASSERT_TRUE(a.SendBytes(MakeFrame(mtChat, "", "10002", "fits")));
  ASSERT_EQ(a.FrameBeforeMarker(), "");
  constexpr int kChats = 20;
  std::vector<std::string> refused;
  testing::internal::CaptureStderr();
  {
    TFileSizeLimit limit(FileSize(FileOf("10002")) + 400);
    for (int i = 0; i < kChats; ++i) {
      ASSERT_TRUE(a.SendBytes(MakeFrame(mtChat, "", "10002", "chat " + std::to_string(i))));
    }
    // Handled after the chats: every notice comes before its reply.
    ASSERT_TRUE(a.SendBytes(MakeFrame(mtUserInfo, "", "", "")));
    for (;;) {
      const auto got = a.ReadMessage();
      ASSERT_TRUE(got);
      if (got->MsgType == mtUserInfo)
        break;
      ASSERT_EQ(got->MsgType, mtChatNotKept);
      EXPECT_EQ(got->FromCode, "10001");
      EXPECT_EQ(got->ToCode, "10002");
      EXPECT_NEAR(got->SendTime, LocalNowAsDays(), 10.0 / 86400);
      refused.push_back(got->Content);
    }
  }
  ASSERT_TRUE(a.SendBytes(MakeFrame(mtChat, "", "10002", "after")));
  ASSERT_EQ(a.FrameBeforeMarker(), "");
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
  EXPECT_NE(said.find("offline store cannot write"), std::string::npos) << said;
  EXPECT_NE(said.find("keeps chats again"), std::string::npos) << said;

  // Every chat was either kept or told of, never both.
  ASSERT_FALSE(refused.empty());
  ASSERT_LT(refused.size(), static_cast<std::size_t>(kChats));
  TTestClient b = LoggedIn("10002");
  std::set<std::string> kept;
  for (std::size_t i = 0; i < kChats - refused.size() + 2; ++i) {
    const auto got = b.ReadMessage();
    ASSERT_TRUE(got);
    kept.insert(got->Content);
  }
  EXPECT_EQ(b.FrameBeforeMarker(), "");
  for (const std::string& text : refused)
    EXPECT_FALSE(kept.contains(text)) << text;
  EXPECT_TRUE(kept.contains("fits") && kept.contains("after"));
}

// A client that has sent a heartbeat and then falls silent is closed, and its code is free
// again; one that never sent one, or keeps sending them, stays.
TEST_F(DispatcherTest, SilenceAfterHeartbeatsClosesTheConnection) {
  Server.reset();
  StartEngine([](TEngineOptions& options) { options.HeartbeatIdleLimit = 400ms; });
  TTestClient quiet = LoggedIn("10001");
  TTestClient beating = LoggedIn("10003");
  TTestClient frozen = LoggedIn("10002");
  const auto heartbeat = MakeFrame(mtHeartbeat, "", "", "");
  ASSERT_TRUE(frozen.SendBytes(heartbeat));
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < 20s) {
    ASSERT_TRUE(beating.SendBytes(heartbeat));
    closed = PeerOf(frozen) == nullptr;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_TRUE(frozen.ExpectClosed());
  TTestClient back = LoggedIn("10002");
  for (TTestClient* client : {&quiet, &beating})
    EXPECT_EQ(NothingBesidesPresence(*client), "");
}

TEST_F(DispatcherTest, LookupsAreAnsweredBeforeLogin) {
  TTestClient a = Connect();
  const auto info = a.Request(mtUserInfo, "", "", "10001\r\n88888\r\n10003");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ResultCode, 0);
  EXPECT_EQ(info->Content,
            "10001\x01N10001\x01"
            "1.bmp\x01"
            "01\n10003\x01N10003\x01"
            "1.bmp\x01"
            "01");

  const auto contacts = a.Request(mtContactList, "10001", "");
  ASSERT_TRUE(contacts);
  EXPECT_EQ(contacts->ResultCode, 2);
  const std::string groups = contacts->Content.substr(0, contacts->Content.find('\xFF'));
  EXPECT_EQ(groups, "01\x01\xCE\xD2\xB5\xC4\xBA\xC3\xD3\xD1");
  EXPECT_NE(contacts->Content.find("10004\x01N10004"), std::string::npos);

  EXPECT_EQ(a.ResultOf(mtRegister, "20001", "", RegistrationFields("20001", "pw")), 2);
  EXPECT_EQ(a.ResultOf(mtRegister, "20001", "", RegistrationFields("20001", "pw")), 0);
  EXPECT_EQ(a.ResultOf(mtLogin, "20001", "pw"), 2);
}

// A user changes the own password, and only the own: the reply never carries a password, the
// old one is refused from then on, also by an engine started again on the same database.
TEST_F(DispatcherTest, PasswordChangeOfTheOwnAccount) {
  ASSERT_EQ(Dispatcher->Directory.RegisterUser("abc01", RegistrationFields("abc01", "pw")),
            TRegisterResult::Created);
  TTestClient a = LoggedIn("10001");
  TTestClient b = LoggedIn("10002");
  TTestClient mixed = LoggedIn("abc01");
  ExpectPresenceSettlesOn(a, "10001\r\n10002\r\nabc01\r\n");
  ExpectPresenceSettlesOn(b, "10001\r\n10002\r\nabc01\r\n");
  TTestClient stranger = Connect();
  const std::string nul(1, '\0');
  struct TCase {
    TTestClient* Client;
    std::string From;
    std::string Current;
    std::string New;
    TChangePasswordResult Result;
  };
  const std::vector<TCase> cases = {
      {&stranger, "10001", "pw", "new", TChangePasswordResult::NotLoggedIn},
      {&b, "10001", "pw", "new", TChangePasswordResult::NotLoggedIn},
      {&a, "", "pw", "new", TChangePasswordResult::NotLoggedIn},
      {&a, "10001", "wrong", "new", TChangePasswordResult::WrongPassword},
      {&a, "10001", "PW", "new", TChangePasswordResult::WrongPassword},
      {&a, "10001", "pw", "", TChangePasswordResult::Failed},
      {&a, "10001", "pw", "a" + nul + "b", TChangePasswordResult::Failed},
      {&a, "10001", "pw", std::string(65, 'p'), TChangePasswordResult::Failed},
      {&a, "10001", "pw", "new pw", TChangePasswordResult::Changed},
      // The code compares as at login; the account is the one logged in.
      {&mixed, "ABC01", "pw", std::string(64, 'p'), TChangePasswordResult::Changed},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.From + "/" + testing::PrintToString(c.New.substr(0, 10)));
    const auto reply = c.Client->Request(mtChangePassword, c.From, c.Current, c.New);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->MsgType, mtChangePassword);
    EXPECT_EQ(reply->ResultCode, WireByte(c.Result));
    EXPECT_EQ(reply->FromCode, c.From);
    EXPECT_EQ(reply->ToCode, "");
    EXPECT_EQ(reply->Content, "");
  }
  // Nobody else was told anything.
  EXPECT_EQ(b.FrameBeforeMarker(), "");

  Server.reset();
  StartEngine();
  TTestClient again = Connect();
  EXPECT_EQ(again.ResultOf(mtLogin, "10001", "pw"), WireByte(TLoginResult::WrongPassword));
  EXPECT_EQ(again.ResultOf(mtLogin, "10001", "new pw"), WireByte(TLoginResult::Accepted));
  TTestClient other = Connect();
  EXPECT_EQ(other.ResultOf(mtLogin, "10002", "pw"), WireByte(TLoginResult::Accepted));
  TTestClient third = Connect();
  EXPECT_EQ(third.ResultOf(mtLogin, "abc01", std::string(64, 'p')),
            WireByte(TLoginResult::Accepted));
}

// Without an update text nothing can be changed: both answered 255, nothing written.
TEST_F(DispatcherTest, AccountChangesWithoutAnUpdateTextFail) {
  Dispatcher->Directory.SetUpdateSQL("");
  TTestClient a = LoggedIn("10001");
  EXPECT_EQ(a.ResultOf(mtChangePassword, "10001", "pw", "new"), 255);
  EXPECT_EQ(a.ResultOf(mtUpdateProfile, "10001", "", "\x01UserName=New"), 255);
  EXPECT_EQ(a.FrameBeforeMarker(), "");
  const auto info = a.Request(mtUserInfo, "", "", "10001");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Content,
            "10001\x01N10001\x01"
            "1.bmp\x01"
            "01");
  TMessageObject login;
  login.FromCode = "10001";
  login.ToCode = "pw";
  EXPECT_EQ(Dispatcher->Directory.CheckLogin(login), TLoginResult::Accepted);
}

// Wrong passwords slow the answers down: for one code after so many from anywhere, for one
// address after so many for any codes (unknown ones too); a wrong current password in a
// password change counts as a wrong login. The next answer waits, with whatever its
// connection sent behind it, and a right password after the wait still logs in. Each episode
// is said once.
TEST_F(DispatcherTest, WrongPasswordsSlowTheNextAnswersDown) {
  constexpr auto kDelay = 400ms;
  struct TCase {
    const char* Name;
    std::uint32_t PerCode;
    std::uint32_t PerAddress;
    // Failures made before the measured login of 10001, each (code, password); a code starting
    // with '*' is a password change of that logged-in code.
    std::vector<std::pair<std::string, std::string>> Failures;
    const char* Said;
  };
  const std::vector<TCase> cases = {
      {"one code", 3, 0, {{"10001", "a"}, {"10001", "b"}, {"10001", "c"}}, "for one code"},
      {"one address", 0, 3, {{"10002", "a"}, {"10003", "b"}, {"99999", "c"}}, "to one address"},
      {"password change",
       3,
       0,
       {{"*10001", "a"}, {"*10001", "b"}, {"*10001", "c"}},
       "for one code"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Server.reset();
    StartEngine();
    TLoginLimiter::TSettings limits;
    limits.FailuresPerCode = c.PerCode;
    limits.FailuresPerAddress = c.PerAddress;
    limits.FirstDelay = kDelay;
    limits.MaxDelay = kDelay;
    Dispatcher->Limits.Configure(limits);
    testing::internal::CaptureStderr();
    TTestClient guesser = Connect();
    TTestClient owner;
    // Sent before the last failure is answered: its wait begins after this.
    auto start = std::chrono::steady_clock::now();
    for (const auto& [code, password] : c.Failures) {
      if (code[0] == '*' && !owner.IsConnected())
        owner = LoggedIn(code.substr(1));
      start = std::chrono::steady_clock::now();
      if (code[0] == '*') {
        EXPECT_EQ(owner.ResultOf(mtChangePassword, code.substr(1), password, "new"),
                  WireByte(TChangePasswordResult::WrongPassword));
      } else {
        EXPECT_NE(guesser.ResultOf(mtLogin, code, password), WireByte(TLoginResult::Accepted));
      }
    }
    // The last failure made the next check wait; a look-up behind it waits with it.
    owner.Close();
    ASSERT_TRUE(Eventually([&] { return Server->ConnectedCount() == 1; }));
    TTestClient user = Connect();
    ASSERT_TRUE(user.SendBytes(MakeFrame(mtLogin, "10001", "pw", "")));
    ASSERT_TRUE(user.SendBytes(MakeFrame(mtUserInfo, "", "", "10002")));
    const auto reply = user.ReadMessage();
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->MsgType, mtLogin);
    EXPECT_EQ(reply->ResultCode, WireByte(TLoginResult::Accepted));
    EXPECT_GE(waited, kDelay);
    const auto lookup = user.ReadMessage();
    ASSERT_TRUE(lookup);
    EXPECT_EQ(lookup->MsgType, mtUserInfo);
    // A second slowed answer is not said again.
    EXPECT_EQ(guesser.ResultOf(mtLogin, "10001", "again"), WireByte(TLoginResult::OnlineAlready));
    EXPECT_NE(guesser.ResultOf(mtLogin, "10002", "wrong"), WireByte(TLoginResult::Accepted));
    EXPECT_NE(guesser.ResultOf(mtLogin, "10002", "wrong"), WireByte(TLoginResult::Accepted));
    EXPECT_NE(guesser.ResultOf(mtLogin, "10002", "wrong"), WireByte(TLoginResult::Accepted));
    ExpectSaidOnce(testing::internal::GetCapturedStderr(),
                   std::string("password guessing: answers ") + c.Said);
  }
}

// A connection that piles frames up behind its slowed login is closed rather than kept
// waiting with all of them.
TEST_F(DispatcherTest, AConnectionPilingUpBehindASlowedLoginIsClosed) {
  TLoginLimiter::TSettings limits;
  limits.FailuresPerCode = 1;
  limits.FirstDelay = 30s;
  limits.MaxDelay = 30s;
  Dispatcher->Limits.Configure(limits);
  TTestClient guesser = Connect();
  EXPECT_EQ(guesser.ResultOf(mtLogin, "10001", "wrong"), WireByte(TLoginResult::WrongPassword));
  TTestClient pile = Connect();
  ASSERT_TRUE(pile.SendBytes(MakeFrame(mtLogin, "10001", "pw", "")));
  for (std::size_t i = 0; i <= TLoginLimiter::kMaxParkedFrames; ++i)
    ASSERT_TRUE(pile.SendBytes(MakeFrame(mtUserInfo, "", "", "10002")));
  EXPECT_TRUE(pile.ExpectClosed());
  // Other codes are not held up by it.
  EXPECT_EQ(guesser.ResultOf(mtLogin, "10002", "pw"), WireByte(TLoginResult::Accepted));
}

// The online list never outgrows a frame: a login whose reply, with the list as it would be,
// passes the frame cap is refused (255, said in the log), and those online keep getting lists
// that fit. Here the cap is set so that three users fit.
TEST_F(DispatcherTest, TheOnlineListNeverOutgrowsAFrame) {
  // The third reply: the code twice, CR LF, the profile "N10003" 0x01 "1.bmp" 0x01 "01" and the
  // first two entries of the list.
  constexpr std::int32_t kCap = TMessageObject::kMinFrameLength + 2 * 5 + 2 + 15 + 2 * 7;
  Server.reset();
  StartEngine([](TEngineOptions& options) { options.MaxFrameLength = kCap; });
  testing::internal::CaptureStderr();
  TTestClient a = LoggedIn("10001");
  TTestClient b = LoggedIn("10002");
  TTestClient c = LoggedIn("10003");
  TTestClient d = Connect();
  EXPECT_EQ(d.ResultOf(mtLogin, "10004", "pw"), WireByte(TLoginResult::Failed));
  ExpectSaidOnce(testing::internal::GetCapturedStderr(),
                 "login refused: the online list would not fit a frame");
  ExpectPresenceSettlesOn(a, "10001\r\n10002\r\n10003\r\n");
  // Once one leaves there is room again.
  c.Close();
  ExpectPresenceSettlesOn(a, "10001\r\n10002\r\n");
  EXPECT_EQ(d.ResultOf(mtLogin, "10004", "pw"), WireByte(TLoginResult::Accepted));
}

// A chat sent behind a slowed password change waits with it, though its addressee is online
// and chats are otherwise relayed at once.
TEST_F(DispatcherTest, AChatBehindASlowedPasswordChangeWaitsWithIt) {
  constexpr auto kDelay = 400ms;
  TLoginLimiter::TSettings limits;
  limits.FailuresPerCode = 1;
  limits.FirstDelay = kDelay;
  limits.MaxDelay = kDelay;
  Dispatcher->Limits.Configure(limits);
  TTestClient a = LoggedIn("10001");
  TTestClient b = LoggedIn("10002");
  ExpectPresenceSettlesOn(a, "10001\r\n10002\r\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(a.ResultOf(mtChangePassword, "10001", "wrong", "new"),
            WireByte(TChangePasswordResult::WrongPassword));
  ASSERT_TRUE(a.SendBytes(MakeFrame(mtChangePassword, "10001", "pw", "new")));
  ASSERT_TRUE(a.SendBytes(MakeFrame(mtChat, "", "10002", "behind")));
  std::unique_ptr<TMessageObject> got;
  while ((got = b.ReadMessage()) && got->MsgType == mtPresence) {
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Content, "behind");
  EXPECT_GE(std::chrono::steady_clock::now() - start, kDelay);
  // The right password after the wait is taken.
  const auto reply = a.ReadMessage();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->ResultCode, WireByte(TChangePasswordResult::Changed));
}

// Logging in and out in a loop from one address is slowed to the address's rate once its burst
// is spent, successes counted as failures are, and said once.
TEST_F(DispatcherTest, LoginsInALoopAreSlowedToTheAddressRate) {
  TLoginLimiter::TSettings limits;
  limits.LoginBurstPerAddress = 3;
  limits.LoginsPerSecondPerAddress = 10;
  Dispatcher->Limits.Configure(limits);
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 8; ++round) {
    TTestClient client = Connect();
    EXPECT_EQ(client.ResultOf(mtLogin, "10001", "pw"), WireByte(TLoginResult::Accepted));
    client.Close();
    // Out before the next round: its code must be free again.
    ASSERT_TRUE(Eventually([&] { return Server->ConnectedCount() == 0; }));
  }
  // Three at once, the other five a tenth of a second apart.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  ExpectSaidOnce(testing::internal::GetCapturedStderr(),
                 "logins slowed down: too many from one address");
}

// Eight connections of one address guessing at once, each with its requests pipelined: the
// checks of an address take turns, and every request is still answered, in its connection's
// order, whatever waited behind what.
TEST_F(DispatcherTest, ChecksOfOneAddressTakeTurnsAndAllAreAnswered) {
  WithoutSlowingDown();
  std::vector<TTestClient> guessers;
  for (int i = 0; i < 8; ++i) {
    guessers.push_back(Connect());
    for (int n = 0; n < 20; ++n) {
      ASSERT_TRUE(guessers.back().SendBytes(
          MakeFrame(mtLogin, "1000" + std::to_string(1 + n % 4), "x" + std::to_string(n), "")));
      ASSERT_TRUE(guessers.back().SendBytes(MakeFrame(mtUserInfo, "", "", "10001")));
    }
  }
  for (std::size_t i = 0; i < guessers.size(); ++i) {
    for (int n = 0; n < 20; ++n) {
      const auto login = guessers[i].ReadMessage();
      ASSERT_TRUE(login) << i << "/" << n;
      EXPECT_EQ(login->MsgType, mtLogin);
      EXPECT_EQ(login->ToCode, "x" + std::to_string(n));
      EXPECT_EQ(login->ResultCode, WireByte(TLoginResult::WrongPassword));
      const auto lookup = guessers[i].ReadMessage();
      ASSERT_TRUE(lookup);
      EXPECT_EQ(lookup->MsgType, mtUserInfo);
    }
  }
}

// Registrations past an address's share a minute are refused without reaching the database.
TEST_F(DispatcherTest, RegistrationsOfOneAddressAreCapped) {
  TLoginLimiter::TSettings limits;
  limits.RegistrationsPerMinute = 3;
  Dispatcher->Limits.Configure(limits);
  testing::internal::CaptureStderr();
  TTestClient a = Connect();
  for (int i = 0; i < 5; ++i) {
    const std::string code = "2000" + std::to_string(i);
    SCOPED_TRACE(code);
    EXPECT_EQ(a.ResultOf(mtRegister, code, "", RegistrationFields(code, "pw")),
              WireByte(i < 3 ? TRegisterResult::Created : TRegisterResult::Failed));
    EXPECT_EQ(Dispatcher->Directory.AccountExists(code), i < 3);
  }
  ExpectSaidOnce(testing::internal::GetCapturedStderr(),
                 "registration refused: too many from one address");
}

// An office behind one address after a restart: 500 users log in at once. Past the pre-login
// cap the connections wait their turn, and with the default limits every one of them is in
// within a minute.
TEST_F(DispatcherTest, ACrowdFromOneAddressAllGetsIn) {
  constexpr int kUsers = 500;
  Server.reset();
  StartEngine([](TEngineOptions& options) {
    options.Capacity = 600;
    options.MaxLoggedInPerAddress = 0;
  });
  for (int i = 0; i < kUsers; ++i) {
    const std::string code = std::to_string(40000 + i);
    ASSERT_EQ(Dispatcher->Directory.RegisterUser(code, RegistrationFields(code, "pw")),
              TRegisterResult::Created);
  }
  std::vector<TTestClient> crowd(kUsers);
  for (int i = 0; i < kUsers; ++i) {
    ASSERT_TRUE(crowd[i].Connect(Port)) << i;
    ASSERT_TRUE(crowd[i].SendBytes(MakeFrame(mtLogin, std::to_string(40000 + i), "pw", ""))) << i;
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int i = 0; i < kUsers; ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const auto reply = crowd[i].ReadMessage(std::max(left, 1ms));
    ASSERT_TRUE(reply) << "user " << i << " not in within a minute";
    EXPECT_EQ(reply->ResultCode, WireByte(TLoginResult::Accepted)) << i;
  }
  EXPECT_EQ(Server->ConnectedCount(), kUsers);
}

// A new name and face reach every client online (the changer too, behind its reply) as a user
// info notice; refused changes write nothing and tell nobody; the next login carries them.
TEST_F(DispatcherTest, ProfileChangeIsToldToEveryoneOnline) {
  TTestClient a = LoggedIn("10001");
  TTestClient b = LoggedIn("10002");
  ExpectPresence(a, "10001\r\n10002\r\n");
  TTestClient stranger = Connect();
  const std::string row =
      "10001\x01W\xCD\xF5\x01"
      "5.bmp\x01"
      "01";
  const auto reply = a.Request(mtUpdateProfile, "10001", "",
                               "\x01UserName=W\xCD\xF5\x01UserFace=5.bmp\x01GroupCode=99");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->MsgType, mtUpdateProfile);
  EXPECT_EQ(reply->ResultCode, WireByte(TUpdateProfileResult::Updated));
  for (TTestClient* client : {&a, &b}) {
    const auto notice = client->ReadMessage();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->MsgType, mtUserInfo);
    EXPECT_EQ(notice->FromCode, "*");
    EXPECT_EQ(notice->ResultCode, 0);
    EXPECT_EQ(notice->Content, row);
  }
  EXPECT_EQ(stranger.FrameBeforeMarker(), "");

  const std::string nul(1, '\0');
  struct TCase {
    TTestClient* Client;
    std::string Content;
    TUpdateProfileResult Result;
  };
  const std::vector<TCase> refused = {
      {&stranger, "\x01UserName=Thief", TUpdateProfileResult::NotLoggedIn},
      {&b, "\x01UserName=Thief", TUpdateProfileResult::NotLoggedIn},
      {&a, "\x01UserName=a" + nul + "b", TUpdateProfileResult::Failed},
      {&a, "\x01UserName=" + std::string(64 * 1024, 'n'), TUpdateProfileResult::Failed},
      {&a, "\x01UserFace=../../etc/passwd", TUpdateProfileResult::Failed},
      {&a, "\x01GroupCode=99", TUpdateProfileResult::Failed},
  };
  for (const TCase& c : refused) {
    SCOPED_TRACE(testing::PrintToString(c.Content.substr(0, 30)));
    EXPECT_EQ(c.Client->ResultOf(mtUpdateProfile, "10001", "", c.Content), WireByte(c.Result));
  }
  for (TTestClient* client : {&a, &b})
    EXPECT_EQ(client->FrameBeforeMarker(), "");
  const auto info = stranger.Request(mtUserInfo, "", "", "10001");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Content, row);

  a.Close();
  ExpectPresence(b, "10002\r\n");
  TTestClient later = Connect();
  const auto login = later.Request(mtLogin, "10001", "pw");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->ResultCode, 2);
  EXPECT_EQ(login->ToCode,
            "W\xCD\xF5\x01"
            "5.bmp\x01"
            "01");
}

TEST_F(DispatcherTest, TypesWithoutHandlerGetNoReply) {
  TTestClient a = LoggedIn("10001");
  for (int type : {1, 4, 10, 100, 255}) {
    ASSERT_TRUE(a.SendBytes(MakeFrame(static_cast<std::uint8_t>(type), "10001", "10001", "x")));
  }
  EXPECT_EQ(a.FrameBeforeMarker(), "");
}

TEST_F(DispatcherTest, OfflineMessagesSurviveARestartAndQueuedChatsAreKept) {
  {
    TTestClient a = LoggedIn("10001");
    ASSERT_TRUE(a.SendBytes(MakeFrame(mtChat, "", "10002", "before restart")));
    EXPECT_EQ(a.FrameBeforeMarker(), "");
    // Chats queued for an online addressee when the engine goes away are kept for it too.
    TTestClient b = LoggedIn("10002");
    ASSERT_TRUE(b.ReadMessage());  // the stored chat
    ExpectPresence(a, "10001\r\n10002\r\n");
    Dispatcher->Hold = true;
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(a.SendBytes(MakeFrame(mtChat, "", "10002", "queued " + std::to_string(i))));
    }
    // All five received and cut, none handled.
    const auto sender = PeerOf(a);
    ASSERT_NE(sender, nullptr);
    ASSERT_TRUE(Eventually(
        [&] { return sender->UncutBytes() == 0 && sender->PendingInput().Frames == 5; }));
    Server.reset();
  }
  StartEngine();
  TTestClient b = LoggedIn("10002");
  std::set<std::string> texts;
  for (int i = 0; i < 5; ++i) {
    const auto got = b.ReadMessage();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->FromCode, "10001");
    texts.insert(got->Content);
  }
  EXPECT_EQ(texts.size(), 5u);
  EXPECT_TRUE(texts.count("queued 0"));
}

// A client that stops reading costs the others nothing: chats between two others keep
// flowing while its bytes wait, and once more than the cap waits it is closed like a
// disconnect (off the online list, the others told), with one line on standard error.
TEST_F(DispatcherTest, AClientThatDoesNotReadDelaysNobodyAndIsClosedPastTheCap) {
  Server.reset();
  StartEngine([](TEngineOptions& options) { options.MaxOutputBytes = 1 << 20; });
  TTestClient a = LoggedIn("10001");
  TTestClient b = LoggedIn("10002");
  TTestClient silent = LoggedIn("10003", 4096);
  ExpectPresenceSettlesOn(a, "10001\r\n10002\r\n10003\r\n");
  ExpectPresenceSettlesOn(b, "10001\r\n10002\r\n10003\r\n");
  const auto silentPeer = PeerOf(silent);
  ASSERT_NE(silentPeer, nullptr);

  testing::internal::CaptureStderr();
  ASSERT_TRUE(ChatUntil(a, "10003", [&] { return silentPeer->UnsentBytes() > 0; }));
  // Its bytes wait, and a chat between the other two goes through all the same.
  ASSERT_TRUE(a.SendBytes(MakeFrame(mtChat, "", "10002", "meanwhile")));
  const auto meanwhile = b.ReadMessage();
  ASSERT_TRUE(meanwhile);
  EXPECT_EQ(meanwhile->Content, "meanwhile");

  std::string aList;
  ASSERT_TRUE(ChatUntil(
      a, "10003", [&] { return PeerOf(silent) == nullptr; }, &aList));
  if (aList != "10001\r\n10002\r\n")
    ExpectPresenceSettlesOn(a, "10001\r\n10002\r\n");
  ExpectPresenceSettlesOn(b, "10001\r\n10002\r\n");
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("(10003) closed"), std::string::npos) << said;
  EXPECT_TRUE(silent.ExpectClosed(30s));
  // 10003 is free again.
  TTestClient again = LoggedIn("10003");
}

// Chats from one sender to one addressee arrive in the order they were sent.
TEST_F(DispatcherTest, ChatsFromOneSenderArriveInOrder) {
  TTestClient a = LoggedIn("10001");
  TTestClient b = LoggedIn("10002");
  ExpectPresence(a, "10001\r\n10002\r\n");
  constexpr int kChats = 2000;
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < kChats; ++i) {
    const auto frame = MakeFrame(mtChat, "", "10002", std::to_string(i));
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(a.SendBytes(burst));
  for (int i = 0; i < kChats; ++i) {
    const auto got = b.ReadMessage();
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(got->Content, std::to_string(i));
  }
}

// Frames written in one go with a login among them: the chat before it goes out from nobody,
// the chats behind it wait for it and go out under the code it logged in with, in order.
TEST_F(DispatcherTest, ChatsRightBehindALoginAreSignedWithItsCode) {
  TTestClient b = LoggedIn("10002");
  TTestClient a;
  ASSERT_TRUE(a.Connect(Port));
  std::vector<std::uint8_t> burst = MakeFrame(mtChat, "", "10002", "before");
  const auto append = [&burst](const std::vector<std::uint8_t>& frame) {
    burst.insert(burst.end(), frame.begin(), frame.end());
  };
  append(MakeFrame(mtLogin, "10001", "pw", ""));
  constexpr int kChats = 50;
  for (int i = 0; i < kChats; ++i)
    append(MakeFrame(mtChat, "", "10002", "after " + std::to_string(i)));
  ASSERT_TRUE(a.SendBytes(burst));
  const auto nextChat = [&b] {
    std::unique_ptr<TMessageObject> got;
    while ((got = b.ReadMessage()) && got->MsgType == mtPresence) {
    }
    return got;
  };
  // The chat before the login is from nobody: refused, and the first to arrive is the next.
  for (int i = 0; i < kChats; ++i) {
    const auto got = nextChat();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->Content, "after " + std::to_string(i));
    EXPECT_EQ(got->FromCode, "10001");
  }
}

// A login, a registration and a look-up waiting on a locked database keep nobody else waiting:
// chats between two online users go on, and the waiting requests are answered once the lock
// is gone.
TEST_F(DispatcherTest, ChatsFlowWhileRequestsWaitForTheDatabase) {
  Server.reset();
  Db += " timeout=60";  // the requests below wait for the lock, not for a time-out
  StartEngine();
  TTestClient a = LoggedIn("10001");
  TTestClient b = LoggedIn("10002");
  ExpectPresence(a, "10001\r\n10002\r\n");

  TDbConnection locker;
  locker.SetConnectionString(Db);
  locker.Session() << "BEGIN EXCLUSIVE";
  TTestClient c = Connect();
  TTestClient d = Connect();
  ASSERT_TRUE(c.SendBytes(MakeFrame(mtLogin, "10003", "pw", "")));
  ASSERT_TRUE(d.SendBytes(MakeFrame(mtRegister, "10005", "", RegistrationFields("10005", "pw"))));
  ASSERT_TRUE(d.SendBytes(MakeFrame(mtContactList, "10001", "", "")));
  // Time for the requests to reach the database; were the locks wrong, the chats below would
  // wait for as long as the database does.
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(a.SendBytes(MakeFrame(mtChat, "", "10002", std::to_string(i))));
    const auto got = b.ReadMessage();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->Content, std::to_string(i));
  }
  locker.Session() << "COMMIT";

  const auto login = c.ReadMessage(20s);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->ResultCode, 2);
  const auto registered = d.ReadMessage(20s);
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->ResultCode, 2);
  const auto contacts = d.ReadMessage(20s);
  ASSERT_TRUE(contacts);
  EXPECT_EQ(contacts->MsgType, mtContactList);
  EXPECT_EQ(contacts->ResultCode, 2);
}

// Two connections logging in with one code while the database is asked: one is accepted, the
// other refused as online, and the online list holds the code once.
TEST_F(DispatcherTest, TwoLoginsOfOneCodeRacingThroughTheDatabaseAcceptOne) {
  Server.reset();
  Db += " timeout=60";
  StartEngine();
  TDbConnection locker;
  locker.SetConnectionString(Db);
  locker.Session() << "BEGIN EXCLUSIVE";
  TTestClient first = Connect();
  TTestClient second = Connect();
  ASSERT_TRUE(first.SendBytes(MakeFrame(mtLogin, "10003", "pw", "")));
  ASSERT_TRUE(second.SendBytes(MakeFrame(mtLogin, "10003", "pw", "")));
  std::this_thread::sleep_for(200ms);  // both past the online check, waiting on the database
  locker.Session() << "COMMIT";

  const auto one = first.ReadMessage(20s);
  const auto other = second.ReadMessage(20s);
  ASSERT_TRUE(one);
  ASSERT_TRUE(other);
  std::multiset<int> results{one->ResultCode, other->ResultCode};
  EXPECT_EQ(results, (std::multiset<int>{2, 254}));
  const auto& accepted = one->ResultCode == 2 ? one : other;
  EXPECT_EQ(accepted->Content, "10003\r\n");
  const auto& refused = one->ResultCode == 2 ? other : one;
  EXPECT_EQ(refused->ToCode, "pw");  // a refusal carries no profile
}

// A client too slow to take its notices gets the newest list once, not every list: a notice
// still waiting is replaced by the newer one, which goes behind the chats queued before it.
TEST_F(DispatcherTest, ASlowReaderGetsTheNewestListOnce) {
  // Logged in first, so each round of notices reaches it before 10001: when 10001 has a
  // round's list, the slow one has had it queued.
  TTestClient slow = LoggedIn("10002", 4096);
  TTestClient a = LoggedIn("10001");
  ExpectPresence(slow, "10002\r\n10001\r\n");
  const auto slowPeer = PeerOf(slow);
  ASSERT_NE(slowPeer, nullptr);
  int chats = 0;
  // Well past what the socket buffers take, so nothing queued later can begin to leave; and
  // below the output's soft limit, past which the sender would be read no more and the slow
  // one closed once it has taken nothing for the stall time.
  static_assert(TEngineOptions::kDefaultOutputSoftLimit > (1u << 19));
  ASSERT_TRUE(ChatUntil(a, "10002", [&] { return slowPeer->UnsentBytes() > (1u << 19); }));

  TTestClient c = LoggedIn("10003");
  ExpectPresence(a, "10002\r\n10001\r\n10003\r\n");
  TTestClient d = LoggedIn("10004");
  ExpectPresence(a, "10002\r\n10001\r\n10003\r\n10004\r\n");
  EXPECT_TRUE(slowPeer->HasUnsentPresence());

  // Now it reads: every chat, then one notice with the newest list, then the reply to a
  // request it makes after them.
  std::unique_ptr<TMessageObject> got;
  while ((got = slow.ReadMessage(30s)) && got->MsgType == mtChat)
    ++chats;
  ASSERT_TRUE(got);
  EXPECT_GT(chats, 0);
  EXPECT_EQ(got->MsgType, mtPresence);
  EXPECT_EQ(got->Content, "10002\r\n10001\r\n10003\r\n10004\r\n");
  const auto reply = slow.Request(mtUserInfo, "", "", "10001");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->MsgType, mtUserInfo);
}

TEST_F(DispatcherTest, LoadHundredClientsTwentyChatsEach) {
  constexpr int kClients = 100;
  constexpr int kChats = 20;
  for (int i = 0; i < kClients; ++i) {
    const std::string code = std::to_string(30000 + i);
    ASSERT_EQ(Dispatcher->Directory.RegisterUser(code, RegistrationFields(code, "pw")),
              TRegisterResult::Created);
  }
  std::vector<TTestClient> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Connect());
    const auto reply = clients.back().Request(mtLogin, std::to_string(30000 + i), "pw");
    ASSERT_TRUE(reply && reply->ResultCode == 2);
  }
  // Client i writes to client i+1; every client reads on its own thread, skipping presence.
  std::vector<std::thread> readers;
  std::vector<std::multiset<std::string>> received(kClients);
  for (int i = 0; i < kClients; ++i) {
    readers.emplace_back([&, i] {
      while (received[i].size() < static_cast<std::size_t>(kChats)) {
        const auto got = clients[i].ReadMessage(10s);
        if (!got)
          return;
        if (got->MsgType == mtChat)
          received[i].insert(got->FromCode + "/" + got->Content);
      }
    });
  }
  for (int n = 0; n < kChats; ++n) {
    for (int i = 0; i < kClients; ++i) {
      const std::string to = std::to_string(30000 + (i + 1) % kClients);
      ASSERT_TRUE(clients[i].SendBytes(MakeFrame(mtChat, "", to, std::to_string(n))));
    }
  }
  for (auto& reader : readers)
    reader.join();
  for (int i = 0; i < kClients; ++i) {
    const std::string from = std::to_string(30000 + (i + kClients - 1) % kClients);
    std::multiset<std::string> expected;
    for (int n = 0; n < kChats; ++n)
      expected.insert(from + "/" + std::to_string(n));
    EXPECT_EQ(received[i], expected) << "client " << i;
  }
}

}  // namespace
