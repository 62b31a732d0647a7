#pragma once

class TWriteScheduler;

// Marks a stretch of work on one thread (a message thread's batch) during which frames sent
// are not written at once: TSuperTcpPeer::Send lists the connection with the write scheduler,
// which writes every listed connection once the queues have run dry (or the oldest listing
// has waited long enough), with one write per connection for everything sent to it by every
// thread meanwhile. Without an open batch, a send is written at once. Batches do not nest.
// Used by the thread that opened it only.
class TSendBatch {
 public:
  explicit TSendBatch(TWriteScheduler& writes);
  // No lock held: lets the engine write what is due (see Finish).
  ~TSendBatch();

  // No lock held. Ends the batch now; moreWorkHere: the calling thread has more messages of
  // its own waiting, so the engine's queues running dry does not mean all is handled.
  void Finish(bool moreWorkHere);
  TSendBatch(const TSendBatch&) = delete;
  TSendBatch& operator=(const TSendBatch&) = delete;

  // The batch open on this thread, or null.
  static TSendBatch* Current();
  // No lock held. Writes what waits for every listed connection, if a batch is open on this
  // thread: for a step that may wait (a database call), so frames already produced do not
  // wait with it.
  static void FlushCurrent();

 private:
  TWriteScheduler& Writes;
  bool Finished = false;
};
