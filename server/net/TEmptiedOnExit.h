#pragma once

#include <memory>
#include <vector>

class TSuperTcpPeer;

// A list of connections kept for its memory, emptied however the scope that fills it ends.
struct TEmptiedOnExit {
  std::vector<std::shared_ptr<TSuperTcpPeer>>& List;
  ~TEmptiedOnExit() { List.clear(); }
};
