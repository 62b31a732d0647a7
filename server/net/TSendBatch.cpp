/*
 * Tracks each thread's open batch in a thread-local pointer, which Finish clears before the write
 * scheduler flushes whatever is due.
 */
#include "TSendBatch.h"

#include <cassert>

#include "TWriteScheduler.h"

namespace {

thread_local TSendBatch* CurrentBatch = nullptr;

}  // namespace

TSendBatch::TSendBatch(TWriteScheduler& writes) : Writes(writes) {
  assert(CurrentBatch == nullptr && "send batches do not nest");
  CurrentBatch = this;
}

TSendBatch::~TSendBatch() {
  if (!Finished)
    Finish(false);
}

void TSendBatch::Finish(bool moreWorkHere) {
  // Set first, so the destructor does not finish the batch a second time after an explicit Finish.
  Finished = true;
  CurrentBatch = nullptr;
  Writes.FlushDeferredWhenDue(moreWorkHere);
}

TSendBatch* TSendBatch::Current() {
  return CurrentBatch;
}

void TSendBatch::FlushCurrent() {
  if (CurrentBatch != nullptr)
    CurrentBatch->Writes.FlushDeferred();
}
