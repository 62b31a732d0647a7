#include "TConnectionLog.h"

#include "DateTime.h"
#include "TSuperTcpPeer.h"

void TConnectionLog::ServerConnect(TSuperTcpPeer& peer) {
  Queue(LocalStamp() + peer.RemoteIp + ":" + std::to_string(peer.RemotePort) + " 连接成功");
}

void TConnectionLog::ServerDisconnect(TSuperTcpPeer& peer) {
  Queue(LocalStamp() + peer.RemoteIp + ":" + std::to_string(peer.RemotePort) + " 离开");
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
