// The client of qel_imcore, reached through GetCoreCreator as a program reaches it, against a
// real qelTikoServer: registration and login outcomes, presence, chats with their font record,
// offline delivery, strangers, logout and a server that goes away.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <cstring>
#include <filesystem>

#include "ClientTestSupport.h"
#include "MessageTypes.h"
#include "TClosedPort.h"
#include "TQelServerProcess.h"
#include "TTestClient.h"
#include "qel/qelImCore.h"

namespace {

class ImClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(Server.Start(error)) << error.toStdString();
    Creator = GetCoreCreator();
    ASSERT_NE(Creator, nullptr);
    Client = Creator->GetImClient();
    Client->SetServer(QStringLiteral("127.0.0.1"), Server.Port());
  }
  void TearDown() override {
    if (Client)
      Client->Logout();
  }

  std::uint8_t Register(const QString& code, const QString& name, const QString& password) {
    const auto info = Client->GetUserInfo();
    info->SetValue("UserCode", code);
    info->SetValue("UserName", name);
    info->SetValue("UserPass", password);
    info->SetValue("UserFace", "2.bmp");
    info->SetValue("GroupCode", "01");
    return Client->RegisterUser();
  }

  std::shared_ptr<IqelTikoGroupItem> Contact(const QString& code) const {
    for (const auto& item : Client->GetContacts()) {
      if (item->GetUserCode() == code)
        return item;
    }
    return nullptr;
  }

  // Accounts 10001 and 10002; 10002 logs in over peer, then the client as 10001.
  void LogInWithPeer(TTestClient& peer) {
    ASSERT_TRUE(RegisterRaw(Server.Port(), "10001", "A", "pw"));
    ASSERT_TRUE(RegisterRaw(Server.Port(), "10002", "B", "pw"));
    ASSERT_TRUE(peer.Connect(Server.Port()));
    ASSERT_EQ(peer.ResultOf(mtLogin, "10002", "pw"), 2);
    ASSERT_EQ(Client->Login("10001", "pw"), TLoginResult::Accepted);
  }

  TQelServerProcess Server;
  std::shared_ptr<IqelCoreCreator> Creator;
  std::shared_ptr<IqelImClient> Client;
};

TEST_F(ImClientTest, RegistrationAndLoginOutcomes) {
  EXPECT_EQ(Register("10001", QStringLiteral("小明"), "pw"), IqelImClient::rrRegistered);
  EXPECT_EQ(Register("10001", QStringLiteral("又一个"), "pw"), IqelImClient::rrCodeTaken);
  ASSERT_TRUE(RegisterRaw(Server.Port(), "10002", QStringLiteral("乙"), "pw2"));
  EXPECT_EQ(Client->GetStatus(), IqelImClient::csOffline);  // registration left no connection

  EXPECT_EQ(Client->Login("10009", "pw"), TLoginResult::NoSuchUser);
  EXPECT_EQ(Client->Login("10001", "PW"), TLoginResult::WrongPassword);
  {
    TTestClient other(Server.Port());
    ASSERT_EQ(other.ResultOf(mtLogin, "10002", "pw2"), 2);
    EXPECT_EQ(Client->Login("10002", "pw2"), TLoginResult::OnlineAlready);
  }
  EXPECT_EQ(Client->GetStatus(), IqelImClient::csOffline);

  ASSERT_EQ(Client->Login("10001", "pw"), TLoginResult::Accepted);
  EXPECT_EQ(Client->GetStatus(), IqelImClient::csOnline);
  const auto info = Client->GetUserInfo();
  EXPECT_EQ(info->GetValue("UserCode"), "10001");
  EXPECT_EQ(info->GetValue("UserName"), QStringLiteral("小明"));
  EXPECT_EQ(info->GetValue("UserFace"), "2.bmp");
  ASSERT_TRUE(Client->HasUsersStatus());
  EXPECT_EQ(Client->GetUsersStatus(), "10001\r\n");
  // The contact list is asked for at login: the starter SQL lists every account.
  EXPECT_TRUE(WaitUntil([&] { return Contact("10002") != nullptr; }));
  EXPECT_EQ(Contact("10002")->GetUserName(), QStringLiteral("乙"));
  // Logged in already under this code: no second login is sent.
  EXPECT_EQ(Client->Login("10001", "pw"), TLoginResult::Accepted);
  // A registration while logged in goes over the same connection.
  EXPECT_EQ(Register("10003", QStringLiteral("丙"), "pw"), IqelImClient::rrRegistered);
  EXPECT_EQ(Client->GetStatus(), IqelImClient::csOnline);
}

