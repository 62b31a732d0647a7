#include "TSenderHolds.h"

#include <algorithm>

#include "TPeerTable.h"
#include "TSuperTcpPeer.h"

namespace {

// The scope open on this thread: its sender, and the addressees found full meanwhile.
struct TCurrentScope {
  const TSenderHolds* Holds = nullptr;
  TConnectionId Sender;
  std::vector<std::shared_ptr<TSuperTcpPeer>> Full;
};
thread_local TCurrentScope Current;

}  // namespace

TSenderHolds::TScope::TScope(TSenderHolds& holds, TConnectionId sender) {
  Current.Holds = &holds;
  Current.Sender = sender;
}

TSenderHolds::TScope::~TScope() {
  const TSenderHolds* const holds = Current.Holds;
  Current.Holds = nullptr;
  if (!Current.Full.empty())
    holds->Hold(Current.Sender, Current.Full);
}

void TSenderHolds::NoteFull(TSuperTcpPeer& addressee) {
  if (Current.Holds == nullptr)
    return;  // a presence round or another node's chat: nobody's reading to slow
  const auto known = std::find_if(Current.Full.begin(), Current.Full.end(),
                                  [&](const auto& full) { return full.get() == &addressee; });
  if (known != Current.Full.end())
    return;
  try {
    Current.Full.push_back(addressee.shared_from_this());
  } catch (...) {
    // Out of memory: this sender is not slowed for it; MaxOutputBytes still bounds the output.
  }
}

void TSenderHolds::Hold(TConnectionId sender,
                        std::vector<std::shared_ptr<TSuperTcpPeer>>& full) const {
  std::shared_ptr<TSuperTcpPeer> peer = Peers.PeerAt(sender.Slot);
  if (peer && peer->Id() == sender) {
    for (const auto& addressee : full)
      addressee->HoldSender(peer);
  }
  full.clear();
}

void TSenderHolds::Release(std::vector<std::weak_ptr<TSuperTcpPeer>>& senders) const {
  for (const auto& held : senders) {
    const std::shared_ptr<TSuperTcpPeer> sender = held.lock();
    if (sender && sender->HeldBy.fetch_sub(1) == 1) {
      try {
        Released(sender);
      } catch (...) {
        // Out of memory telling the loop thread: the sender's next event has it read again.
      }
    }
  }
  senders.clear();
}
