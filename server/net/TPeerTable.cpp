/*
 * Slots hold the peers, and a free bitmap has one bit per slot, all set at start. Insert finds the
 * lowest empty slot by scanning words and counting trailing zeros; Remove sets the bit again.
 */
#include "TPeerTable.h"

#include <algorithm>
#include <bit>

#include "TSuperTcpPeer.h"

TPeerTable::TPeerTable(std::int32_t capacity)
    : Slots(static_cast<std::size_t>(std::max(capacity, 0))),
      FreeSlots((Slots.size() + 63) / 64, ~std::uint64_t{0}) {}

std::shared_ptr<TSuperTcpPeer> TPeerTable::PeerAt(std::int32_t slot) const {
  if (slot < 0 || static_cast<std::size_t>(slot) >= Slots.size())
    return nullptr;
  return Slots[static_cast<std::size_t>(slot)].load();
}

bool TPeerTable::Insert(const std::shared_ptr<TSuperTcpPeer>& peer) {
  for (std::size_t word = 0; word < FreeSlots.size(); ++word) {
    if (FreeSlots[word] == 0)
      continue;
    const int bit = std::countr_zero(FreeSlots[word]);
    const std::size_t slot = word * 64 + static_cast<std::size_t>(bit);
    // Lower words come first and the lowest bit within each, so reaching a padding bit means every
    // real slot is taken: capacity 100 with slots 0 to 99 full finds slot 100 and fails.
    if (slot >= Slots.size())
      return false;
    FreeSlots[word] &= ~(std::uint64_t{1} << bit);
    peer->TableSlot = static_cast<std::int32_t>(slot);
    Slots[slot].store(peer);
    Connected.fetch_add(1);
    return true;
  }
  return false;
}

void TPeerTable::Remove(const TSuperTcpPeer& peer) {
  const auto index = static_cast<std::size_t>(peer.Slot());
  Slots[index].store(nullptr);
  FreeSlots[index / 64] |= std::uint64_t{1} << (index % 64);
  Connected.fetch_sub(1);
}

void TPeerTable::Clear() {
  for (auto& slot : Slots)
    slot.store(nullptr);
}
