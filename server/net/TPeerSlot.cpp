#include "TPeerSlot.h"

std::shared_ptr<TSuperTcpPeer> TPeerSlot::load() const {
  std::lock_guard<std::mutex> lock(SlotLock);
  return Peer;
}

void TPeerSlot::store(std::shared_ptr<TSuperTcpPeer> peer) {
  {
    std::lock_guard<std::mutex> lock(SlotLock);
    Peer.swap(peer);
  }
  // The previous peer, if this was its last reference, is destroyed here, outside the lock.
}
