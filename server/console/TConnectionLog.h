#pragma once

#include <mutex>
#include <string>
#include <vector>

struct TConnectionEvent;

// The connection log: the engine's loop thread queues one line per connect or disconnect under
// LogLock and never waits for anyone showing them; the console (the window's refresh, or the
// headless printer) takes the queued lines every 100 ms.
class TConnectionLog {
 public:
  // Loop thread, no engine lock held: "[mm-dd hh:nn:ss]ip:port 连接成功" / "... 离开".
  void ServerConnect(const TConnectionEvent& connection);
  void ServerDisconnect(const TConnectionEvent& connection);

  // Any thread: the queued lines in the order they were raised; the queue is left empty.
  std::vector<std::string> TakePendingLogs();

 private:
  void Queue(std::string line);

  std::mutex LogLock;                    // innermost lock of the server
  std::vector<std::string> PendingLogs;  // Guarded by LogLock.
};
