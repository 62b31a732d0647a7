#pragma once

#include <memory>

#include "TMutex.h"

class TSuperTcpPeer;

// One PeerTable slot: a shared reference to the peer in it, or empty. Read and written like
// std::atomic<std::shared_ptr> (load, store), which this replaces because the standard
// library's version (GCC 12) reads the pointer under a lock it releases with relaxed order:
// a data race on weakly ordered CPUs that ThreadSanitizer reports. SlotLock is innermost and
// held only to copy the reference. Thread safe.
class TPeerSlot {
 public:
  std::shared_ptr<TSuperTcpPeer> load() const;
  void store(std::shared_ptr<TSuperTcpPeer> peer);

 private:
  mutable TMutex SlotLock;
  std::shared_ptr<TSuperTcpPeer> Peer GUARDED_BY(SlotLock);
};
