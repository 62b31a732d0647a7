#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// Names one connection of the engine: the PeerTable slot it holds and the generation the
// engine gave it at accept. Slots are reused by later connections, generations never are, so
// a handle kept after its connection has gone never names the one that took its slot.
// Generation 0 names no connection (a message the server made itself, a code not online).
struct TConnectionId {
  std::int32_t Slot = 0;
  std::uint64_t Generation = 0;

  bool IsValid() const { return Generation != 0; }
  friend bool operator==(const TConnectionId&, const TConnectionId&) = default;
};

template <>
struct std::hash<TConnectionId> {
  // A generation names one connection on its own; the slot adds nothing to tell them apart.
  std::size_t operator()(const TConnectionId& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.Generation);
  }
};
