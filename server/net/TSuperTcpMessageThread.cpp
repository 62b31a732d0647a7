#include "TSuperTcpMessageThread.h"

#include "TSuperTcpServer.h"

TSuperTcpMessageThread::TSuperTcpMessageThread(TSuperTcpServer& server)
    : Server(server), Thread([this] { Run(); }) {}

TSuperTcpMessageThread::~TSuperTcpMessageThread() {
  Join();
}

void TSuperTcpMessageThread::Join() {
  if (Thread.joinable())
    Thread.join();
}

void TSuperTcpMessageThread::Run() {
  while (Server.MessageQueue.WaitForWork()) {
    try {
      Server.Handler().HandleMessage(Server);
    } catch (...) {
      // The handler must not throw; if it does, the message is lost but the thread lives on.
    }
  }
}
