#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TClusterSink.h"
#include "TMessageObject.h"

// The server's one view of the cluster it belongs to: logins claim their code cluster-wide,
// chats to users online elsewhere are handed on, and the cluster's online list arrives through
// the sink. Every call may wait for the shared state (within its time-outs), so callers hold
// no engine or peer lock. A key is a user code folded the way the server compares codes, so
// every letter case of a code claims one key.
class TCluster {
 public:
  enum class TClaim { Claimed, Taken, Unreachable };
  enum class TRoute { Routed, NotOnline, Unreachable };

  virtual ~TCluster() = default;

  // Joins the cluster (when it can be reached now; otherwise as soon as it can) and starts the
  // node's threads, which call sink until Stop.
  virtual void Start(TClusterSink& sink) = 0;
  // Leaves: the node's threads end, its codes are released and the chats still on their way to
  // it are handed to the sink. Before the server stops serving.
  virtual void Stop() = 0;

  // Claims key for a login of code on this node: Taken when it is online on any node (or a
  // login for it is under way here), Unreachable when the claim cannot be made now.
  virtual TClaim Claim(const std::string& code, const std::string& key) = 0;
  // Whether key is claimed by a login on any node; false when the cluster cannot be asked.
  virtual bool IsOnline(const std::string& key) = 0;
  // Gives up the claim of a login that has ended. Never waits: done in the background.
  virtual void Release(const std::string& key) = 0;
  // A signed chat for the user of Key, and what became of it.
  struct TRouting {
    std::string Key;
    TMessageObject* Chat = nullptr;
    TRoute Result = TRoute::Unreachable;
  };
  // Hands each signed chat to the node where the user of its key is online, all in one
  // exchange with the shared state, so a node receives them in the order given. Each Result:
  // Routed; NotOnline when that is no node but this one (or nobody); Unreachable when the
  // cluster cannot be asked (then some may have been handed on all the same).
  virtual void RouteAll(std::vector<TRouting>& chats) = 0;
  // A chat for key was stored offline because Route found the cluster unreachable: once it is
  // back, the node where that user is online (if any) is told to replay. Never waits.
  virtual void StoredWhileAway(const std::string& key) = 0;
  // Hands a user info notice (a changed profile's row) to every other node, for the users
  // online there. Lost for a node that cannot be reached now: a notice is news, not a record.
  virtual void Announce(const std::string& row) = 0;
  // The operator's notice for the users of every other node; lost as Announce's are.
  virtual void Notice(const std::string& text) = 0;
  // Hands the operator's kick of key's user to the node where it is online; NotOnline as for
  // Route.
  virtual TRoute Kick(const std::string& key) = 0;
  // Every code online on another node (as it logged in) with that node's name; nothing when
  // the cluster cannot be asked.
  virtual std::optional<std::vector<std::pair<std::string, std::string>>> OnlineElsewhere() = 0;
};
