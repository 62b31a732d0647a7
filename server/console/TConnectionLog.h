#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TSuperTcpPeer;

// The connection log: engine threads queue one line per connect or disconnect under LogLock and
// never wait for output; a log thread writes the pending lines every 100 ms.
class TConnectionLog {
 public:
  // Lines go to out (UTF-8). The log thread runs from construction to destruction.
  explicit TConnectionLog(std::FILE* out);
  ~TConnectionLog();
  TConnectionLog(const TConnectionLog&) = delete;
  TConnectionLog& operator=(const TConnectionLog&) = delete;

  // Engine loop thread: "[mm-dd hh:nn:ss]ip:port 连接成功" / "... 离开".
  void ServerConnect(TSuperTcpPeer& peer);
  void ServerDisconnect(TSuperTcpPeer& peer);

  // Any thread: a line written at once, without time stamp (start failures).
  void WriteNow(const std::string& line);

  // "[mm-dd hh:nn:ss]" for the current local time.
  static std::string TimeStamp();

 private:
  void Queue(std::string line);
  void Run();
  void Flush();

  std::FILE* Out;
  std::mutex LogLock;  // innermost; guards PendingLogs and Stopping
  std::condition_variable StopRequested;
  std::vector<std::string> PendingLogs;  // Guarded by LogLock.
  bool Stopping = false;                 // Guarded by LogLock.
  std::mutex OutputLock;                 // serialises writes to Out
  std::thread LogThread;
};
