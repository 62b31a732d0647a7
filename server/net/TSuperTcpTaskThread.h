#pragma once

#include <thread>

class TSuperTcpServer;

// One of the engine's 8 frame cutters. Sleeps on SlotQueue until a slot is queued, then cuts
// every complete frame of the queued connections into MessageQueue. The thread starts in the
// constructor and ends once SlotQueue is closed; the engine joins it.
class TSuperTcpTaskThread {
 public:
  explicit TSuperTcpTaskThread(TSuperTcpServer& server);
  // Joins if the engine has not done so already.
  ~TSuperTcpTaskThread();
  TSuperTcpTaskThread(const TSuperTcpTaskThread&) = delete;
  TSuperTcpTaskThread& operator=(const TSuperTcpTaskThread&) = delete;

  // Owner thread, after SlotQueue.Close().
  void Join();

  // This thread only. One pass: pops slots until SlotQueue is empty.
  void ProcessSlots();

 private:
  void Run();

  TSuperTcpServer& Server;
  std::thread Thread;  // last member: starts once the others are set
};
