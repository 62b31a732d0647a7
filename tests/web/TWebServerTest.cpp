// The web port of a real server (engine, dispatcher, SQLite) on 127.0.0.1: the page's files,
// the WebSocket upgrade and its refusals, chats between a web client and a desktop (TCP) one,
// and the limits a web connection is held to.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "Eventually.h"
#include "MessageTypes.h"
#include "TCFGObject.h"
#include "TFirstRun.h"
#include "TJsonValue.h"
#include "TServerControl.h"
#include "TServerMetrics.h"
#include "TTempFolder.h"
#include "TTestClient.h"
#include "TTlsContext.h"
#include "TTlsSelfSigned.h"
#include "TWebSocketTestClient.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Computes the Sec-WebSocket-Accept value without the server's code: the key plus the WebSocket
// protocol's fixed GUID, hashed with SHA-1 into 20 bytes, then base64-encoded, which gives 28
// characters.
std::string ExpectedAccept(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Base64 of 20 bytes takes 4 * ceil(20 / 3) = 28 characters, and EVP_EncodeBlock adds a
  // terminating NUL, so 64 bytes is ample; the string is built from the returned length, not up to
  // the NUL.
  unsigned char encoded[64];
  const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

TJsonValue Json(const std::optional<std::string>& text) {
  TJsonValue value;
  EXPECT_TRUE(text.has_value());
  if (text) {
    EXPECT_TRUE(TJsonValue::Parse(*text, value)) << *text;
  }
  return value;
}

// -1 marks a missing or non-numeric member; ReadType(client, -1) relies on this to match objects
// with no type, which is how the server's error answers look.
double NumberOf(const TJsonValue& value, const char* name) {
  const TJsonValue* member = value.Member(name);
  return member != nullptr && member->Number() != nullptr ? *member->Number() : -1;
}

std::string TextOf(const TJsonValue& value, const char* name) {
  const TJsonValue* member = value.Member(name);
  return member != nullptr && member->String() != nullptr ? *member->String() : "<none>";
}

// Each test gets its own data folder and a server whose plain and web listeners both take a free
// port; subclasses set Origins or CertFile first and then call this SetUp, which copies them into
// the listener.
class TWebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data folder is created before TCFGObject reads its configuration from it.
    TFirstRun::Create(Data, TFirstRun::kDefaultPort);
    Cfg = std::make_unique<TCFGObject>(Data);
    TServerControl::TWebListener web;
    // Port 0 lets the system choose; the real port is read back with BoundWebPort once Start has
    // run.
    web.Port = 0;
    web.Origins = Origins;
    if (!CertFile.empty()) {
      TTlsSelfSigned::Write(CertFile, Temp.Path() / "key.pem", {"127.0.0.1"});
      TServerControl::TTlsListener tls;
      tls.Context = TTlsContext::Load(CertFile, (Temp.Path() / "key.pem").string());
      Control.SetTls(tls);
      web.Tls = true;
    }
    Control.SetWeb(web);
    // A fatal assertion in SetUp ends the test before its body runs, so no test runs against a
    // server that failed to start.
    ASSERT_TRUE(Control.Start(0, *Cfg));
    WebPort = Control.BoundWebPort();
    // Zero means the web listener never bound, and every web test would then connect to nothing.
    ASSERT_NE(WebPort, 0);
  }

  // A web client upgraded to WebSocket.
  void Open(TWebSocketTestClient& client, int receiveBuffer = 0) {
    // The assertions here leave only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well.
    ASSERT_TRUE(client.Connect(WebPort, receiveBuffer));
    ASSERT_EQ(client.Upgrade(WebPort).Status, 101);
  }

  // Registers code (password "pw") over a TCP client of its own.
  void Register(const std::string& code) {
    // Uses a TCP connection of its own that ends with this scope; the fields are joined with \x01
    // separators, and 2 is the result these tests expect for a successful register or login.
    TTestClient client(Control.BoundPort());
    const std::string fields =
        "\x01UserCode=" + code + "\x01UserPass=pw\x01UserName=N\x01UserFace=1.bmp\x01GroupCode=01";
    ASSERT_EQ(client.ResultOf(mtRegister, code, "", fields), std::optional<std::uint8_t>(2));
  }

  // A web client logged in as code; the login reply is read.
  // alice on the web port, bob on the plain one, both registered and logged in.
  void LogInWebAliceAndDesktopBob(TWebSocketTestClient& alice, TTestClient& bob) {
    // Both accounts must exist before either login. Alice logs in with a JSON message and bob with
    // a binary frame on the plain port.
    Register("alice");
    Register("bob");
    ASSERT_NO_FATAL_FAILURE(LogInOverWeb(alice, "alice"));
    ASSERT_EQ(bob.ResultOf(mtLogin, "bob", "pw"), std::optional<std::uint8_t>(2));
  }

  // A login is type 0, with the user code in "from" and the password in "to"; the content carries
  // a \x01-prefixed ReplayAck field. The first text read must be the reply, and on failure its
  // content is printed.
  void LogInOverWeb(TWebSocketTestClient& client, const std::string& code, int receiveBuffer = 0) {
    Open(client, receiveBuffer);
    ASSERT_TRUE(client.SendText(R"({"type":0,"from":")" + code +
                                R"(","to":"pw","content":"\u0001ReplayAck=1"})"));
    const TJsonValue reply = Json(client.ReadText());
    ASSERT_EQ(NumberOf(reply, "type"), 0);
    ASSERT_EQ(NumberOf(reply, "result"), 2) << TextOf(reply, "content");
  }

  // Reads text messages until one of type, skipping presence notices and the like.
  TJsonValue ReadType(TWebSocketTestClient& client, int type) {
    // Reads at most 20 messages, each waiting up to the client's default deadline, and stops at
    // the first read that yields nothing, so a missing message fails in bounded time.
    for (int i = 0; i < 20; ++i) {
      const std::optional<std::string> text = client.ReadText();
      if (!text)
        break;
      TJsonValue value = Json(text);
      if (NumberOf(value, "type") == type)
        return value;
    }
    ADD_FAILURE() << "no message of type " << type;
    return {};
  }

  // Members are built in declaration order: Data uses Temp, and Control is built from Data, so
  // these three must stay in this order. They are destroyed in reverse, so Control goes before the
  // Cfg it was started with.
  TTempFolder Temp{"qel-web"};
  const fs::path Data = Temp.Path() / "data";
  std::unique_ptr<TCFGObject> Cfg;
  // Left empty, the default origin rule applies: no Origin header, or the page's own origin.
  std::vector<std::string> Origins;
  std::string CertFile;  // set: the web port speaks TLS with a certificate written here
  TServerControl Control{Data};
  std::uint16_t WebPort = 0;
};

