// A chat's round trip through the engine while TLS clients keep arriving: the loop thread that
// relays every chat must not pay for their handshakes. One plain client sends a chat that the
// engine sends straight back (on the loop thread, as a chat between two users online here
// goes), and waits for it; meanwhile other threads open TLS connections at a steady rate,
// finish the handshake and close. Reports the round trip's median and p99 and the handshake
// rate reached.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackSocket.h"
#include "TMessageObject.h"
#include "TSuperTcpDefaultHandler.h"
#include "TSuperTcpServer.h"
#include "TTlsContext.h"
#include "TTlsSelfSigned.h"

namespace {

// Sends every chat back to the connection it came from, on the loop thread.
class TEchoHandler : public TSuperTcpDefaultHandler {
 public:
  bool HandleAtOnce(TEngineAccess& engine, TMessageObject& message) override {
    engine.Send(message.Sender, message);
    return true;
  }
  void HandleMessage(TEngineAccess& engine, TMessageObject& message) override {
    engine.Send(message.Sender, message);
  }
};

bool SendAll(int socket, const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(socket, bytes, size, MSG_NOSIGNAL);
    if (sent <= 0)
      return false;
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool ReceiveExactly(int socket, std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::recv(socket, bytes, size, 0);
    if (got <= 0)
      return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// One full TLS handshake with the engine, then the connection is closed.
bool Handshake(SSL_CTX* context, std::uint16_t port) {
  const int socket = ConnectLoopback(port);
  if (socket < 0)
    return false;
  SSL* ssl = SSL_new(context);
  bool done = false;
  if (ssl != nullptr) {
    SSL_set_fd(ssl, socket);
    done = SSL_connect(ssl) == 1;
    SSL_free(ssl);
  }
  ERR_clear_error();
  ::close(socket);
  return done;
}

double Percentile(std::vector<double>& samples, double fraction) {
  if (samples.empty())
    return 0;
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at),
                   samples.end());
  return samples[at];
}

// state.range(0): TLS handshakes per second asked for while the chats go round (0: none).
void BM_ChatRoundTripUnderHandshakes(benchmark::State& state) {
  const int wantedRate = static_cast<int>(state.range(0));
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("qel-tls-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path certFile = folder / "cert.pem";
  const std::filesystem::path keyFile = folder / "key.pem";
  std::filesystem::remove(certFile);
  std::filesystem::remove(keyFile);
  TTlsSelfSigned::Write(certFile, keyFile, {"127.0.0.1"});

  TEngineOptions options;
  options.BindAddress = "127.0.0.1";
  options.Capacity = 4096;
  options.MaxNotLoggedInPerAddress = 0;  // every client comes from one address
  options.Tls = TTlsContext::Load(certFile.string(), keyFile.string());
  TSuperTcpServer engine(std::move(options), std::make_unique<TEchoHandler>());
  if (!engine.Start()) {
    state.SkipWithError("start failed");
    return;
  }
  SSL_CTX* const client = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);

  // Each storm thread opens connections at its share of the rate, one after another.
  constexpr int kStormThreads = 4;
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> handshakes{0};
  std::vector<std::thread> storm;
  for (int t = 0; wantedRate > 0 && t < kStormThreads; ++t) {
    storm.emplace_back([&] {
      const auto interval = std::chrono::nanoseconds(1000000000LL * kStormThreads / wantedRate);
      auto next = std::chrono::steady_clock::now();
      while (!stop.load()) {
        if (Handshake(client, engine.BoundTlsPort()))
          ++handshakes;
        next += interval;
        std::this_thread::sleep_until(next);
      }
    });
  }

  const int socket = ConnectLoopback(engine.BoundPort());
  TMessageObject chat;
  chat.MsgType = 2;
  chat.FromCode = chat.ToCode = "100001";  // to itself: the engine sends it back
  chat.Content = "see you at 10:30 tomorrow?";
  chat.Serialize();
  std::vector<std::uint8_t> echo(chat.FrameSize());
  std::vector<double> samples;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto sent = std::chrono::steady_clock::now();
    if (!SendAll(socket, chat.FrameData(), chat.FrameSize()) ||
        !ReceiveExactly(socket, echo.data(), echo.size())) {
      state.SkipWithError("the chat did not come back");
      break;
    }
    samples.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
    // A chat every half millisecond, as many users would send them, not back to back.
    std::this_thread::sleep_until(sent + std::chrono::microseconds(500));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  stop = true;
  for (auto& thread : storm)
    thread.join();
  ::close(socket);
  SSL_CTX_free(client);
  engine.Stop();
  std::filesystem::remove_all(folder);

  state.counters["median_us"] = Percentile(samples, 0.5);
  state.counters["p99_us"] = Percentile(samples, 0.99);
  state.counters["handshakes_per_s"] = static_cast<double>(handshakes.load()) / seconds;
}
BENCHMARK(BM_ChatRoundTripUnderHandshakes)
    ->Arg(0)
    ->Arg(1000)
    ->Iterations(6000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
