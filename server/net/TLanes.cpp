/*
 * Keeps the connections handed over while leaving, one list per lane. One mutex guards every
 * lane's list, so hand-overs and takes on different lanes still wait for each other.
 */
#include "TLanes.h"

#include "TMutexLock.h"

void TLanes::HandOverLeaving(int lane, std::shared_ptr<TSuperTcpPeer> peer) {
  TMutexLock lock(LeavingLock);
  Leaving[static_cast<std::size_t>(lane)].push_back(std::move(peer));
}

void TLanes::TakeLeaving(int lane, std::vector<std::shared_ptr<TSuperTcpPeer>>& out) {
  TMutexLock lock(LeavingLock);
  auto& list = Leaving[static_cast<std::size_t>(lane)];
  if (list.empty())
    return;
  // The list is moved out and emptied, so each connection is taken once.
  out.insert(out.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  list.clear();
}
