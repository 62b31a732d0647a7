// The whole receive path over real loopback sockets: frames per second from many clients
// through the loop thread, the cutters and the message threads; and the memory one idle
// connection costs the engine.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackSocket.h"
#include "TSuperTcpDefaultHandler.h"
#include "TSuperTcpServer.h"

namespace {

// Counts every message.
class TCountingHandler : public TSuperTcpDefaultHandler {
 public:
  void HandleMessage(TEngineAccess&, TMessageObject&) override {
    {
      std::lock_guard<std::mutex> lock(CountLock);
      ++Handled;
    }
    CountChanged.notify_all();
  }
  void WaitForTotal(std::int64_t total) {
    std::unique_lock<std::mutex> lock(CountLock);
    CountChanged.wait(lock, [&] { return Handled >= total; });
  }

 private:
  std::mutex CountLock;
  std::condition_variable CountChanged;
  std::int64_t Handled = 0;  // Guarded by CountLock.
};

bool SendAll(int socket, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t sent = ::send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0)
      return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

bool WaitForConnected(TSuperTcpServer& engine, std::int32_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (engine.ConnectedCount() != count) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Connects count clients to a started engine; false, with the benchmark told why, when the
// engine does not hold them all.
bool ConnectClients(benchmark::State& state, TSuperTcpServer& engine, int count,
                    std::vector<int>& sockets) {
  for (int i = 0; i < count; ++i)
    sockets.push_back(ConnectLoopback(engine.BoundPort()));
  if (!WaitForConnected(engine, count)) {
    state.SkipWithError("clients did not connect");
    return false;
  }
  return true;
}

long ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stol(line.substr(6)) * 1024;
  }
  return 0;
}

// Resident memory the engine gains per idle connection (the clients' sockets are in the same
// process but hold no user-space memory). Registered first: memory the other benchmarks free
// stays resident in the allocator and would hide what the connections take.
void BM_IdleConnectionMemory(benchmark::State& state) {
  const auto count = static_cast<std::int32_t>(state.range(0));
  for (auto _ : state) {
    TEngineOptions options;
    options.BindAddress = "127.0.0.1";
    options.Capacity = count;
    options.MaxNotLoggedInPerAddress = 0;  // nobody logs in here, and all come from one address
    TSuperTcpServer engine(std::move(options));
    if (!engine.Start()) {
      state.SkipWithError("start failed");
      return;
    }
    const long before = ResidentBytes();
    std::vector<int> sockets;
    if (!ConnectClients(state, engine, count, sockets)) {
      return;
    }
    state.counters["bytes_per_connection"] =
        static_cast<double>(ResidentBytes() - before) / static_cast<double>(count);
    for (int socket : sockets)
      ::close(socket);
    WaitForConnected(engine, 0);
  }
}
BENCHMARK(BM_IdleConnectionMemory)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

// state.range(0) clients each send 2000 typical chat frames as fast as the socket takes them.
void BM_EngineThroughput(benchmark::State& state) {
  const auto clients = static_cast<int>(state.range(0));
  constexpr int kFramesPerClient = 2000;
  auto handler = std::make_unique<TCountingHandler>();
  TCountingHandler& counter = *handler;
  TEngineOptions options;
  options.BindAddress = "127.0.0.1";
  options.Capacity = clients;
  options.MaxNotLoggedInPerAddress = 0;  // nobody logs in here, and all come from one address
  TSuperTcpServer engine(std::move(options), std::move(handler));
  if (!engine.Start()) {
    state.SkipWithError("start failed");
    return;
  }
  std::vector<int> sockets;
  if (!ConnectClients(state, engine, clients, sockets)) {
    return;
  }
  TMessageObject chat;
  chat.MsgType = 2;
  chat.FromCode = "100001";
  chat.ToCode = "100002";
  chat.Content = "\xc4\xe3\xba\xc3\xa3\xac see you at 10:30 tomorrow? \xba\xc3\xb5\xc4";
  chat.Serialize();
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < kFramesPerClient; ++i) {
    burst.insert(burst.end(), chat.FrameData(), chat.FrameData() + chat.FrameSize());
  }

  std::int64_t total = 0;
  for (auto _ : state) {
    std::vector<std::thread> senders;
    for (int socket : sockets)
      senders.emplace_back([socket, &burst] { SendAll(socket, burst); });
    for (auto& sender : senders)
      sender.join();
    total += static_cast<std::int64_t>(clients) * kFramesPerClient;
    counter.WaitForTotal(total);
  }
  state.SetItemsProcessed(total);
  for (int socket : sockets)
    ::close(socket);
}
BENCHMARK(BM_EngineThroughput)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
