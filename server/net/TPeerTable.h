#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "TPeerSlot.h"

class TSuperTcpPeer;

// The connections by slot: a fixed number of slots, each empty or holding one connection. A
// slot names a connection to the message threads and the request half, and decides its lane.
// Only the loop thread changes it, holding the engine's EngineLock so that the request half
// sees the table and its own state change together; anyone reads a slot (PeerAt) and the
// count without a lock.
class TPeerTable {
 public:
  explicit TPeerTable(std::int32_t capacity);

  std::int32_t Capacity() const { return static_cast<std::int32_t>(Slots.size()); }
  // Connections in the table. Any thread.
  std::int32_t Count() const { return Connected.load(); }
  // The peer in a slot, kept alive for the caller; null for an empty or out-of-range slot.
  // Any thread, no lock needed.
  std::shared_ptr<TSuperTcpPeer> PeerAt(std::int32_t slot) const;

  // Loop thread. Puts peer in the lowest empty slot and gives it that slot; false when the
  // table is full.
  bool Insert(const std::shared_ptr<TSuperTcpPeer>& peer);
  // Loop thread. Empties peer's slot, which must hold peer (the peer keeps its slot number).
  void Remove(const TSuperTcpPeer& peer);
  // Owner thread, once no other thread runs: lets go of every peer.
  void Clear();

 private:
  std::vector<TPeerSlot> Slots;
  // Loop thread only: one bit per slot, set when it is empty, so the lowest empty slot is
  // found without loading every slot.
  std::vector<std::uint64_t> FreeSlots;
  std::atomic<std::int32_t> Connected{0};  // Changed on the loop thread.
};
