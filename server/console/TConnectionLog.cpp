/*
 * Builds one timestamped line per client connect or disconnect and queues it under LogLock; a
 * reader later takes the whole queue at once.
 */
#include "TConnectionLog.h"

#include "DateTime.h"
#include "TEngineOptions.h"

void TConnectionLog::ServerConnect(const TConnectionEvent& connection) {
  Queue(LocalStamp() + std::string(connection.RemoteIp) + ":" +
        std::to_string(connection.RemotePort) + " 连接成功");
}

void TConnectionLog::ServerDisconnect(const TConnectionEvent& connection) {
  Queue(LocalStamp() + std::string(connection.RemoteIp) + ":" +
        std::to_string(connection.RemotePort) + " 离开");
}

void TConnectionLog::Queue(std::string line) {
  std::lock_guard<std::mutex> lock(LogLock);
  PendingLogs.push_back(std::move(line));
}

std::vector<std::string> TConnectionLog::TakePendingLogs() {
  std::vector<std::string> lines;
  std::lock_guard<std::mutex> lock(LogLock);
  // The swap holds the lock only briefly and leaves PendingLogs empty for the next lines.
  lines.swap(PendingLogs);
  return lines;
}