TEST_F(ImClientTest, NoServerGivesTimeoutCodeAtOnce) {
  const TClosedPort closed;
  ASSERT_NE(closed.Port(), 0);
  for (const auto& [host, port] :
       {std::pair<QString, int>{"127.0.0.1", closed.Port()}, {"", 9000}, {"127.0.0.1", 0}}) {
    Client->SetServer(host, port);
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(Client->Login("10001", "pw"), TLoginResult::NoReply);
    EXPECT_EQ(Register("10001", "A", "pw"), IqelImClient::rrTimeout);
    EXPECT_LE(clock.elapsed(), 2 * IqelImClient::kReplyTimeoutMs);
    EXPECT_EQ(Client->GetStatus(), IqelImClient::csOffline);
  }
}

// A server that accepts and never answers: Login gives up after its time-out, and a Login or
// RegisterUser entered from an event during the wait returns at once without sending.
TEST_F(ImClientTest, SilentServerTimesOutAndReenteredCallsSendNothing) {
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  QByteArray received;
  QObject::connect(&silent, &QTcpServer::newConnection, [&] {
    QTcpSocket* peer = silent.nextPendingConnection();
    QObject::connect(peer, &QTcpSocket::readyRead,
                     [&received, peer] { received += peer->readAll(); });
  });
  Client->SetServer("127.0.0.1", silent.serverPort());
  std::vector<int> reentered;
  QTimer::singleShot(200, [&] {
    reentered.push_back(WireByte(Client->Login("10001", "pw")));
    reentered.push_back(Client->RegisterUser());
  });
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(Client->Login("10001", "pw"), TLoginResult::NoReply);
  EXPECT_GE(clock.elapsed(), IqelImClient::kReplyTimeoutMs - 100);
  EXPECT_EQ(reentered, (std::vector<int>{WireByte(TLoginResult::Failed), IqelImClient::rrUnknown}));
  // Exactly the one login frame: 62 bytes plus code, password and the replay field.
  EXPECT_EQ(received.size(), static_cast<qsizetype>(62 + 5 + 2 + 1 + std::strlen(kReplayAckField)));
  EXPECT_EQ(Client->GetStatus(), IqelImClient::csOffline);
}

TEST_F(ImClientTest, PresenceReachesBothSides) {
  ASSERT_TRUE(RegisterRaw(Server.Port(), "10003", "C", "pw"));
  TTestClient b;
  ASSERT_NO_FATAL_FAILURE(LogInWithPeer(b));
  EXPECT_EQ(Client->GetUsersStatus(), "10002\r\n10001\r\n");
  const auto notice = ReadType(b, mtPresence);
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->Content, "10002\r\n10001\r\n");
  {
    TTestClient c(Server.Port());
    ASSERT_EQ(c.ResultOf(mtLogin, "10003", "pw"), 2);
    ASSERT_TRUE(WaitUntil([&] { return Client->HasUsersStatus(); }));
    EXPECT_EQ(Client->GetUsersStatus(), "10002\r\n10001\r\n10003\r\n");
    EXPECT_FALSE(Client->HasUsersStatus());
  }
  ASSERT_TRUE(WaitUntil([&] { return Client->HasUsersStatus(); }));
  EXPECT_EQ(Client->GetUsersStatus(), "10002\r\n10001\r\n");
}

