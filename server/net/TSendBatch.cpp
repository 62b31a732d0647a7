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
  if (!Finished)
    Finish(false);
}

void TSendBatch::Finish(bool moreWorkHere) {
  Finished = true;
  CurrentBatch = nullptr;
  Server.FlushDeferredWhenDue(moreWorkHere);
}

TSendBatch* TSendBatch::Current() {
  return CurrentBatch;
}

void TSendBatch::FlushCurrent() {
  if (CurrentBatch != nullptr)
    CurrentBatch->Server.FlushDeferred();
}
