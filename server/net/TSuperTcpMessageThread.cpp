#include "TSuperTcpMessageThread.h"

#include "TSuperTcpServer.h"

TSuperTcpMessageThread::TSuperTcpMessageThread(TSuperTcpServer& server)
    : TSuperTcpWorkerThread(server, [](TSuperTcpServer& engine) {
        while (engine.MessageQueue.WaitForWork()) {
          try {
            engine.Handler().HandleMessage(engine);
          } catch (...) {
            // The handler must not throw; if it does, that message is lost but the thread
            // lives on.
          }
          try {
            engine.PushHeldFrames();
          } catch (...) {
            // The frames stay listed for the next message.
          }
        }
      }) {}
