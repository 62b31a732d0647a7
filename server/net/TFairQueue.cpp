#include "TFairQueue.h"

#include <algorithm>
#include <iterator>

void TFairQueue::Add(std::vector<TQueuedMessage>& arrivals) {
  for (auto& item : arrivals) {
    const std::int32_t slot = item.Message->PeerSlot;
    TSlotMessages& messages = BySlot[slot];
    if (messages.Items.size() == messages.Head)
      Turns.push_back(slot);
    messages.Items.push_back(std::move(item));
  }
  arrivals.clear();
}

void TFairQueue::NextTurn(std::vector<TQueuedMessage>& out) {
  if (Turns.empty())
    return;
  const std::int32_t slot = Turns.front();
  Turns.pop_front();
  const auto found = BySlot.find(slot);
  TSlotMessages& messages = found->second;
  const std::size_t count = std::min(PerTurn, messages.Items.size() - messages.Head);
  const auto first = messages.Items.begin() + static_cast<std::ptrdiff_t>(messages.Head);
  out.insert(out.end(), std::make_move_iterator(first),
             std::make_move_iterator(first + static_cast<std::ptrdiff_t>(count)));
  messages.Head += count;
  if (messages.Head == messages.Items.size()) {
    BySlot.erase(found);  // a quiet slot holds nothing
    return;
  }
  Turns.push_back(slot);
  // A slot that never runs dry drops what it handed out now and then.
  if (messages.Head * 2 >= messages.Items.size()) {
    messages.Items.erase(messages.Items.begin(),
                         messages.Items.begin() + static_cast<std::ptrdiff_t>(messages.Head));
    messages.Head = 0;
  }
}

void TFairQueue::TakeAll(std::vector<TQueuedMessage>& out) {
  while (!Turns.empty())
    NextTurn(out);
}