// Only listed files are served. A query string is ignored, and parent-directory steps (plain or
// percent-encoded), unknown names and bare directories all get 404. Content-Length must equal the
// body read up to the close, including the empty 404 bodies, which any prefix "" matches.
TEST_F(TWebServerTest, ServesThePageAndPicturesFromTheTableOnly) {
  const struct {
    const char* Path;
    int Status;
    const char* Type;
    const char* Starts;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {"/index.html", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {"/index.html?v=2", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {"/emoticons/smile.gif", 200, "image/gif", "GIF89a"},
      {"/face/1.bmp", 200, "image/bmp", "BM"},
      {"/nothing.html", 404, "text/plain; charset=utf-8", ""},
      {"/../CMakeLists.txt", 404, "text/plain; charset=utf-8", ""},
      {"/%2e%2e/etc/passwd", 404, "text/plain; charset=utf-8", ""},
      {"/emoticons/../index.html", 404, "text/plain; charset=utf-8", ""},
      {"/emoticons/", 404, "text/plain; charset=utf-8", ""},
  };
  // A fresh connection for each path, because Get reads until the server ends the connection.
  for (const auto& c : cases) {
    TWebSocketTestClient client;
    ASSERT_TRUE(client.Connect(WebPort));
    const TWebSocketTestClient::TAnswer answer = client.Get(c.Path);
    EXPECT_EQ(answer.Status, c.Status) << c.Path;
    EXPECT_EQ(answer.Field("Content-Type"), c.Type) << c.Path;
    EXPECT_EQ(answer.Field("Content-Length"), std::to_string(answer.Body.size())) << c.Path;
    EXPECT_TRUE(answer.Body.starts_with(c.Starts)) << c.Path;
  }
}

// Every refused request must get its status line and then a closed connection. The "head that
// never ends" case sends 20000 bytes with no blank line, so the server must answer 431 once the
// head passes its limit instead of waiting for the end.
TEST_F(TWebServerTest, RequestsThatAreNotAnUpgradeOrAFileAreRefusedAndClosed) {
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // The garbage request is built with an explicit length: 5 bytes before "garbage" (the last of
  // them \x00), 7 letters and 4 line-end bytes make 16, so the embedded NUL is kept.
  const struct {
    const char* Name;
    std::string Request;
    int Status;
  } cases[] = {
      {"head past 8 KiB", "GET / HTTP/1.1\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"head that never ends", "GET / HTTP/1.1\r\nX-Pad: " + std::string(20000, 'a'), 431},
      {"garbage before the request", std::string("\x16\x03\x01\x02\x00garbage\r\n\r\n", 16), 400},
      {"not HTTP", "HELLO\r\n\r\n", 400},
      {"folded header line", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", 400},
      {"other method", "POST / HTTP/1.1\r\nHost: a\r\n\r\n", 405},
      {"upgrade without a key", upgrade + "Sec-WebSocket-Version: 13\r\n\r\n", 400},
      {"upgrade of another version", upgrade + key + "Sec-WebSocket-Version: 8\r\n\r\n", 426},
      {"upgrade without Upgrade",
       "GET /ws HTTP/1.1\r\nHost: a\r\n" + key + "Sec-WebSocket-Version: 13\r\n\r\n", 400},
      {"upgrade from another origin",
       upgrade + key + "Sec-WebSocket-Version: 13\r\nOrigin: http://evil.example\r\n\r\n", 403},
      {"upgrade from a page of another port",
       upgrade + key + "Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:1\r\n\r\n", 403},
  };
  for (const auto& c : cases) {
    TWebSocketTestClient client;
    ASSERT_TRUE(client.Connect(WebPort));
    // Only the head is read, so ExpectClosed can then check on its own that the server ends the
    // connection.
    const TWebSocketTestClient::TAnswer answer = client.Request(c.Request, false);
    EXPECT_EQ(answer.Status, c.Status) << c.Name;
    EXPECT_TRUE(client.ExpectClosed()) << c.Name;
  }
}

// No Origin, the page's own http origin, and the same origin with an upper-case scheme are all
// accepted. Upgrade returns the key it generated, so the accept value can be checked against a
// local computation.
TEST_F(TWebServerTest, UpgradeAnswersWithTheKeysAcceptFromItsOwnOriginOrNone) {
  for (const std::string& origin : {std::string(), "http://127.0.0.1:" + std::to_string(WebPort),
                                    "HTTP://127.0.0.1:" + std::to_string(WebPort)}) {
    TWebSocketTestClient client;
    ASSERT_TRUE(client.Connect(WebPort));
    std::string key;
    const TWebSocketTestClient::TAnswer answer = client.Upgrade(WebPort, origin, &key);
    EXPECT_EQ(answer.Status, 101) << origin;
    EXPECT_EQ(answer.Field("Upgrade"), "websocket");
    EXPECT_EQ(answer.Field("Sec-WebSocket-Accept"), ExpectedAccept(key));
    // The connection now carries JSON: a look-up of nobody is answered.
    ASSERT_TRUE(client.SendText(R"({"type":5,"content":"nobody"})"));
    const TJsonValue reply = Json(client.ReadText());
    EXPECT_EQ(NumberOf(reply, "type"), 5);
  }
}

// Origins must be set before the base SetUp, which copies them into the web listener.
class TWebOriginListTest : public TWebServerTest {
 protected:
  void SetUp() override {
    Origins = {"https://chat.example.com"};
    TWebServerTest::SetUp();
  }
};

// The cases are built in the test body, after SetUp set WebPort. Host matching ignores letter case
// and covers the whole host, so a longer host that starts with the listed one is refused; an
// absent Origin is still let in.
TEST_F(TWebOriginListTest, OnlyTheListedOriginsGetIn) {
  const struct {
    std::string Origin;
    int Status;
  } cases[] = {
      {"https://chat.example.com", 101},
      {"https://CHAT.example.com", 101},
      {"", 101},
      {"http://127.0.0.1:" + std::to_string(WebPort), 403},  // the list replaces the default
      {"https://chat.example.com.evil.example", 403},
  };
  for (const auto& c : cases) {
    TWebSocketTestClient client;
    ASSERT_TRUE(client.Connect(WebPort));
    EXPECT_EQ(client.Upgrade(WebPort, c.Origin).Status, c.Status) << c.Origin;
  }
}

// CertFile must be set before the base SetUp, which turns on TLS only when it is not empty.
class TWebTlsTest : public TWebServerTest {
 protected:
  void SetUp() override {
    CertFile = (Temp.Path() / "cert.pem").string();
    TWebServerTest::SetUp();
  }
};

// With --web-tls the page and the WebSocket come through TLS, and the page's own origin is its
// https one.
TEST_F(TWebTlsTest, PageAndWebSocketComeThroughTls) {
  TWebSocketTestClient page;
  ASSERT_TRUE(page.ConnectTls(WebPort, CertFile));
  const TWebSocketTestClient::TAnswer file = page.Get("/");
  EXPECT_EQ(file.Status, 200);
  EXPECT_TRUE(file.Body.starts_with("<!doctype html>"));

  // Under TLS only the https form of the page's own origin counts as its own; the http form of the
  // same port is refused with 403.
  const std::string port = std::to_string(WebPort);
  for (const auto& [origin, status] :
       {std::pair<std::string, int>{"https://127.0.0.1:" + port, 101},
        {"http://127.0.0.1:" + port, 403}}) {
    TWebSocketTestClient client;
    ASSERT_TRUE(client.ConnectTls(WebPort, CertFile));
    ASSERT_EQ(client.Upgrade(WebPort, origin).Status, status) << origin;
    if (status != 101)
      continue;
    ASSERT_TRUE(client.SendText(R"({"type":5,"content":"无人"})"));
    EXPECT_EQ(NumberOf(Json(client.ReadText()), "type"), 5);
  }
  // A client that speaks plain HTTP to it gets nothing it could read as an answer.
  TWebSocketTestClient plain;
  // The plain request reaches the TLS listener, which sends nothing that parses as an HTTP head,
  // so Status stays 0.
  ASSERT_TRUE(plain.Connect(WebPort));
  EXPECT_EQ(plain.Get("/").Status, 0);
}

// The font block layout checked here: [0] is the name's byte length, then the name's GBK bytes,
// [24..27] the colour, [28] the size, and [29] the style bits bold 1, italic 2, underline 4,
// strike 8, so bold with underline gives 5.
TEST_F(TWebServerTest, ChatsCrossBetweenWebAndDesktopWithChineseAndFont) {
  TWebSocketTestClient alice;
  TTestClient bob(Control.BoundPort());
  ASSERT_NO_FATAL_FAILURE(LogInWebAliceAndDesktopBob(alice, bob));

  ASSERT_TRUE(alice.SendText(
      R"({"type":2,"to":"bob","content":"你好，鲍勃\n第二行","font":{"name":"宋体",)"
      R"("color":"#ff0000","size":12,"bold":true,"italic":false,"underline":true,"strike":false}})"));
  std::unique_ptr<TMessageObject> got;
  // Bob may first receive other messages, such as presence notices, so up to 10 are read until a
  // chat arrives.
  for (int i = 0; i < 10 && (!got || got->MsgType != mtChat); ++i)
    got = bob.ReadMessage();
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->MsgType, mtChat);
  EXPECT_EQ(got->FromCode, "alice");
  EXPECT_EQ(got->Content, "\xC4\xE3\xBA\xC3\xA3\xAC\xB1\xAB\xB2\xAA\n\xB5\xDA\xB6\xFE\xD0\xD0");
  EXPECT_EQ(got->ExtraBlock[0], 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&got->ExtraBlock[1]), 4), "\xCB\xCE\xCC\xE5");
  EXPECT_EQ(got->ExtraBlock[24], 0xFF);  // red: 0x000000FF
  EXPECT_EQ(got->ExtraBlock[25], 0);
  EXPECT_EQ(got->ExtraBlock[28], 12);
  EXPECT_EQ(got->ExtraBlock[29], 1 | 4);

  TMessageObject answer;
  answer.MsgType = mtChat;
  answer.ToCode = "alice";
  answer.Content = "\xCA\xD5\xB5\xBD";  // 收到
  answer.ExtraBlock[0] = 4;
  std::memcpy(&answer.ExtraBlock[1], "\xBA\xDA\xCC\xE5", 4);  // 黑体
  // 0x08 in [24] together with 0xFF in [27] is the pattern the codec writes when no colour is
  // chosen; ToJson turns it into a null colour, as checked below.
  answer.ExtraBlock[24] = 0x08;
  answer.ExtraBlock[27] = 0xFF;  // the system's colour
  answer.ExtraBlock[29] = 2;
  ASSERT_TRUE(bob.SendMessage(answer));
  const TJsonValue chat = ReadType(alice, mtChat);
  EXPECT_EQ(TextOf(chat, "from"), "bob");
  EXPECT_EQ(TextOf(chat, "content"), "收到");
  EXPECT_GT(NumberOf(chat, "time"), 40000);  // signed by the server
  const TJsonValue* font = chat.Member("font");
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(TextOf(*font, "name"), "黑体");
  EXPECT_TRUE(font->Member("color")->IsNull());
  EXPECT_TRUE(*font->Member("italic")->Bool());
  EXPECT_FALSE(*font->Member("bold")->Bool());
}

// A refusal is an error object with no type, naming the error, the field, and the refused
// message's type as "request". The connection must survive both refusals.
TEST_F(TWebServerTest, TextGbkCannotHoldIsRefusedAndNothingIsRelayed) {
  TWebSocketTestClient alice;
  TTestClient bob(Control.BoundPort());
  ASSERT_NO_FATAL_FAILURE(LogInWebAliceAndDesktopBob(alice, bob));

  ASSERT_TRUE(alice.SendText(R"({"type":2,"to":"bob","content":"笑脸😀"})"));
  const TJsonValue refusal = ReadType(alice, -1 /* no type: an error object */);
  EXPECT_EQ(TextOf(refusal, "error"), "not-gbk");
  EXPECT_EQ(TextOf(refusal, "field"), "content");
  EXPECT_EQ(NumberOf(refusal, "request"), 2);
  ASSERT_TRUE(alice.SendText("{\"type\":2,\"to\":\"bob\""));  // cut short
  EXPECT_EQ(TextOf(ReadType(alice, -1), "error"), "bad-json");
  // The connection stays, and bob got nothing.
  ASSERT_TRUE(alice.SendText(R"({"type":2,"to":"bob","content":"好"})"));
  std::unique_ptr<TMessageObject> got;
  for (int i = 0; i < 10 && (!got || got->MsgType != mtChat); ++i)
    got = bob.ReadMessage();
  ASSERT_NE(got, nullptr);
  // The first chat bob receives is the valid one sent after the refusals, so neither refused
  // message was relayed.
  EXPECT_EQ(got->Content, "\xBA\xC3");
  EXPECT_EQ(bob.FrameBeforeMarker(), "");
}

// A ping arriving between the fragments of a text message is answered right away with a pong
// carrying the same payload. The two continuation frames (opcode 0) complete the text, and the
// joined JSON makes a single request.
TEST_F(TWebServerTest, FragmentedMessageWithPingBetweenIsOneRequest) {
  TWebSocketTestClient client;
  ASSERT_NO_FATAL_FAILURE(Open(client));
  ASSERT_TRUE(client.SendFrame(1, R"({"type":5,)", false));
  ASSERT_TRUE(client.SendFrame(9, "are you there"));
  ASSERT_TRUE(client.SendFrame(0, R"("content":)", false));
  ASSERT_TRUE(client.SendFrame(0, R"("无人"})"));
  const auto pong = client.ReadFrame();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->Opcode, 10);
  EXPECT_EQ(pong->Payload, "are you there");
  const TJsonValue reply = Json(client.ReadText());
  EXPECT_EQ(NumberOf(reply, "type"), 5);
}

// Each fault closes with the standard WebSocket code: 1002 for a protocol error, 1007 for text
// that is not valid UTF-8, 1003 for the unsupported binary type, and 1009 for a message that is
// too big.
TEST_F(TWebServerTest, ProtocolFaultsAndOversizedMessagesCloseWithTheirCode) {
  Register("alice");
  const struct {
    const char* Name;
    bool LoggedIn;
    std::uint8_t Opcode;
    std::string Payload;
    bool Masked;
    std::uint8_t Reserved;
    std::uint16_t Code;
  } cases[] = {
      {"unmasked", false, 1, "{}", false, 0, 1002},
      {"reserved bit", false, 1, "{}", true, 2, 1002},
      {"ping over 125 bytes", false, 9, std::string(126, 'p'), true, 0, 1002},
      {"bad UTF-8", false, 1, "{\"content\":\"\xC3\x28\"}", true, 0, 1007},
      {"binary", false, 2, "{}", true, 0, 1003},
      // Before a login a message is held to what the engine lets a frame have then.
      {"200 KiB before login", false, 1, std::string(200 * 1024, ' '), true, 0, 1009},
      // After it, to what makes a frame of at most 1 MiB: past that, the message is too big.
      {"4 MiB after login", true, 1, std::string(4 << 20, ' '), true, 0, 1009},
  };
  // A fresh connection per case, since each case ends with the server closing it; only the 4 MiB
  // case needs a login.
  for (const auto& c : cases) {
    TWebSocketTestClient client;
    if (c.LoggedIn) {
      ASSERT_NO_FATAL_FAILURE(LogInOverWeb(client, "alice"));
    } else {
      ASSERT_NO_FATAL_FAILURE(Open(client));
    }
    // The send's result is not checked; the case is judged by the close frame read afterwards.
    client.SendFrame(c.Opcode, c.Payload, true, c.Masked, c.Reserved);
    std::optional<TWebSocketTestClient::TFrame> frame;
    // Frames sent before the close are skipped until an opcode 8 arrives or reads stop.
    do {
      frame = client.ReadFrame();
    } while (frame && frame->Opcode != 8);
    ASSERT_TRUE(frame.has_value()) << c.Name;
    EXPECT_EQ(frame->CloseCode(), c.Code) << c.Name;
    EXPECT_TRUE(client.ExpectClosed()) << c.Name;
  }
}

// A content of 1 MiB + 1 bytes passes the WebSocket limits but makes a frame too big for the
// engine, so it gets a "too-large" error object instead of a 1009 close, and a later look-up on
// the same connection is still answered.
TEST_F(TWebServerTest, MessageAboveTheFrameCapIsRefusedAndTheConnectionStays) {
  Register("alice");
  TWebSocketTestClient alice;
  ASSERT_NO_FATAL_FAILURE(LogInOverWeb(alice, "alice"));
  ASSERT_TRUE(alice.SendText(R"({"type":2,"to":"alice","content":")" +
                             std::string((1 << 20) + 1, 'x') + "\"}"));
  EXPECT_EQ(TextOf(ReadType(alice, -1), "error"), "too-large");
  ASSERT_TRUE(alice.SendText(R"({"type":5,"content":"alice"})"));
  EXPECT_EQ(NumberOf(ReadType(alice, 5), "result"), 0);
}

// Metrics are read only after a reply, once the connection is counted under the ws transport.
TEST_F(TWebServerTest, ClientsCloseIsAnsweredAndTheConnectionCounted) {
  TWebSocketTestClient client;
  ASSERT_NO_FATAL_FAILURE(Open(client));
  // A reply proves the loop has the connection; then it counts as a WebSocket one.
  ASSERT_TRUE(client.SendText(R"({"type":5})"));
  ASSERT_TRUE(client.ReadText().has_value());
  const std::string figures = TServerMetrics::Process().Exposition({});
  EXPECT_NE(figures.find("qeltiko_connections{transport=\"ws\"} 1"), std::string::npos) << figures;
  std::string payload = "\x03\xE8";  // 1000
  payload += "再见";
  // The server answers with a close frame of its own carrying 1000, then ends the connection.
  ASSERT_TRUE(client.SendFrame(8, payload));
  const auto close = client.ReadFrame();
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->CloseCode(), 1000);
  EXPECT_TRUE(client.ExpectClosed());
}

