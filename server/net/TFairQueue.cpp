#include "TFairQueue.h"

#include <algorithm>
#include <iterator>

namespace {

// Entries kept for reuse, and the largest list kept with one: a flooded slot's long list is
// given back rather than held while the thread is quiet.
constexpr std::size_t kMaxSpare = 64;
constexpr std::size_t kMaxSpareItems = 64;

}  // namespace

void TFairQueue::Add(std::vector<TQueuedMessage>& arrivals) {
  for (auto& item : arrivals) {
    const std::int32_t slot = item.Message->Sender.Slot;
    auto found = BySlot.find(slot);
    if (found == BySlot.end()) {
      if (Spare.empty()) {
        found = BySlot.try_emplace(slot).first;
      } else {
        Spare.back().key() = slot;
        found = BySlot.insert(std::move(Spare.back())).position;
        Spare.pop_back();
      }
    }
    TSlotMessages& messages = found->second;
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
    // A quiet slot holds nothing: its entry goes, or waits emptied for another slot.
    if (Spare.size() < kMaxSpare && messages.Items.capacity() <= kMaxSpareItems) {
      messages.Items.clear();
      messages.Head = 0;
      Spare.push_back(BySlot.extract(found));
    } else {
      BySlot.erase(found);
    }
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
