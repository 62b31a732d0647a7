// The client core over TLS against a real qelTikoServer started with --init --tls-self-signed
// and the TLS options: logins, chats with a client on the plain port, a contact list larger
// than a TLS record, presence, and servers whose certificate does not verify.

#include <gtest/gtest.h>

#include <QSslSocket>
#include <filesystem>

#include "ClientTestSupport.h"
#include "MessageTypes.h"
#include "TQelServerProcess.h"
#include "TTempFolder.h"
#include "TTestClient.h"
#include "TTlsSelfSigned.h"
#include "qel/qelImCore.h"

namespace {

class TlsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QSslSocket::supportsSsl());
    QString error;
    // The test registers hundreds of accounts from one address.
    ASSERT_TRUE(Server.Start(error, /*withTls=*/true, {"--registrations-per-minute", "0"}))
        << error.toStdString();
    Creator = GetCoreCreator();
    ASSERT_NE(Creator, nullptr);
    Client = Creator->GetImClient();
    Client->SetServer(QStringLiteral("127.0.0.1"), Server.TlsPort());
    Client->SetTls(true, QString::fromStdString(Server.CertFile().string()));
  }
  void TearDown() override {
    if (Client)
      Client->Logout();
  }

  std::uint8_t Register(const QString& code) {
    const auto info = Client->GetUserInfo();
    info->SetValue("UserCode", code);
    info->SetValue("UserName", "name of " + code);
    info->SetValue("UserPass", "pw");
    info->SetValue("UserFace", "2.bmp");
    info->SetValue("GroupCode", "01");
    return Client->RegisterUser();
  }

  TQelServerProcess Server;
  std::shared_ptr<IqelCoreCreator> Creator;
  std::shared_ptr<IqelImClient> Client;
};

}  // namespace

TEST_F(TlsClientTest, ATlsClientChatsWithAPlainClientBothWays) {
  // Enough accounts with long names that the contact list takes several TLS records.
  constexpr int kAccounts = 300;
  {
    TTestClient registrar(Server.Port());
    for (int i = 0; i < kAccounts; ++i) {
      const std::string code = std::to_string(20000 + i);
      const std::string fields = "\x01UserCode=" + code + "\x01UserName=" + std::string(45, 'n') +
                                 "\x01UserPass=pw\x01UserFace=1.bmp\x01GroupCode=01";
      ASSERT_TRUE(registrar.SendBytes(MakeFrame(mtRegister, code, "", fields)));
    }
    for (int i = 0; i < kAccounts; ++i) {
      const auto reply = registrar.ReadMessage(std::chrono::seconds(60));
      ASSERT_NE(reply, nullptr) << i;
      ASSERT_EQ(reply->ResultCode, 2) << i;
    }
  }
  EXPECT_EQ(Register("10001"), IqelImClient::rrRegistered);  // over TLS
  ASSERT_TRUE(RegisterRaw(Server.Port(), "10002", "B", "pw"));

  TTestClient plain(Server.Port());
  ASSERT_EQ(plain.Request(mtLogin, "10002", "pw")->ResultCode, 2);
  ASSERT_EQ(Client->Login("10001", "pw"), TLoginResult::Accepted);
  EXPECT_TRUE(Client->GetConnectError().isEmpty());
  EXPECT_TRUE(WaitUntil([&] { return Client->GetContacts().size() == kAccounts + 2; }))
      << Client->GetContacts().size();
  // Presence reaches both sides, whichever port they came through.
  EXPECT_TRUE(WaitUntil(
      [&] { return Client->HasUsersStatus() && Client->GetUsersStatus().contains("10002"); }));

  Client->SendText("10002", QStringLiteral("你好, over TLS"), TqelMessageFont());
  const auto sent = ReadType(plain, mtChat);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->FromCode, "10001");
  EXPECT_EQ(sent->Content, Gbk(QStringLiteral("你好, over TLS")));

  std::shared_ptr<IqelTikoGroupItem> announced;
  Client->SetOnNewMessage([&](std::shared_ptr<IqelTikoGroupItem> item) { announced = item; });
  ASSERT_TRUE(plain.SendBytes(MakeFrame(mtChat, "", "10001", Gbk(QStringLiteral("收到")))));
  ASSERT_TRUE(WaitUntil([&] { return announced != nullptr; }));
  EXPECT_EQ(announced->GetUserCode(), "10002");
  const auto received = announced->PopMessage();
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(received->GetText(), QStringLiteral("收到"));
  Client->SetOnNewMessage(nullptr);

  // The plain client sees the TLS one go.
  Client->Logout();
  EXPECT_TRUE(WaitUntil([&] {
    const auto notice = plain.ReadMessage(std::chrono::milliseconds(100));
    return notice && notice->MsgType == mtPresence &&
           notice->Content.find("10001") == std::string::npos;
  }));
}

// A certificate that does not verify is a failure to connect, with the reason, for login and
// registration alike; nothing is sent in clear text instead.
TEST_F(TlsClientTest, ACertificateThatDoesNotVerifyGivesResultZeroAndSaysWhy) {
  ASSERT_TRUE(RegisterRaw(Server.Port(), "10001", "A", "pw"));
  TTempFolder other("qel-client-ca");
  const auto otherCert = other.Path() / "cert.pem";
  TTlsSelfSigned::Write(otherCert, other.Path() / "key.pem", {"127.0.0.1"});
  struct TCase {
    const char* Name;
    QString CaFile;
  };
  const TCase cases[] = {
      {"another certificate", QString::fromStdString(otherCert.string())},
      {"the system's CAs only", QString()},
  };
  for (const TCase& c : cases) {
    Client->SetTls(true, c.CaFile);
    EXPECT_EQ(Client->Login("10001", "pw"), TLoginResult::NoReply) << c.Name;
    EXPECT_TRUE(Client->GetConnectError().contains("certificate"))
        << c.Name << ": " << Client->GetConnectError().toStdString();
    EXPECT_EQ(Register("10003"), IqelImClient::rrTimeout) << c.Name;
    EXPECT_FALSE(Client->GetConnectError().isEmpty()) << c.Name;
    EXPECT_EQ(Client->GetStatus(), IqelImClient::csOffline);
  }
  // A CA file that holds no certificate is said so, before anything connects.
  Client->SetTls(true, QString::fromStdString((other.Path() / "key.pem").string()));
  EXPECT_EQ(Client->Login("10001", "pw"), TLoginResult::NoReply);
  EXPECT_TRUE(Client->GetConnectError().contains("CAFile"))
      << Client->GetConnectError().toStdString();
  // The TLS port with TLS off: the server's handshake time-out, not a login.
  Client->SetTls(false);
  EXPECT_NE(Client->Login("10001", "pw"), TLoginResult::Accepted);
  // Nothing was registered by the refused attempts.
  Client->SetServer(QStringLiteral("127.0.0.1"), Server.Port());
  EXPECT_EQ(Client->Login("10003", "pw"), TLoginResult::NoSuchUser);
  EXPECT_EQ(Client->Login("10001", "pw"), TLoginResult::Accepted);
}
