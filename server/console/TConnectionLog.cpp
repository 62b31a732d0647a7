#include "TConnectionLog.h"

#include <ctime>

#include "TSuperTcpPeer.h"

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

std::vector<std::string> TConnectionLog::TakePendingLogs() {
  std::vector<std::string> lines;
  std::lock_guard<std::mutex> lock(LogLock);
  lines.swap(PendingLogs);
  return lines;
}