TEST_F(ImClientTest, ChatWithFontRecordAndEmoticonTokenArrivesIntact) {
  TTestClient b;
  ASSERT_NO_FATAL_FAILURE(LogInWithPeer(b));

  QFont font(QStringLiteral("宋体"));
  font.setPointSize(14);
  font.setBold(true);
  font.setUnderline(true);
  const TqelMessageFont record = FontToMessageFont(font, QColor(0x12, 0x34, 0x56));
  const QString text = QStringLiteral("你好 /{e:smile.gif} 😀!");
  Client->SendText("10002", text, record);
  const auto sent = ReadType(b, mtChat);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->FromCode, "10001");
  EXPECT_EQ(sent->Content, Gbk(QStringLiteral("你好 /{e:smile.gif} ?!")));
  EXPECT_EQ(std::memcmp(sent->ExtraBlock.data(), &record, sizeof record), 0);
  EXPECT_EQ(record.Color, 0x563412u);
  EXPECT_EQ(record.Size, 14);
  EXPECT_EQ(record.Style, TqelMessageFont::kBold | TqelMessageFont::kUnderline);

  // The other way: B's block comes back byte for byte on the contact's item.
  TMessageObject reply;
  reply.MsgType = mtChat;
  reply.ToCode = "10001";
  reply.Content = Gbk(QStringLiteral("收到 /{e:ok.gif}"));
  for (std::size_t i = 0; i < reply.ExtraBlock.size(); ++i)
    reply.ExtraBlock[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::shared_ptr<IqelTikoGroupItem> announced;
  Client->SetOnNewMessage([&](std::shared_ptr<IqelTikoGroupItem> item) { announced = item; });
  ASSERT_TRUE(b.SendMessage(reply));
  ASSERT_TRUE(WaitUntil([&] { return announced != nullptr; }));
  EXPECT_EQ(announced->GetUserCode(), "10002");
  const auto received = announced->PopMessage();
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(received->GetText(), QStringLiteral("收到 /{e:ok.gif}"));
  EXPECT_EQ(std::memcmp(&received->GetFont(), reply.ExtraBlock.data(), 32), 0);
  EXPECT_LE(std::abs(received->GetSendTime().secsTo(QDateTime::currentDateTime())), 60);
  Client->SetOnNewMessage(nullptr);
}

TEST_F(ImClientTest, OfflineChatsArriveAtNextLoginOldestFirst) {
  ASSERT_TRUE(RegisterRaw(Server.Port(), "10001", "A", "pw"));
  ASSERT_TRUE(RegisterRaw(Server.Port(), "10002", "B", "pw"));
  TTestClient b(Server.Port());
  ASSERT_EQ(b.ResultOf(mtLogin, "10002", "pw"), 2);
  const auto file = Server.DataDir() / "temp" / "10001.dat";
  for (const char* text : {"first", "second", "third"}) {
    std::error_code ignored;
    const auto before = std::filesystem::file_size(file, ignored);
    ASSERT_TRUE(b.SendBytes(MakeFrame(mtChat, "", "10001", text)));
    // Stored before the next is sent, so the server stamps them in this order.
    ASSERT_TRUE(WaitUntil([&] {
      std::error_code error;
      const auto size = std::filesystem::file_size(file, error);
      return !error && (before == static_cast<std::uintmax_t>(-1) || size > before);
    }));
  }
  ASSERT_EQ(Client->Login("10001", "pw"), TLoginResult::Accepted);
  std::shared_ptr<IqelTikoGroupItem> b_item;
  ASSERT_TRUE(WaitUntil([&] {
    b_item = Contact("10002");
    return b_item && b_item->GetMessageCount() == 3;
  }));
  for (const char* expected : {"first", "second", "third"}) {
    const auto message = b_item->PopMessage();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->GetText(), expected);
  }
  EXPECT_EQ(b_item->PopMessage(), nullptr);
}

