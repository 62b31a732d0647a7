#include "TConnectionLog.h"

#include <chrono>
#include <ctime>

#include "TSuperTcpPeer.h"

namespace {
constexpr std::chrono::milliseconds kRefreshInterval{100};
}

TConnectionLog::TConnectionLog(std::FILE* out) : Out(out), LogThread([this] { Run(); }) {}

TConnectionLog::~TConnectionLog() {
  {
    std::lock_guard<std::mutex> lock(LogLock);
    Stopping = true;
  }
  StopRequested.notify_all();
  LogThread.join();
  Flush();
}

std::string TConnectionLog::TimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "[%m-%d %H:%M:%S]", &local);
  return text;
}

void TConnectionLog::ServerConnect(TSuperTcpPeer& peer) {
  Queue(TimeStamp() + peer.RemoteIp + ":" + std::to_string(peer.RemotePort) + " 连接成功");
}

void TConnectionLog::ServerDisconnect(TSuperTcpPeer& peer) {
  Queue(TimeStamp() + peer.RemoteIp + ":" + std::to_string(peer.RemotePort) + " 离开");
}

void TConnectionLog::Queue(std::string line) {
  std::lock_guard<std::mutex> lock(LogLock);
  PendingLogs.push_back(std::move(line));
}

void TConnectionLog::WriteNow(const std::string& line) {
  std::lock_guard<std::mutex> lock(OutputLock);
  std::fprintf(Out, "%s\n", line.c_str());
  std::fflush(Out);
}

void TConnectionLog::Flush() {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(LogLock);
    lines.swap(PendingLogs);
  }
  if (lines.empty())
    return;
  std::lock_guard<std::mutex> lock(OutputLock);
  for (const std::string& line : lines)
    std::fprintf(Out, "%s\n", line.c_str());
  std::fflush(Out);
}

void TConnectionLog::Run() {
  std::unique_lock<std::mutex> lock(LogLock);
  while (!Stopping) {
    StopRequested.wait_for(lock, kRefreshInterval, [this] { return Stopping; });
    lock.unlock();
    Flush();
    lock.lock();
  }
}
