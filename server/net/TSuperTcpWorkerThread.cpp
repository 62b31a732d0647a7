/*
 * Starts the worker's thread at construction, capturing only the engine pointer and the body, and
 * joins it at most once.
 */
#include "TSuperTcpWorkerThread.h"

TSuperTcpWorkerThread::TSuperTcpWorkerThread(TSuperTcpServer& server,
                                             std::function<void(TSuperTcpServer&)> body)
    : Thread([engine = &server, body = std::move(body)] { body(*engine); }) {}

TSuperTcpWorkerThread::~TSuperTcpWorkerThread() {
  Join();
}

void TSuperTcpWorkerThread::Join() {
  // Skips the join when Join already ran, since joining a non-joinable std::thread throws.
  if (Thread.joinable())
    Thread.join();
}
