// The engine's TLS listener: handshakes that never finish, certificates that do not verify,
// certificate and key files that cannot be used, and the self-signed pair of a first run.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "TEngineFixture.h"
#include "TMutexLock.h"

namespace fs = std::filesystem;

namespace {

// The first bytes a TLS client sends: its ClientHello, as a real client library makes it.
std::vector<std::uint8_t> ClientHello() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_connect(ssl);  // wants to read the server's answer now
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  std::vector<std::uint8_t> hello(data, data + size);
  SSL_free(ssl);
  SSL_CTX_free(context);
  ERR_clear_error();
  return hello;
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

class TTlsEngineTest : public TEngineTest {
 protected:
  void SetUp() override { OverTls = true; }
};

}  // namespace

// A client that connects to the TLS port and never starts its handshake, and one that stops
// half way through its ClientHello, are closed once the handshake time-out passes. Meanwhile
// the loop serves a client that does finish: nobody waits for the stalled ones.
TEST_F(TTlsEngineTest, HandshakesThatDoNotFinishAreClosedAfterTheTimeout) {
  StartEngine(16, [](TEngineOptions& options) {
    options.TlsHandshakeTimeout = std::chrono::milliseconds(500);
  });
  const std::vector<std::uint8_t> hello = ClientHello();
  ASSERT_GT(hello.size(), 10u);
  struct TCase {
    const char* Name;
    std::size_t Sent;
  };
  const TCase cases[] = {{"never starts", 0}, {"stalls half way", hello.size() / 2}};
  std::vector<TTestClient> stalled;
  for (const TCase& c : cases) {
    stalled.emplace_back();
    ASSERT_TRUE(stalled.back().Connect(Engine->BoundTlsPort())) << c.Name;
    if (c.Sent != 0) {
      ASSERT_TRUE(stalled.back().SendBytes(hello.data(), c.Sent)) << c.Name;
    }
  }

  TTestClient good;
  Connect(good);
  ASSERT_TRUE(good.SendBytes(MakeFrame(2, "good", "", "over tls")));
  ASSERT_TRUE(Record->WaitFor([&] { return Record->Messages.size() == 1; }));
  EXPECT_EQ(Record->MessageCount(), 1u);

  for (std::size_t i = 0; i < stalled.size(); ++i)
    EXPECT_TRUE(stalled[i].ExpectClosed(std::chrono::seconds(20))) << cases[i].Name;
  EXPECT_TRUE(Eventually([&] { return Engine->ConnectedCount() == 1; }));
  // The finished handshake is not held to the time-out.
  ASSERT_TRUE(good.SendBytes(MakeFrame(2, "good", "", "still here")));
  EXPECT_TRUE(Record->WaitFor([&] { return Record->Messages.size() == 2; }));
}

// A frame sent to a connection whose handshake has not even begun waits for the handshake
// (the session's write wants a read), and leaves once the client has gone through it.
TEST_F(TTlsEngineTest, AFrameSentBeforeTheHandshakeLeavesAfterIt) {
  StartEngine();
  TTestClient raw;
  const std::size_t before = Record->EventsCopy().size();
  ASSERT_TRUE(raw.Connect(Engine->BoundTlsPort()));
  std::int32_t slot = -1;
  ASSERT_TRUE(Record->WaitFor([&] {
    if (Record->Events.size() == before)
      return false;
    slot = Record->Events.back().Slot;
    return true;
  }));
  auto peer = Engine->PeerAt(slot);
  ASSERT_NE(peer, nullptr);
  TMessageObject early;
  early.MsgType = 3;
  early.FromCode = "early";
  early.Content = std::string(30000, 'e');
  {
    TMutexLock peerLock(peer->Lock);
    peer->Send(early);
  }
  EXPECT_GT(peer->UnsentBytes(), 0u);  // nothing can be encrypted yet

  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  ASSERT_EQ(
      SSL_CTX_load_verify_locations(context, TTestCertificate::Shared().CertFile.c_str(), nullptr),
      1);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, raw.Descriptor());
  const timeval limit{10, 0};
  ::setsockopt(raw.Descriptor(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  EXPECT_EQ(SSL_connect(ssl), 1);
  std::vector<std::uint8_t> got;
  std::uint8_t chunk[4096];
  while (got.size() < early.FrameSize()) {
    const int count = SSL_read(ssl, chunk, sizeof chunk);
    if (count <= 0)
      break;
    got.insert(got.end(), chunk, chunk + count);
  }
  SSL_free(ssl);
  SSL_CTX_free(context);
  ERR_clear_error();
  ASSERT_EQ(got.size(), early.FrameSize());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), early.FrameData()));
  EXPECT_TRUE(Eventually([&] { return peer->UnsentBytes() == 0; }));
}

