#include "TSendBatch.h"

#include <atomic>
#include <cassert>

#include "TSuperTcpPeer.h"

namespace {

thread_local TSendBatch* CurrentBatch = nullptr;
// Ids, not addresses, tell batches apart: a later batch may sit at the same stack address.
std::atomic<std::uint64_t> NextBatchId{1};

}  // namespace

TSendBatch::TSendBatch() : BatchId(NextBatchId.fetch_add(1, std::memory_order_relaxed)) {
  assert(CurrentBatch == nullptr && "send batches do not nest");
  CurrentBatch = this;
}

TSendBatch::~TSendBatch() {
  CurrentBatch = nullptr;
  Flush();
}

TSendBatch* TSendBatch::Current() {
  return CurrentBatch;
}

void TSendBatch::FlushCurrent() {
  if (CurrentBatch != nullptr)
    CurrentBatch->Flush();
}

void TSendBatch::List(TSuperTcpPeer& peer) {
  if (peer.ListedBy == BatchId)
    return;
  peer.ListedBy = BatchId;
  Peers.push_back(peer.shared_from_this());
}

void TSendBatch::Flush() {
  // Listing happens on this thread only, so nothing is added while the list is written.
  for (const auto& peer : Peers) {
    try {
      peer->FlushOutput(BatchId);
    } catch (...) {
      // Out of memory finishing a partly sent notice: the bytes stay, and the loop thread
      // writes them when the socket has room.
    }
  }
  Peers.clear();
}
