#include "TPeerSlot.h"

#include "TMutexLock.h"

std::shared_ptr<TSuperTcpPeer> TPeerSlot::load() const {
  TMutexLock lock(SlotLock);
  return Peer;
}

void TPeerSlot::store(std::shared_ptr<TSuperTcpPeer> peer) {
  {
    TMutexLock lock(SlotLock);
    Peer.swap(peer);
  }
  // The previous peer, if this was its last reference, is destroyed here, outside the lock.
}