// A client that trusts another certificate refuses the server; no frame of it is handled,
// and the engine goes on serving the clients that trust the right one.
TEST_F(TTlsEngineTest, AClientTrustingAnotherCertificateDoesNotGetThrough) {
  StartEngine();
  TTempFolder other("qel-tls-other");
  const fs::path otherCert = other.Path() / "cert.pem";
  TTlsSelfSigned::Write(otherCert, other.Path() / "key.pem", {"127.0.0.1"});

  TTestClient wrong;
  EXPECT_FALSE(wrong.ConnectTls(Engine->BoundTlsPort(), otherCert.string()));
  EXPECT_FALSE(wrong.TlsError().empty());
  // Plain bytes on the TLS port are no handshake either.
  TTestClient plain;
  ASSERT_TRUE(plain.Connect(Engine->BoundTlsPort()));
  ASSERT_TRUE(plain.SendBytes(MakeFrame(2, "plain", "", "in clear")));
  EXPECT_TRUE(plain.ExpectClosed(std::chrono::seconds(20)));

  TTestClient right;
  Connect(right);
  ASSERT_TRUE(right.SendBytes(MakeFrame(2, "right", "", "")));
  ASSERT_TRUE(Record->WaitFor([&] { return Record->Messages.size() == 1; }));
  std::lock_guard<std::mutex> lock(Record->Mutex);
  EXPECT_EQ(Record->Messages.front()->FromCode, "right");
}

// Both listeners serve at once; each connection keeps to its own transport.
TEST_F(TTlsEngineTest, PlainAndTlsClientsAreServedSideBySide) {
  StartEngine();
  ASSERT_NE(Engine->BoundTlsPort(), 0);
  ASSERT_NE(Engine->BoundTlsPort(), Engine->BoundPort());
  TTestClient secure;
  auto securePeer = Engine->PeerAt(Connect(secure));
  ASSERT_NE(securePeer, nullptr);
  TTestClient plain;
  ASSERT_TRUE(plain.Connect(Engine->BoundPort()));
  ASSERT_TRUE(plain.SendBytes(MakeFrame(2, "plain", "", "")));
  ASSERT_TRUE(secure.SendBytes(MakeFrame(2, "secure", "", "")));
  ASSERT_TRUE(Record->WaitFor([&] { return Record->Messages.size() == 2; }));

  TMessageObject reply;
  reply.MsgType = 3;
  reply.FromCode = "server";
  reply.Content = std::string(40000, 'r');  // several records
  {
    TMutexLock peerLock(securePeer->Lock);
    securePeer->Send(reply);
  }
  auto got = secure.ReadMessage();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Content, reply.Content);
}

