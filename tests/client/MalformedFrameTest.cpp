// A fake server socket accepts the login and then sends a malformed or hostile frame: the
// client must neither crash nor stall. A bad FrameLength, or a connection cut mid-frame, ends
// the connection (status 0); anything else is read past, which a presence marker sent after
// it proves.

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <cstring>
#include <random>
#include <string>

#include "ClientTestSupport.h"
#include "MessageTypes.h"
#include "TMessageObject.h"
#include "TTestClient.h"
#include "qel/qelImCore.h"

namespace {

QByteArray Bytes(const std::vector<std::uint8_t>& frame) {
  return QByteArray(reinterpret_cast<const char*>(frame.data()),
                    static_cast<qsizetype>(frame.size()));
}

QByteArray Frame(std::uint8_t type, const std::string& from, const std::string& to,
                 const std::string& content, std::uint8_t result = 0) {
  std::vector<std::uint8_t> frame = MakeFrame(type, from, to, content);
  // Offset 17 counts the 4-byte FrameLength, the type byte and three 4-byte string lengths; with
  // from "10002", to "10001" and content "ab", ResultCode sits at 17 + 12 = 29.
  frame[17 + from.size() + to.size() + content.size()] = result;  // ResultCode follows Content
  return Bytes(frame);
}

// The four bytes of value in host order, used for the length fields of hand-built frames.
QByteArray Int32(std::int32_t value) {
  return QByteArray(reinterpret_cast<const char*>(&value), 4);
}

// A frame whose parts are given as they are, lengths included; body holds FrameLength - 1
// bytes, or the frames after it are misread.
QByteArray RawFrame(std::int32_t frameLength, std::uint8_t type, const QByteArray& body) {
  return Int32(frameLength) + QByteArray(1, static_cast<char>(type)) + body;
}

// Either is for payloads whose outcome is not fixed, such as random noise that may or may not read
// as a bad FrameLength; the test then only asks that the client settles.
enum class TExpect { Stays, Closes, Either };

struct TCase {
  const char* Name;
  QByteArray Payload;
  TExpect Expect;
  // With no marker sent, only the client going offline can end the wait for such a case.
  bool CloseAfter = false;  // the fake server hangs up right after the payload
};

std::vector<TCase> Cases() {
  // Taking off 58 and the ten bytes of "10002" and "10001" makes this chat's FrameLength exactly 1
  // << 20, one below the length the case before it sends.
  const std::string hugeChat((std::size_t{1} << 20) - 58 - 10, 'x');
  std::string manyCodes;
  // Each code is 7 digits plus CRLF, so 100,000 of them make 900,000 bytes of content, still under
  // the 1 MiB limit.
  for (int i = 0; i < 100000; ++i)
    manyCodes += std::to_string(1000000 + i) + "\r\n";
  // A fixed seed gives the same noise on every run, so a failure can be repeated.
  std::mt19937 random(20240501);
  QByteArray noise(4096, '\0');
  for (char& c : noise)
    c = static_cast<char>(random());
  // What follows the strings in a frame: ResultCode, 8 zero bytes, a block length of 32 and the
  // block; with three 4-byte string lengths before it the body is 12 + 1 + 8 + 4 + 32 = 57 bytes,
  // matching FrameLength 58.
  const QByteArray tail =
      QByteArray(1, '\0') + QByteArray(8, '\0') + Int32(32) + QByteArray(32, '\0');
  return {
      {"length 57", Int32(57) + QByteArray(57, '\0'), TExpect::Closes},
      {"length -1", Int32(-1), TExpect::Closes},
      {"length above 1 MiB", Int32((1 << 20) + 1), TExpect::Closes},
      {"chat of 1 MiB", Frame(mtChat, "10002", "10001", hugeChat), TExpect::Stays},
      {"string longer than its frame",
       RawFrame(58, mtChat,
                (Int32(5) + "10002" + Int32(0) + Int32(0x7FFFFFFF) + "ab").leftJustified(57, '\0')),
       TExpect::Stays},
      {"negative string lengths",
       RawFrame(58, mtChat, Int32(-5) + Int32(INT32_MIN) + Int32(-1) + tail), TExpect::Stays},
      {"block length 1000",
       RawFrame(58 + 5, mtChat,
                Int32(5) + "10002" + Int32(0) + Int32(0) + QByteArray(9, '\0') + Int32(1000) +
                    QByteArray(32, '\x41')),
       TExpect::Stays},
      {"presence of 100,000 codes", Frame(mtPresence, "*", "", manyCodes), TExpect::Stays},
      {"contact list of garbage",
       Frame(mtContactList, "", "", std::string(noise.constData(), 4096), 2), TExpect::Stays},
      {"contact list without separators", Frame(mtContactList, "", "", "\x01\x01\n\n\x01", 2),
       TExpect::Stays},
      {"second login reply", Frame(mtLogin, "x", "\x01\x01", "a\r\n", 2), TExpect::Stays},
      {"chat from a path with tokens",
       Frame(mtChat, "../../etc/passwd", "10001", "/{e:../../etc/passwd} <img src=x>"),
       TExpect::Stays},
      {"chat in broken GBK", Frame(mtChat, "\x81\xFF\x80", "10001", "\x81\x30\xFF\xFE\x81"),
       TExpect::Stays},
      {"unknown types", Frame(1, "", "", "") + Frame(200, "", "", ""), TExpect::Stays},
      {"user info of garbage", Frame(mtUserInfo, "", "", "\x01\x01\x01\n\x01", 0), TExpect::Stays},
      {"cut mid-frame", Frame(mtChat, "10002", "10001", "half").left(30), TExpect::Closes, true},
      {"noise", noise, TExpect::Either},
  };
}

// Accepts one client, answers its login with 2 and then writes the payload and, unless it
// hangs up, a presence marker.
class TFakeServer {
 public:
  explicit TFakeServer(const TCase& test) : Test(test) {
    Listener.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&Listener, &QTcpServer::newConnection, [this] {
      // The socket is a child of Listener, so it goes when the TFakeServer does.
      Peer = Listener.nextPendingConnection();
      QObject::connect(Peer, &QTcpSocket::readyRead, [this] { Answer(); });
    });
  }
  std::uint16_t Port() const { return Listener.serverPort(); }

