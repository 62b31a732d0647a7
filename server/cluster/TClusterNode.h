#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "TCluster.h"
#include "TClusterAddress.h"
#include "TFailureLog.h"
#include "TMutex.h"
#include "TRedisLink.h"

// A server's membership of a cluster whose shared state lives in one Redis database:
//   qel:claim:KEY     "NODE#TOKEN\nCODE": who holds a code's login (no expiry of its own)
//   qel:online        sorted set of online codes, scored by qel:loginseq (INCR): login order
//   qel:listversion   INCR on every change of qel:online; nodes poll it
//   qel:codes:NODE    hash KEY -> CODE of the codes a node holds, to clear them when it goes
//   qel:alive:NODE    the node's lease (PX Lease), renewed every Lease / 3
//   qel:nodes         the nodes that have joined; each checks the others' leases
//   qel:inbox:NODE    stream of entries handed to a node, deleted once handled: signed chats
//                     ('M': the frames of one node's run of chats; 'm': one frame), profile
//                     and operator notices ('n', 'o'), kicks ('k'), replay requests ('r')
//   qel:drain:NODE    chats left in the inbox of a node that has gone, for any node to take
//   qel:draining      nodes whose drain is not empty yet
// Every change of several keys is one Lua script, so a claim, a release, a route or the
// clearing of a node that has gone is seen whole or not at all.
//
// Threads: the message threads call Claim, Release and RouteAll (over CommandLinks); the keeper
// thread renews the lease, releases, clears nodes that have gone, drains and polls the online
// list (over KeeperLink); the inbox thread waits on the inbox stream (over InboxLink).
class TClusterNode final : public TCluster {
 public:
  struct TSettings {
    TClusterAddress Address;
    std::string Node;
    std::chrono::milliseconds Lease{10000};
    // How often the online list's version is looked at: the most a change waits to be seen.
    std::chrono::milliseconds ListPoll{100};
  };

  explicit TClusterNode(TSettings settings, TFailureLog& log = TFailureLog::Process());
  // Stops.
  ~TClusterNode() override;

  void Start(TClusterSink& sink) override;
  void Stop() override EXCLUDES(StopLock);
  TClaim Claim(const std::string& code, const std::string& key) override EXCLUDES(ClaimsLock);
  bool IsOnline(const std::string& key) override;
  void Release(const std::string& key) override EXCLUDES(ClaimsLock, StopLock);
  void RouteAll(std::vector<TRouting>& chats) override;
  void StoredWhileAway(const std::string& key) override EXCLUDES(ClaimsLock);
  void Announce(const std::string& row) override;
  void Notice(const std::string& text) override;
  TRoute Kick(const std::string& key) override;
  std::optional<std::vector<std::pair<std::string, std::string>>> OnlineElsewhere() override;

 private:
  // Appends an inbox entry of kind ("m", "k") to the inbox of the node holding key.
  TRoute HandToHolder(const std::string& key, std::string_view value, std::string_view kind);
  // Appends an inbox entry of kind ("n", "o") to the inbox of every other live node.
  void TellOtherNodes(std::string_view value, std::string_view kind);

  struct THeld {
    std::string Code;
    std::string Token;    // empty while the claim is being made
    std::uint64_t Order;  // claim order here: login order, for a rejoin
  };
  struct TReleased {
    std::string Key;
    std::string Code;
    std::string Token;
  };

  void KeeperLoop();
  void InboxLoop();
  // Keeper thread: clears what this node left behind, renews its lease and claims again every
  // code held here, in login order. False when Redis could not be reached meanwhile.
  bool Rejoin() EXCLUDES(ClaimsLock);
  enum class TLease { Renewed, Lost, Unreachable };
  TLease Renew();
  // Keeper thread, each a step of its round; false when Redis did not answer.
  bool ReleaseQueued() EXCLUDES(ClaimsLock);
  bool ClearGoneNodes();
  bool DrainGoneNodes();
  bool PollList();
  // Tells the holders of the keys stored while Redis was away to replay them.
  bool NudgeStored() EXCLUDES(ClaimsLock);
  // Hands the chats of stream to the sink, deleting each once handled (delivered: those handed
  // over whose deletion is still owed). block: one blocking read; otherwise until the stream is
  // empty. False when Redis did not answer. A drain (draining) skips notices: they were meant
  // for the users of the node that has gone, who are told of the change at their next login.
  bool HandOver(TRedisLink& link, const std::string& stream, bool block, bool draining,
                std::set<std::string>& delivered);
  // The chats of an 'M' entry: whole frames one after another, appended to chats in order.
  void TakeFrames(std::string_view frames, std::vector<TMessageObject>& chats);
  // Keeper and owner: clears node's claims and online entries; with leaving, its inbox goes
  // to its drain for any node to take. mustBeGone: only when its lease has run out.
  bool Clear(TRedisLink& link, const std::string& node, bool mustBeGone, bool leaving);
  // Sleeps for span unless Stop begins; false when it did.
  bool Pause(std::chrono::milliseconds span) EXCLUDES(StopLock);

  const TSettings Settings;
  TFailureLog& Log;
  const std::string TokenPrefix;  // "NODE#" plus this run's start time
  // One link per few message threads, so their claims and routes do not queue behind each
  // other's round trips.
  static constexpr std::size_t kCommandLinks = 4;
  std::array<std::unique_ptr<TRedisLink>, kCommandLinks> CommandLinks;
  // The calling thread's link.
  TRedisLink& CommandLink();
  TRedisLink KeeperLink;
  TRedisLink InboxLink;
  TClusterSink* Sink = nullptr;  // set by Start, before the threads

  // Cleared by the keeper, and by a message thread whose claim or route went unanswered: from
  // then on no thread sends Redis a claim or a chat (which a frozen Redis could still run when
  // it thaws, after the chat was stored too) until the keeper has reached it again.
  std::atomic<bool> IsJoined{false};
  std::atomic<std::uint64_t> NextToken{0};

  TMutex ClaimsLock;
  std::unordered_map<std::string, THeld> Held GUARDED_BY(ClaimsLock);  // by key
  std::vector<TReleased> Released GUARDED_BY(ClaimsLock);
  // Keys stored while Redis was away, for NudgeStored.
  std::set<std::string> Stored GUARDED_BY(ClaimsLock);

  // Keeper thread only.
  std::string SeenListVersion;
  std::chrono::steady_clock::time_point NextRenew;

  // Inbox thread only: entries handed to the sink whose deletion has not been confirmed.
  std::set<std::string> Delivered;

  // Guards ReleaseDue and the keeper's waits; innermost (Release takes it under ClaimsLock,
  // which the server may take under its EngineLock).
  TMutex StopLock ACQUIRED_AFTER(ClaimsLock);
  std::condition_variable StopSignal;  // Stop, or a release queued
  std::atomic<bool> Stopping{false};
  bool ReleaseDue GUARDED_BY(StopLock) = false;
  std::thread Keeper;
  std::thread Inbox;
};