// A storm of TLS handshakes (their key exchange runs on the handshake threads) while plain
// chats are relayed on the loop thread: every handshake completes, and every chat is delivered
// in order while they go on.
TEST_F(TTlsEngineTest, AStormOfHandshakesLeavesPlainChatsFlowing) {
  constexpr int kStormThreads = 3;
  constexpr int kHandshakesEach = 40;
  auto handler = std::make_unique<TRelayHandler>(true);
  TRelayHandler& relay = *handler;
  StartEngineWith(std::move(handler), 256,
                  [](TEngineOptions& options) { options.MaxNotLoggedInPerAddress = 0; });
  OverTls = false;
  TTestClient reader;
  const auto readerPeer = Engine->PeerAt(Connect(reader));
  ASSERT_NE(readerPeer, nullptr);
  relay.SetTarget(readerPeer->Id());
  TTestClient sender;
  Connect(sender);

  std::atomic<int> completed{0};
  std::atomic<int> stormsLeft{kStormThreads};
  std::vector<std::thread> storm;
  for (int t = 0; t < kStormThreads; ++t) {
    storm.emplace_back([&] {
      for (int i = 0; i < kHandshakesEach; ++i) {
        TTestClient client;
        if (client.ConnectTls(Engine->BoundTlsPort(), TTestCertificate::Shared().CertFile))
          ++completed;
      }
      --stormsLeft;
    });
  }
  int relayed = 0;
  int duringStorm = 0;
  bool lost = false;
  while (!lost && (stormsLeft > 0 || relayed < 20)) {
    const std::string code = std::to_string(relayed);
    if (!sender.SendBytes(MakeFrame(2, code, "reader", "hello"))) {
      lost = true;
      break;
    }
    const auto got = reader.ReadMessage();
    lost = got == nullptr || got->FromCode != code;
    ++relayed;
    if (stormsLeft > 0)
      ++duringStorm;
  }
  for (auto& thread : storm)
    thread.join();
  EXPECT_FALSE(lost) << "chat " << relayed - 1 << " did not come back in order";
  EXPECT_EQ(completed, kStormThreads * kHandshakesEach);
  EXPECT_GT(duringStorm, 0);
}

TEST(TTlsContextTest, UnusableCertificateOrKeyFilesSayWhichAndWhy) {
  TTempFolder folder("qel-tls-files");
  const fs::path cert = folder.Path() / "cert.pem";
  const fs::path key = folder.Path() / "key.pem";
  TTlsSelfSigned::Write(cert, key, {"localhost"});
  const fs::path otherCert = folder.Path() / "other-cert.pem";
  const fs::path otherKey = folder.Path() / "other-key.pem";
  TTlsSelfSigned::Write(otherCert, otherKey, {"localhost"});
  const fs::path garbage = folder.Path() / "garbage.pem";
  WriteText(garbage, "not a certificate\n");
  const fs::path missing = folder.Path() / "missing.pem";

  struct TCase {
    fs::path Cert, Key;
    fs::path Named;  // the file the message must name
  };
  const TCase cases[] = {
      {missing, key, missing},  {cert, missing, missing}, {garbage, key, garbage},
      {cert, garbage, garbage}, {key, key, key},          {cert, otherKey, otherKey},
  };
  for (const TCase& c : cases) {
    try {
      TTlsContext::Load(c.Cert.string(), c.Key.string());
      ADD_FAILURE() << c.Cert << " " << c.Key << " loaded";
    } catch (const std::runtime_error& error) {
      const std::string said = error.what();
      EXPECT_NE(said.find(c.Named.string()), std::string::npos) << said;
      EXPECT_EQ(said.find('\n'), std::string::npos) << said;
    }
  }
  EXPECT_NE(TTlsContext::Load(cert.string(), key.string()), nullptr);
}

TEST(TTlsSelfSignedTest, TheKeyIsPrivateAndNothingIsOverwritten) {
  TTempFolder folder("qel-tls-files");
  const fs::path cert = folder.Path() / "cert.pem";
  const fs::path key = folder.Path() / "key.pem";
  const mode_t before = ::umask(0);  // even a careless umask leaves the key to its owner
  TTlsSelfSigned::Write(cert, key, {"localhost", "127.0.0.1"});
  ::umask(before);
  struct stat keyStat {};
  ASSERT_EQ(::stat(key.c_str(), &keyStat), 0);
  EXPECT_EQ(keyStat.st_mode & 0777, 0600u);

  const std::uintmax_t size = fs::file_size(cert);
  EXPECT_THROW(TTlsSelfSigned::Write(cert, folder.Path() / "key2.pem", {"localhost"}),
               std::runtime_error);
  EXPECT_EQ(fs::file_size(cert), size);
}