 private:
  void Answer() {
    Received += Peer->readAll();
    // Waits until at least 4 bytes of the login have come; Answered keeps later reads from sending
    // the reply a second time.
    if (Answered || Received.size() < 4)
      return;
    Answered = true;
    // ResultCode 2 is what the client must take as Accepted, as the test asserts right after
    // Login.
    Peer->write(Frame(mtLogin, "10001",
                      "A\x01"
                      "1.bmp\x01"
                      "01",
                      "10001\r\n", 2));
    Peer->write(Test.Payload);
    if (Test.CloseAfter) {
      Peer->flush();
      Peer->disconnectFromHost();
      return;
    }
    // A presence notice of its own: the client can report it only after reading past the payload.
    Peer->write(Frame(mtPresence, "*", "", "MARKER\r\n"));
  }

  // A reference: the TCase must outlive the server, which holds in the loop because the vector
  // from Cases() lives until the loop ends.
  const TCase& Test;
  QTcpServer Listener;
  QTcpSocket* Peer = nullptr;
  QByteArray Received;
  bool Answered = false;
};

TEST(MalformedFrameTest, HostileFramesNeitherCrashNorStallTheClient) {
  const auto creator = GetCoreCreator();
  ASSERT_NE(creator, nullptr);
  // One client for all cases, so contacts and waiting messages build up and are checked after the
  // loop.
  const auto client = creator->GetImClient();
  for (const TCase& test : Cases()) {
    SCOPED_TRACE(test.Name);
    TFakeServer server(test);
    client->SetServer("127.0.0.1", server.Port());
    ASSERT_EQ(client->Login("10001", "pw"), TLoginResult::Accepted);
    bool marked = false;
    const bool settled = WaitUntil([&] {
      // Reading the status only when HasUsersStatus reports one keeps an older presence list from
      // being mistaken for the marker.
      if (client->HasUsersStatus() && client->GetUsersStatus() == "MARKER\r\n")
        marked = true;
      return marked || client->GetStatus() == IqelImClient::csOffline;
    });
    ASSERT_TRUE(settled);
    if (test.Expect == TExpect::Stays) {
      EXPECT_TRUE(marked);
      EXPECT_EQ(client->GetStatus(), IqelImClient::csOnline);
    } else if (test.Expect == TExpect::Closes) {
      EXPECT_FALSE(marked);
      EXPECT_EQ(client->GetStatus(), IqelImClient::csOffline);
    }
    // Each case brings a new fake server on a new port, so the client must be offline before the
    // next Login.
    client->Logout();
  }
  // What the stays-cases delivered is there, under the senders' codes as they came.
  std::map<QString, int> waiting;
  for (const auto& item : client->GetContacts())
    waiting[item->GetUserCode()] = item->GetMessageCount();
  // The 1 MiB chat and the block-length-1000 frame both come from "10002", hence at least one.
  EXPECT_GE(waiting[QStringLiteral("10002")], 1);
  EXPECT_EQ(waiting[QStringLiteral("../../etc/passwd")], 1);
}

}  // namespace
