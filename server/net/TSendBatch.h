#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class TSuperTcpPeer;

// Frames a thread sends while it works through a batch of messages leave when the batch
// ends: one write per connection for the whole batch instead of one per frame. A worker
// opens one on its stack around each batch; TSuperTcpPeer::Send lists the connection with
// the batch open on the calling thread and only writes at once when none is open (or much is
// queued). Batches do not nest. Used by the thread that opened it only.
class TSendBatch {
 public:
  TSendBatch();
  // Flushes.
  ~TSendBatch();
  TSendBatch(const TSendBatch&) = delete;
  TSendBatch& operator=(const TSendBatch&) = delete;

  // No lock held. Writes what waits for every connection listed so far.
  void Flush();
  // The batch open on this thread, or null.
  static TSendBatch* Current();
  // No lock held. Flushes the batch open on this thread, if any: for a step that may wait
  // (a database call), so frames already produced do not wait with it.
  static void FlushCurrent();

  // REQUIRES: peer's Lock held. Lists the connection, once per batch, for the next Flush.
  void List(TSuperTcpPeer& peer);
  std::uint64_t Id() const { return BatchId; }

 private:
  const std::uint64_t BatchId;
  std::vector<std::shared_ptr<TSuperTcpPeer>> Peers;
};