// A server killed while it replays kept chats loses none of them: they leave its disk only
// when the client acknowledges them, which the client core does once it has taken them all.
TEST_F(ImClientTest, KeptChatsSurviveAServerKilledDuringTheirReplay) {
  constexpr int kChats = 600;
  ASSERT_TRUE(RegisterRaw(Server.Port(), "10001", "A", "pw"));
  ASSERT_TRUE(RegisterRaw(Server.Port(), "10002", "B", "pw"));
  {
    TTestClient b(Server.Port());
    ASSERT_EQ(b.ResultOf(mtLogin, "10002", "pw"), 2);
    for (int i = 0; i < kChats; ++i)
      ASSERT_TRUE(b.SendBytes(MakeFrame(mtChat, "", "10001", std::to_string(i))));
    ASSERT_EQ(b.FrameBeforeMarker(), "");
  }
  {
    // Takes a part, as a slow reader would, and loses the rest with the server.
    TTestClient a(Server.Port());
    const std::string announce = std::string(1, kFieldSeparator) + kReplayAckField;
    ASSERT_EQ(a.ResultOf(mtLogin, "10001", "pw", announce), 2);
    const auto announcement = a.ReadMessage();
    ASSERT_TRUE(announcement);
    EXPECT_EQ(announcement->Content, std::to_string(kChats));
    for (int i = 0; i < 100; ++i)
      ASSERT_TRUE(a.ReadMessage());
    Server.Kill();
  }
  QString error;
  ASSERT_TRUE(Server.Restart(error)) << error.toStdString();
  Client->SetServer(QStringLiteral("127.0.0.1"), Server.Port());
  ASSERT_EQ(Client->Login("10001", "pw"), TLoginResult::Accepted);
  std::shared_ptr<IqelTikoGroupItem> sender;
  ASSERT_TRUE(WaitUntil([&] {
    sender = Contact("10002");
    return sender && sender->GetMessageCount() == kChats;
  }));
  for (int i = 0; i < kChats; ++i) {
    const auto message = sender->PopMessage();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->GetText(), QString::number(i));
  }
  // Acknowledged: gone from the server's disk.
  const auto file = Server.DataDir() / "temp" / "10001.dat";
  EXPECT_TRUE(WaitUntil([&] {
    std::error_code ignored;
    return std::filesystem::file_size(file, ignored) == 0;
  }));
}

TEST_F(ImClientTest, ChatFromCodeOutsideContactListMakesStrangerItem) {
  ASSERT_TRUE(RegisterRaw(Server.Port(), "10001", "A", "pw"));
  ASSERT_EQ(Client->Login("10001", "pw"), TLoginResult::Accepted);
  ASSERT_TRUE(WaitUntil([&] { return Contact("10001") != nullptr; }));
  // Registered after the contact list was fetched: not in it.
  ASSERT_TRUE(RegisterRaw(Server.Port(), "10005", QStringLiteral("路人"), "pw"));
  TTestClient stranger(Server.Port());
  ASSERT_EQ(stranger.ResultOf(mtLogin, "10005", "pw"), 2);
  ASSERT_TRUE(stranger.SendBytes(MakeFrame(mtChat, "", "10001", "hello")));
  std::shared_ptr<IqelTikoGroupItem> item;
  ASSERT_TRUE(WaitUntil([&] {
    item = Contact("10005");
    return item && item->GetUserName() == QStringLiteral("路人");
  }));
  const auto message = item->PopMessage();
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->GetText(), "hello");
  EXPECT_EQ(Client->GetContacts().back(), item);  // strangers come last
}

