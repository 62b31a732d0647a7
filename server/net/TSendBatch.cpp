#include "TSendBatch.h"

#include <cassert>

#include "TSuperTcpServer.h"

namespace {

thread_local TSendBatch* CurrentBatch = nullptr;

}  // namespace

TSendBatch::TSendBatch(TSuperTcpServer& server) : Server(server) {
  assert(CurrentBatch == nullptr && "send batches do not nest");
  CurrentBatch = this;
}

TSendBatch::~TSendBatch() {
  CurrentBatch = nullptr;
  Server.FlushDeferredWhenDue();
}

TSendBatch* TSendBatch::Current() {
  return CurrentBatch;
}

void TSendBatch::FlushCurrent() {
  if (CurrentBatch != nullptr)
    CurrentBatch->Server.FlushDeferred();
}
