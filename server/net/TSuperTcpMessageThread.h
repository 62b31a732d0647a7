#pragma once

#include <thread>

class TSuperTcpServer;

// One of the engine's 8 message handlers. Sleeps on MessageQueue until a message is queued,
// then lets the request handler execute one. The thread starts in the constructor and ends
// once MessageQueue is closed; the engine joins it.
class TSuperTcpMessageThread {
 public:
  explicit TSuperTcpMessageThread(TSuperTcpServer& server);
  // Joins if the engine has not done so already.
  ~TSuperTcpMessageThread();
  TSuperTcpMessageThread(const TSuperTcpMessageThread&) = delete;
  TSuperTcpMessageThread& operator=(const TSuperTcpMessageThread&) = delete;

  // Owner thread, after MessageQueue.Close().
  void Join();

 private:
  void Run();

  TSuperTcpServer& Server;
  std::thread Thread;  // last member: starts once the others are set
};
