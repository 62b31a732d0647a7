#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "TMessageQueueObject.h"

// A message thread's own round robin over the connections of its lane: messages are kept per
// slot in the order they came, and handed out in turns of at most PerTurn messages of one slot,
// the slots taking turns in the order they became busy. A client whose frames flood in thus
// delays another client's message by at most PerTurn of its own, not by its whole backlog.
// Used by one thread only.
class TFairQueue {
 public:
  explicit TFairQueue(std::size_t perTurn) : PerTurn(perTurn) {}

  // Takes every message of arrivals (emptying it).
  void Add(std::vector<TQueuedMessage>& arrivals);
  // Moves the next turn's messages, all of one slot, to the end of out.
  void NextTurn(std::vector<TQueuedMessage>& out);
  // Moves every message left, each slot's in order, to the end of out.
  void TakeAll(std::vector<TQueuedMessage>& out);
  bool Empty() const { return Turns.empty(); }

 private:
  struct TSlotMessages {
    std::vector<TQueuedMessage> Items;
    std::size_t Head = 0;
  };

  using TBySlot = std::unordered_map<std::int32_t, TSlotMessages>;

  const std::size_t PerTurn;
  TBySlot BySlot;                  // only slots with messages
  std::deque<std::int32_t> Turns;  // those slots, in turn order
  // Entries of slots that ran dry, with their emptied lists, for the next slots that get
  // messages: a slot becomes busy and quiet again for nearly every turn, and would otherwise
  // cost an entry and a list allocated and freed each time.
  std::vector<TBySlot::node_type> Spare;
};
