#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "TConnectionId.h"

class TPeerTable;
class TSuperTcpPeer;

// Back-pressure from a connection's output to the connections whose messages fill it. While
// a message is handled (on a message thread, or on the loop thread at once) a TScope names
// its sender; a send that finds its addressee's output past the options' OutputSoftLimit
// notes the addressee (NoteFull), and when the message has been handled the sender is listed
// with each such addressee (TSuperTcpPeer::HoldSender) and not read any more. The addressee
// lets its held senders go once half of its output has left, or when it closes; the last
// addressee to let a sender go has it read again (the release callback, which tells the loop
// thread).
//
// Thread safe. NoteFull is called under the addressee's Lock; a scope's end takes each
// addressee's Lock in turn, with no other lock held; the release callback runs under the
// addressee's Lock and may take only innermost locks.
class TSenderHolds {
 public:
  using TRelease = std::function<void(const std::shared_ptr<TSuperTcpPeer>&)>;

  // peers: where a scope finds its sender. release: a sender is held by nobody any more.
  TSenderHolds(const TPeerTable& peers, TRelease release)
      : Peers(peers), Released(std::move(release)) {}

  // The messages handled on this thread until the scope ends come from sender. Scopes do not
  // nest. The end takes addressees' Locks: no lock may be held then.
  class TScope {
   public:
    TScope(TSenderHolds& holds, TConnectionId sender);
    ~TScope();
    TScope(const TScope&) = delete;
    TScope& operator=(const TScope&) = delete;
  };

  // REQUIRES: addressee's Lock held. A frame is being queued for addressee past its soft limit:
  // the sender of the scope open on this thread, if any, is to be held by it.
  static void NoteFull(TSuperTcpPeer& addressee);
  // REQUIRES: the Lock of the addressee that held them. Lets go of senders; those nobody else
  // holds are read again.
  void Release(std::vector<std::weak_ptr<TSuperTcpPeer>>& senders) const;

 private:
  // At a scope's end: sender is held by every addressee noted meanwhile that is still full.
  void Hold(TConnectionId sender, std::vector<std::shared_ptr<TSuperTcpPeer>>& full) const;

  const TPeerTable& Peers;
  const TRelease Released;
};