// The own account over the client's connection: a new password counts from the next login,
// and a new name and face reach another user online and the next login.
TEST_F(ImClientTest, OwnPasswordAndProfileChange) {
  TTestClient peer;
  ASSERT_NO_FATAL_FAILURE(LogInWithPeer(peer));
  EXPECT_EQ(Client->ChangePassword("wrong", "new"), IqelImClient::arWrongPassword);
  EXPECT_EQ(Client->ChangePassword("pw", ""), IqelImClient::arFailed);
  EXPECT_EQ(Client->ChangePassword("pw", QStringLiteral("新密码")), IqelImClient::arDone);

  EXPECT_EQ(Client->UpdateProfile(QStringLiteral("小明"), "../x.bmp"), IqelImClient::arFailed);
  EXPECT_EQ(Client->UpdateProfile(QStringLiteral("小明"), "3.bmp"), IqelImClient::arDone);
  EXPECT_EQ(Client->GetUserInfo()->GetValue("UserName"), QStringLiteral("小明"));
  EXPECT_EQ(Client->GetUserInfo()->GetValue("UserFace"), "3.bmp");
  const auto notice = ReadType(peer, mtUserInfo);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->FromCode, "*");
  EXPECT_EQ(notice->Content, "10001\x01" + Gbk(QStringLiteral("小明")) +
                                 "\x01"
                                 "3.bmp\x01"
                                 "01");

  // The other user's change reaches the client's contact list.
  ASSERT_TRUE(WaitUntil([&] { return Contact("10002") != nullptr; }));
  // A presence notice, paced, may still come before the reply.
  ASSERT_TRUE(peer.SendBytes(
      MakeFrame(mtUpdateProfile, "10002", "", "\x01UserName=Bee\x01UserFace=4.bmp")));
  const auto updated = ReadType(peer, mtUpdateProfile);
  ASSERT_TRUE(updated);
  ASSERT_EQ(updated->ResultCode, WireByte(TUpdateProfileResult::Updated));
  EXPECT_TRUE(WaitUntil([&] { return Contact("10002")->GetUserName() == "Bee"; }));
  EXPECT_EQ(Contact("10002")->GetUserFace(), "4.bmp");

  Client->Logout();
  EXPECT_EQ(Client->ChangePassword("pw", "x"), IqelImClient::arNoReply);  // offline: nothing sent
  EXPECT_EQ(Client->Login("10001", "pw"), TLoginResult::WrongPassword);
  EXPECT_EQ(Client->Login("10001", QStringLiteral("新密码")), TLoginResult::Accepted);
  EXPECT_EQ(Client->GetUserInfo()->GetValue("UserName"), QStringLiteral("小明"));
}

TEST_F(ImClientTest, LogoutAndServerStopBothGiveStatusZero) {
  TTestClient b;
  ASSERT_NO_FATAL_FAILURE(LogInWithPeer(b));
  Client->GetUsersStatus();
  Client->Logout();
  EXPECT_EQ(Client->GetStatus(), IqelImClient::csOffline);
  EXPECT_EQ(Client->GetUsersStatus(), "");
  // The server saw the connection close: B is told that only B is online.
  std::unique_ptr<TMessageObject> notice;
  do {
    notice = ReadType(b, mtPresence);
  } while (notice && notice->Content != "10002\r\n");
  ASSERT_NE(notice, nullptr);
  // Nothing is sent while offline.
  Client->SendText("10002", "lost", TqelMessageFont());

  ASSERT_EQ(Client->Login("10001", "pw"), TLoginResult::Accepted);
  Client->SendText("10002", "marker", TqelMessageFont());
  const auto next = ReadType(b, mtChat);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->Content, "marker");

  EXPECT_TRUE(Server.Stop());
  EXPECT_TRUE(WaitUntil([&] { return Client->GetStatus() == IqelImClient::csOffline; }));
  EXPECT_EQ(Client->GetUsersStatus(), "");
  EXPECT_EQ(Client->Login("10001", "pw"), TLoginResult::NoReply);
}

}  // namespace
