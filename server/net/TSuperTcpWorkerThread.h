#pragma once

#include <functional>
#include <thread>

class TSuperTcpServer;

// What the engine's worker threads share: a thread that runs one loop over the engine's
// queues and is joined by the engine once it has closed them. Never detached.
class TSuperTcpWorkerThread {
 public:
  // Joins if the engine has not done so already.
  ~TSuperTcpWorkerThread();
  TSuperTcpWorkerThread(const TSuperTcpWorkerThread&) = delete;
  TSuperTcpWorkerThread& operator=(const TSuperTcpWorkerThread&) = delete;

  // Owner thread, after the queue the loop waits on is closed.
  void Join();

 protected:
  // Starts the thread at once. The body must only use the engine, never the derived object,
  // so it stays valid however the object is torn down.
  TSuperTcpWorkerThread(TSuperTcpServer& server, std::function<void(TSuperTcpServer&)> body);

 private:
  std::thread Thread;
};