TEST_F(TWebServerTest, WebClientThatNeverReadsIsClosedAndItsSenderGoesOn) {
  Register("reader");
  Register("sender");
  TWebSocketTestClient reader;
  // A 4096-byte receive buffer on a client that never reads fills the server's sends to it
  // quickly.
  ASSERT_NO_FATAL_FAILURE(LogInOverWeb(reader, "reader", 4096));
  TTestClient sender(Control.BoundPort());
  ASSERT_EQ(sender.ResultOf(mtLogin, "sender", "pw"), std::optional<std::uint8_t>(2));
  // A send that cannot go on fails instead of hanging the test.
  const timeval limit{5, 0};
  ::setsockopt(sender.Descriptor(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const std::vector<std::uint8_t> chat =
      MakeFrame(mtChat, "", "reader", std::string(16 * 1024, 'x'));
  // The server stops reading the sender while the reader's output is full, and closes the
  // reader once its client has taken nothing for a while; the sender stays.
  ASSERT_EQ(Control.ConnectedCount(), 2);
  // At most 2000 chats of 16 KiB, about 31 MiB. The loop stops early once the reader has been
  // dropped, or when a send fails after the timeout set above.
  for (int sent = 0; sent < 2000 && Control.ConnectedCount() == 2; ++sent) {
    if (!sender.SendBytes(chat))
      break;
  }
  EXPECT_TRUE(Eventually([&] { return Control.ConnectedCount() == 1; }, 30s));
  EXPECT_TRUE(sender.IsConnected());
  // A look-up answered after the flood shows the server still serves the sender; up to 3000 reads
  // skip the messages queued before the reply.
  TMessageObject lookUp;
  lookUp.MsgType = mtUserInfo;
  lookUp.Content = "sender";
  ASSERT_TRUE(sender.SendMessage(lookUp));
  std::unique_ptr<TMessageObject> reply;
  for (int i = 0; i < 3000 && (!reply || reply->MsgType != mtUserInfo); ++i)
    reply = sender.ReadMessage();
  EXPECT_NE(reply, nullptr);
}

}  // namespace
