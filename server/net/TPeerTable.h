#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "TMutex.h"
#include "TPeerSlot.h"
#include "ThreadAnnotations.h"

class TSuperTcpPeer;

// The connections by slot: a fixed number of slots, each empty or holding one connection. A
// slot names a connection to the message threads and the request half, and decides its lane.
// Only the loop thread changes it, under the engine's EngineLock; anyone reads a slot
// (PeerAt) and the count without a lock.
class TPeerTable {
 public:
  TPeerTable(std::int32_t capacity, TMutex& engineLock);

  std::int32_t Capacity() const { return static_cast<std::int32_t>(Slots.size()); }
  // Connections in the table. Any thread.
  std::int32_t Count() const { return Connected.load(); }
  // The peer in a slot, kept alive for the caller; null for an empty or out-of-range slot.
  // Any thread, no lock needed.
  std::shared_ptr<TSuperTcpPeer> PeerAt(std::int32_t slot) const;

  // Loop thread. Puts peer in the lowest empty slot and gives it that slot; false when the
  // table is full.
  bool Insert(const std::shared_ptr<TSuperTcpPeer>& peer) REQUIRES(EngineLock);
  // Loop thread. Empties peer's slot, which must hold peer (the peer keeps its slot number).
  void Remove(const TSuperTcpPeer& peer) REQUIRES(EngineLock);
  // Owner thread, once no other thread runs: lets go of every peer.
  void Clear();

 private:
  TMutex& EngineLock;
  std::vector<TPeerSlot> Slots;
  // One bit per slot, set when it is empty, so the lowest empty slot is found without loading
  // every slot.
  std::vector<std::uint64_t> FreeSlots GUARDED_BY(EngineLock);
  std::atomic<std::int32_t> Connected{0};  // Changed under EngineLock.
};
