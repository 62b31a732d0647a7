#include "TClusterNode.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <optional>

#include "TMutexLock.h"

namespace {

// ARGV: key, code, token, node. 1 claimed; 0 held by another node. A claim of this node's
// own (left from a login that ended while Redis was away, or from before a restart) is taken
// over: the server asks only for codes not online here.
constexpr std::string_view kClaimText = R"(
local claim = 'qel:claim:' .. ARGV[1]
local held = redis.call('GET', claim)
if held then
  if string.sub(held, 1, #ARGV[4] + 1) ~= ARGV[4] .. '#' then return 0 end
  local cut = string.find(held, '\n', 1, true)
  redis.call('ZREM', 'qel:online', string.sub(held, cut + 1))
end
redis.call('SET', claim, ARGV[3] .. '\n' .. ARGV[2])
redis.call('ZADD', 'qel:online', redis.call('INCR', 'qel:loginseq'), ARGV[2])
redis.call('HSET', 'qel:codes:' .. ARGV[4], ARGV[1], ARGV[2])
redis.call('INCR', 'qel:listversion')
return 1
)";

// ARGV: key, code, token, node. Only the claim that login made goes.
constexpr std::string_view kReleaseText = R"(
local claim = 'qel:claim:' .. ARGV[1]
if redis.call('GET', claim) ~= ARGV[3] .. '\n' .. ARGV[2] then return 0 end
redis.call('DEL', claim)
redis.call('ZREM', 'qel:online', ARGV[2])
redis.call('HDEL', 'qel:codes:' .. ARGV[4], ARGV[1])
redis.call('INCR', 'qel:listversion')
return 1
)";

// ARGV: key, this node, value, entry kind ('m' a chat's frame, 'k' a kick's key). 2 handed to
// the holder's inbox; 1 held by this node; 0 nobody holds it, or its holder's lease has run out
// (a chat is then stored where it is).
constexpr std::string_view kRouteText = R"(
local held = redis.call('GET', 'qel:claim:' .. ARGV[1])
if not held then return 0 end
local node = string.sub(held, 1, string.find(held, '#', 1, true) - 1)
if node == ARGV[2] then return 1 end
if redis.call('EXISTS', 'qel:alive:' .. node) == 0 then return 0 end
redis.call('XADD', 'qel:inbox:' .. node, '*', ARGV[4], ARGV[3])
return 2
)";

// ARGV: this node, then a key and a signed chat's frame for each chat. For each chat, as
// kRouteText: 2 handed on, 1 held here, 0 nobody's (or its holder's lease has run out). The
// chats for one node go into its inbox as one entry ('M': their frames one after another, in
// order), so Redis does one append per node rather than one per chat.
constexpr std::string_view kRouteChatsText = R"(
local here = ARGV[1]
local holders, alive, frames, nodes, out = {}, {}, {}, {}, {}
for i = 2, #ARGV, 2 do
  local key = ARGV[i]
  local node = holders[key]
  if node == nil then
    local held = redis.call('GET', 'qel:claim:' .. key)
    node = held and string.sub(held, 1, string.find(held, '#', 1, true) - 1) or false
    holders[key] = node
  end
  local result = 0
  if node == here then
    result = 1
  elseif node then
    if alive[node] == nil then
      alive[node] = redis.call('EXISTS', 'qel:alive:' .. node) == 1
    end
    if alive[node] then
      if not frames[node] then
        frames[node] = {}
        nodes[#nodes + 1] = node
      end
      table.insert(frames[node], ARGV[i + 1])
      result = 2
    end
  end
  out[#out + 1] = result
end
for _, node in ipairs(nodes) do
  redis.call('XADD', 'qel:inbox:' .. node, '*', 'M', table.concat(frames[node]))
end
return out
)";

// ARGV: key. Asks the holder of key (when there is one) to replay what is stored for it.
constexpr std::string_view kNudgeText = R"(
local held = redis.call('GET', 'qel:claim:' .. ARGV[1])
if not held then return 0 end
local node = string.sub(held, 1, string.find(held, '#', 1, true) - 1)
redis.call('XADD', 'qel:inbox:' .. node, '*', 'r', ARGV[1])
return 1
)";

// ARGV: this node, value, entry kind ('n' a profile notice's row, 'o' an operator's notice).
// Into the inbox of every other node whose lease holds.
constexpr std::string_view kAnnounceText = R"(
for _, node in ipairs(redis.call('SMEMBERS', 'qel:nodes')) do
  if node ~= ARGV[1] and redis.call('EXISTS', 'qel:alive:' .. node) == 1 then
    redis.call('XADD', 'qel:inbox:' .. node, '*', ARGV[3], ARGV[2])
  end
end
return 1
)";

// ARGV: this node. Node, code, node, code, ... for every code another node holds.
constexpr std::string_view kElsewhereText = R"(
local out = {}
for _, node in ipairs(redis.call('SMEMBERS', 'qel:nodes')) do
  if node ~= ARGV[1] then
    for _, code in ipairs(redis.call('HVALS', 'qel:codes:' .. node)) do
      out[#out + 1] = node
      out[#out + 1] = code
    end
  end
end
return out
)";

// ARGV: node, mustBeGone ('1': only when its lease has run out), leaving ('1': its inbox goes
// to its drain and it leaves qel:nodes). 1 cleared, 0 it is alive.
constexpr std::string_view kClearText = R"(
local node = ARGV[1]
if ARGV[2] == '1' and redis.call('EXISTS', 'qel:alive:' .. node) == 1 then return 0 end
local codes = redis.call('HGETALL', 'qel:codes:' .. node)
for i = 1, #codes, 2 do
  local claim = 'qel:claim:' .. codes[i]
  local held = redis.call('GET', claim)
  if not held or string.sub(held, 1, #node + 1) == node .. '#' then
    redis.call('DEL', claim)
    redis.call('ZREM', 'qel:online', codes[i + 1])
  end
end
redis.call('DEL', 'qel:codes:' .. node)
redis.call('INCR', 'qel:listversion')
if ARGV[3] == '1' then
  redis.call('SREM', 'qel:nodes', node)
  local inbox = 'qel:inbox:' .. node
  local entries = redis.call('XRANGE', inbox, '-', '+')
  for _, entry in ipairs(entries) do
    redis.call('XADD', 'qel:drain:' .. node, '*', unpack(entry[2]))
  end
  redis.call('DEL', inbox)
  if #entries > 0 then redis.call('SADD', 'qel:draining', node) end
end
return 1
)";

// ARGV: node. Ends a drain once it is empty.
constexpr std::string_view kDrainedText = R"(
if redis.call('XLEN', 'qel:drain:' .. ARGV[1]) == 0 then
  redis.call('DEL', 'qel:drain:' .. ARGV[1])
  redis.call('SREM', 'qel:draining', ARGV[1])
end
return 1
)";

// Made on first use, once: the digest is computed from the text.
struct TScripts {
  TRedisScript Claim{kClaimText};
  TRedisScript Release{kReleaseText};
  TRedisScript Route{kRouteText};
  TRedisScript RouteChats{kRouteChatsText};
  TRedisScript Nudge{kNudgeText};
  TRedisScript Announce{kAnnounceText};
  TRedisScript Elsewhere{kElsewhereText};
  TRedisScript Clear{kClearText};
  TRedisScript Drained{kDrainedText};
};

const TScripts& Scripts() {
  static const TScripts scripts;
  return scripts;
}

constexpr std::string_view kHandOverCount = "256";
// The most chats, and about the most bytes of frames, one run of kRouteChatsText takes: a
// batch's worth, without one run holding Redis (which runs a script alone) for long.
constexpr std::size_t kChatsPerRun = 256;
constexpr std::size_t kBytesPerRun = 256 * 1024;
// Long enough for the inbox's blocking read to end first.
constexpr std::chrono::milliseconds kInboxTimeout{3000};
constexpr std::string_view kInboxBlockMs = "1000";
constexpr std::chrono::milliseconds kCommandTimeout{1000};

std::string_view Text(const redisReply* reply) {
  return reply && (reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS)
             ? std::string_view(reply->str, reply->len)
             : std::string_view();
}

long long Integer(const redisReply* reply) {
  return reply && reply->type == REDIS_REPLY_INTEGER ? reply->integer : -1;
}

// The members of the set at key; nothing when Redis did not answer.
std::optional<std::vector<std::string>> Members(TRedisLink& link, const std::string& key) {
  const TRedisLink::TReply reply = link.Command({"SMEMBERS", key});
  if (!reply)
    return std::nullopt;
  std::vector<std::string> members;
  for (std::size_t i = 0; reply->type == REDIS_REPLY_ARRAY && i < reply->elements; ++i)
    members.emplace_back(Text(reply->element[i]));
  return members;
}

std::string StartStamp() {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

}  // namespace

TClusterNode::TClusterNode(TSettings settings, TFailureLog& log)
    : Settings(std::move(settings)),
      Log(log),
      TokenPrefix(Settings.Node + "#" + StartStamp() + "."),
      KeeperLink(Settings.Address, kCommandTimeout, log),
      InboxLink(Settings.Address, kInboxTimeout, log) {
  TClusterAddress::CheckNodeName(Settings.Node);
  for (auto& link : CommandLinks)
    link = std::make_unique<TRedisLink>(Settings.Address, kCommandTimeout, log);
}

TRedisLink& TClusterNode::CommandLink() {
  const std::size_t thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
  return *CommandLinks[thread % kCommandLinks];
}

TClusterNode::~TClusterNode() {
  Stop();
}

void TClusterNode::Start(TClusterSink& sink) {
  if (Keeper.joinable())
    return;
  Sink = &sink;
  Stopping = false;
  if (!Rejoin())
    Log.Report(TFailureLog::TLevel::Warning, "cluster: not joined yet",
               Settings.Address.Text() + ": logins wait for Redis");
  Keeper = std::thread([this] { KeeperLoop(); });
  Inbox = std::thread([this] { InboxLoop(); });
}

void TClusterNode::Stop() {
  if (!Keeper.joinable())
    return;
  {
    TMutexLock stopLock(StopLock);
    Stopping = true;
  }
  StopSignal.notify_all();
  Keeper.join();
  Inbox.join();
  IsJoined = false;
  // What was on its way here goes to the drain; with the lease gone no chat comes any more.
  if (Clear(KeeperLink, Settings.Node, false, true)) {
    KeeperLink.Command({"DEL", "qel:alive:" + Settings.Node});
    std::set<std::string> delivered;
    HandOver(KeeperLink, "qel:drain:" + Settings.Node, false, true, delivered);
    KeeperLink.Eval(Scripts().Drained, {Settings.Node});
  }
}

bool TClusterNode::Pause(std::chrono::milliseconds span) {
  const auto deadline = std::chrono::steady_clock::now() + span;
  TMutexLock stopLock(StopLock);
  while (!Stopping && !ReleaseDue && stopLock.WaitUntil(StopSignal, deadline)) {
  }
  ReleaseDue = false;
  return !Stopping;
}

TCluster::TClaim TClusterNode::Claim(const std::string& code, const std::string& key) {
  if (!IsJoined)
    return TClaim::Unreachable;
  {
    TMutexLock claimsLock(ClaimsLock);
    // A second login here for a code held here, or being claimed: never two at once.
    if (!Held.try_emplace(key, THeld{code, {}, 0}).second)
      return TClaim::Taken;
  }
  const std::uint64_t order = NextToken.fetch_add(1);
  const std::string token = TokenPrefix + std::to_string(order);
  const TRedisLink::TReply reply =
      CommandLink().Eval(Scripts().Claim, {key, code, token, Settings.Node});
  TMutexLock claimsLock(ClaimsLock);
  if (Integer(reply.get()) != 1) {
    Held.erase(key);
    if (reply)
      return TClaim::Taken;
    IsJoined = false;
    // A Redis that did not answer in time may still run the claim later: it is given up as
    // soon as Redis answers again, so no code stays claimed by nobody.
    Released.push_back({key, code, token});
    return TClaim::Unreachable;
  }
  THeld& held = Held[key];
  held.Token = token;
  held.Order = order;
  return TClaim::Claimed;
}

bool TClusterNode::IsOnline(const std::string& key) {
  if (!IsJoined)
    return false;
  const TRedisLink::TReply reply = CommandLink().Command({"EXISTS", "qel:claim:" + key});
  return Integer(reply.get()) == 1;
}

void TClusterNode::Release(const std::string& key) {
  TMutexLock claimsLock(ClaimsLock);
  const auto held = Held.find(key);
  if (held == Held.end() || held->second.Token.empty())
    return;
  Released.push_back({key, std::move(held->second.Code), std::move(held->second.Token)});
  Held.erase(held);
  // At once rather than at the next round: until it is released, chats for the code still
  // come here, to be stored from here.
  {
    TMutexLock stopLock(StopLock);
    ReleaseDue = true;
  }
  StopSignal.notify_all();
}

void TClusterNode::RouteAll(std::vector<TRouting>& chats) {
  for (TRouting& routing : chats)
    routing.Result = TRoute::Unreachable;
  // While the keeper finds Redis away, no message thread waits for it: stored, never lost.
  if (!IsJoined || chats.empty())
    return;
  std::vector<TRedisLink::TArgs> runs;  // ARGV of each run of the script
  std::vector<std::size_t> firsts;      // the index of each run's first chat
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < chats.size(); ++i) {
    TMessageObject& chat = *chats[i].Chat;
    chat.Serialize();
    if (runs.empty() || runs.back().size() > 2 * kChatsPerRun || bytes >= kBytesPerRun) {
      runs.push_back({Settings.Node});
      firsts.push_back(i);
      bytes = 0;
    }
    runs.back().push_back(chats[i].Key);
    runs.back().emplace_back(reinterpret_cast<const char*>(chat.FrameData()), chat.FrameSize());
    bytes += chat.FrameSize();
  }
  // One exchange, run by Redis in this order: each holder's inbox gets them as they come here.
  const std::vector<TRedisLink::TReply> replies = CommandLink().Eval(Scripts().RouteChats, runs);
  if (replies.empty()) {
    // Some may have been appended before the link failed: they are stored too (delivered
    // twice rather than lost).
    IsJoined = false;
    return;
  }
  for (std::size_t run = 0; run < runs.size(); ++run) {
    const redisReply* reply = replies[run].get();
    const std::size_t count = (runs[run].size() - 1) / 2;
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != count)
      continue;  // not an answer of this script's: stored, as when unanswered
    for (std::size_t j = 0; j < count; ++j) {
      chats[firsts[run] + j].Result =
          Integer(reply->element[j]) == 2 ? TRoute::Routed : TRoute::NotOnline;
    }
  }
}

TCluster::TRoute TClusterNode::HandToHolder(const std::string& key, std::string_view value,
                                            std::string_view kind) {
  if (!IsJoined)
    return TRoute::Unreachable;
  const TRedisLink::TReply reply =
      CommandLink().Eval(Scripts().Route, {key, Settings.Node, value, kind});
  if (!reply) {
    IsJoined = false;
    return TRoute::Unreachable;
  }
  return Integer(reply.get()) == 2 ? TRoute::Routed : TRoute::NotOnline;
}

void TClusterNode::StoredWhileAway(const std::string& key) {
  TMutexLock claimsLock(ClaimsLock);
  Stored.insert(key);
}

void TClusterNode::Announce(const std::string& row) {
  TellOtherNodes(row, "n");
}

void TClusterNode::Notice(const std::string& text) {
  TellOtherNodes(text, "o");
}

void TClusterNode::TellOtherNodes(std::string_view value, std::string_view kind) {
  if (!IsJoined)
    return;
  if (!CommandLink().Eval(Scripts().Announce, {Settings.Node, value, kind}))
    IsJoined = false;
}

TCluster::TRoute TClusterNode::Kick(const std::string& key) {
  return HandToHolder(key, key, "k");
}

std::optional<std::vector<std::pair<std::string, std::string>>> TClusterNode::OnlineElsewhere() {
  if (!IsJoined)
    return std::nullopt;
  const TRedisLink::TReply reply = CommandLink().Eval(Scripts().Elsewhere, {Settings.Node});
  if (!reply || reply->type != REDIS_REPLY_ARRAY)
    return std::nullopt;
  std::vector<std::pair<std::string, std::string>> codes;
  for (std::size_t i = 0; i + 1 < reply->elements; i += 2) {
    codes.emplace_back(std::string(Text(reply->element[i + 1])),
                       std::string(Text(reply->element[i])));
  }
  return codes;
}

bool TClusterNode::NudgeStored() {
  std::set<std::string> stored;
  {
    TMutexLock claimsLock(ClaimsLock);
    stored.swap(Stored);
  }
  if (stored.empty())
    return true;
  std::vector<TRedisLink::TArgs> commands;
  for (const std::string& key : stored)
    commands.push_back({key});
  if (!KeeperLink.Eval(Scripts().Nudge, commands).empty())
    return true;
  TMutexLock claimsLock(ClaimsLock);
  Stored.merge(stored);
  return false;
}

bool TClusterNode::Rejoin() {
  IsJoined = false;
  if (!Clear(KeeperLink, Settings.Node, false, false))
    return false;
  const std::string lease = std::to_string(Settings.Lease.count());
  if (!KeeperLink.Command({"SET", "qel:alive:" + Settings.Node, "1", "PX", lease}) ||
      !KeeperLink.Command({"SADD", "qel:nodes", Settings.Node})) {
    return false;
  }
  std::vector<std::pair<std::string, THeld>> held;
  {
    TMutexLock claimsLock(ClaimsLock);
    Released.clear();  // cleared with the rest just now
    for (const auto& [key, entry] : Held) {
      if (!entry.Token.empty())
        held.emplace_back(key, entry);
    }
  }
  std::sort(held.begin(), held.end(),
            [](const auto& a, const auto& b) { return a.second.Order < b.second.Order; });
  for (const auto& [key, entry] : held) {
    const TRedisLink::TReply reply =
        KeeperLink.Eval(Scripts().Claim, {key, entry.Code, entry.Token, Settings.Node});
    if (!reply)
      return false;
    if (Integer(reply.get()) != 1) {
      Log.Report(TFailureLog::TLevel::Warning,
                 "cluster: a code online here was claimed by another node meanwhile", entry.Code);
    }
  }
  NextRenew = std::chrono::steady_clock::now() + Settings.Lease / 3;
  SeenListVersion.clear();
  IsJoined = true;
  return true;
}

TClusterNode::TLease TClusterNode::Renew() {
  const TRedisLink::TReply reply =
      KeeperLink.Command({"SET", "qel:alive:" + Settings.Node, "1", "XX", "PX",
                          std::to_string(Settings.Lease.count())});
  if (!reply)
    return TLease::Unreachable;
  if (reply->type == REDIS_REPLY_NIL) {
    // The lease ran out (Redis lost it, or we were away that long): the others may have
    // cleared us, so everything is claimed again.
    Log.Report(TFailureLog::TLevel::Warning, "cluster: lease lost, rejoining", Settings.Node);
    return TLease::Lost;
  }
  return TLease::Renewed;
}

bool TClusterNode::ReleaseQueued() {
  std::vector<TReleased> released;
  {
    TMutexLock claimsLock(ClaimsLock);
    released.swap(Released);
  }
  if (released.empty())
    return true;
  std::vector<TRedisLink::TArgs> commands;
  for (const TReleased& entry : released)
    commands.push_back({entry.Key, entry.Code, entry.Token, Settings.Node});
  if (!KeeperLink.Eval(Scripts().Release, commands).empty())
    return true;
  // Done again after the rejoin that follows (which clears them all anyway).
  TMutexLock claimsLock(ClaimsLock);
  Released.insert(Released.end(), std::make_move_iterator(released.begin()),
                  std::make_move_iterator(released.end()));
  return false;
}

bool TClusterNode::Clear(TRedisLink& link, const std::string& node, bool mustBeGone, bool leaving) {
  return link.Eval(Scripts().Clear, {node, mustBeGone ? "1" : "0", leaving ? "1" : "0"}) != nullptr;
}

bool TClusterNode::ClearGoneNodes() {
  const auto nodes = Members(KeeperLink, "qel:nodes");
  if (!nodes)
    return false;
  for (const std::string& node : *nodes) {
    if (node == Settings.Node)
      continue;
    const TRedisLink::TReply cleared = KeeperLink.Eval(Scripts().Clear, {node, "1", "1"});
    if (!cleared)
      return false;
    if (Integer(cleared.get()) == 1)
      Log.Report(TFailureLog::TLevel::Notice, "cluster: node gone, its users leave the list", node);
  }
  return true;
}

bool TClusterNode::DrainGoneNodes() {
  const auto draining = Members(KeeperLink, "qel:draining");
  if (!draining)
    return false;
  for (const std::string& node : *draining) {
    // One node drains at a time, so a chat is not handed over twice.
    const TRedisLink::TReply locked =
        KeeperLink.Command({"SET", "qel:drainlock:" + node, Settings.Node, "NX", "PX", "30000"});
    if (!locked)
      return false;
    if (locked->type == REDIS_REPLY_NIL)
      continue;
    std::set<std::string> delivered;
    const bool drained = HandOver(KeeperLink, "qel:drain:" + node, false, true, delivered) &&
                         KeeperLink.Eval(Scripts().Drained, {node});
    KeeperLink.Command({"DEL", "qel:drainlock:" + node});
    if (!drained)
      return false;
  }
  return true;
}

bool TClusterNode::PollList() {
  const TRedisLink::TReply version = KeeperLink.Command({"GET", "qel:listversion"});
  if (!version)
    return false;
  if (!SeenListVersion.empty() && Text(version.get()) == SeenListVersion)
    return true;
  const TRedisLink::TReply list = KeeperLink.Command({"ZRANGE", "qel:online", "0", "-1"});
  if (!list)
    return false;
  std::string text;
  for (std::size_t i = 0; list->type == REDIS_REPLY_ARRAY && i < list->elements; ++i) {
    text += Text(list->element[i]);
    text += "\r\n";
  }
  // Read before the list, so a change in between is seen again next time.
  SeenListVersion = std::string(Text(version.get()));
  if (SeenListVersion.empty())
    SeenListVersion = "0";
  Sink->OnlineListChanged(std::move(text));
  return true;
}

void TClusterNode::KeeperLoop() {
  while (Pause(Settings.ListPoll)) {
    if (!IsJoined) {
      // Redis did not answer: logins wait until it is known whether it kept our claims. If
      // it kept the lease it kept them; otherwise everything is claimed again.
      const TLease lease = Renew();
      if (lease == TLease::Unreachable || (lease == TLease::Lost && !Rejoin()))
        continue;
      IsJoined = true;
      NextRenew = std::chrono::steady_clock::now() + Settings.Lease / 3;
      Sink->Rejoined();
    }
    bool reached = ReleaseQueued() && NudgeStored();
    if (reached && std::chrono::steady_clock::now() >= NextRenew) {
      NextRenew = std::chrono::steady_clock::now() + Settings.Lease / 3;
      const TLease lease = Renew();
      if (lease == TLease::Lost && Rejoin()) {
        Sink->Rejoined();
      } else if (lease != TLease::Renewed) {
        reached = false;
      }
      reached = reached && ClearGoneNodes() && DrainGoneNodes();
    }
    reached = reached && PollList();
    if (!reached)
      IsJoined = false;
  }
}

bool TClusterNode::HandOver(TRedisLink& link, const std::string& stream, bool block, bool draining,
                            std::set<std::string>& delivered) {
  TRedisLink::TArgs read{"XREAD", "COUNT", kHandOverCount};
  if (block) {
    read.push_back("BLOCK");
    read.push_back(kInboxBlockMs);
  }
  read.push_back("STREAMS");
  read.push_back(stream);
  read.push_back("0");
  std::vector<TRedisLink::TArgs> commands;
  std::vector<TMessageObject> chats;
  for (;;) {
    commands.clear();
    if (!delivered.empty()) {
      // Deleted before the next read (in the same exchange, which Redis runs in order), so
      // nothing handled is handed over again.
      TRedisLink::TArgs& remove = commands.emplace_back(TRedisLink::TArgs{"XDEL", stream});
      remove.insert(remove.end(), delivered.begin(), delivered.end());
    }
    commands.push_back(read);
    const std::vector<TRedisLink::TReply> replies = link.Pipeline(commands);
    if (replies.empty())
      return false;
    delivered.clear();
    const redisReply* reply = replies.back().get();
    // Nil: the block ran out with nothing new; otherwise [[stream, [[id, [field, frame]] ...]]].
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements == 0 ||
        reply->element[0]->type != REDIS_REPLY_ARRAY || reply->element[0]->elements != 2) {
      return true;
    }
    const redisReply* entries = reply->element[0]->element[1];
    if (entries->type != REDIS_REPLY_ARRAY || entries->elements == 0)
      return true;
    // A run of chats goes to the sink in one call, so it is delivered in one go; any other
    // entry waits for the chats before it.
    const auto handChats = [&] {
      if (chats.empty())
        return;
      try {
        Sink->TakeRoutedChats(chats);
      } catch (...) {
        // Reported by the sink; the entries after them must not be stopped.
      }
      chats.clear();
    };
    for (std::size_t i = 0; i < entries->elements; ++i) {
      const redisReply* entry = entries->element[i];
      if (entry->type != REDIS_REPLY_ARRAY || entry->elements != 2)
        continue;
      const redisReply* fields = entry->element[1];
      if (fields->type == REDIS_REPLY_ARRAY && fields->elements == 2) {
        // "m": a signed chat; "r": the key of a user to replay stored chats to; "n": a
        // profile notice for the users online here; "o": an operator's notice for them; "k":
        // the key of a user the operator disconnects.
        const std::string_view kind = Text(fields->element[0]);
        const std::string_view value = Text(fields->element[1]);
        try {
          if (kind == "m") {
            TMessageObject chat;
            chat.LoadFromBuffer(reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
            chats.push_back(std::move(chat));
          } else if (kind == "M") {
            TakeFrames(value, chats);
          } else {
            handChats();
            if (kind == "r") {
              Sink->ReplayStored(std::string(value));
            } else if (kind == "n") {
              if (!draining)
                Sink->TakeNotice(std::string(value));
            } else if (kind == "o") {
              if (!draining)
                Sink->TakeOperatorNotice(std::string(value));
            } else if (kind == "k") {
              if (!draining)
                Sink->TakeKick(std::string(value));
            }
          }
        } catch (...) {
          // Reported by the sink; one entry must not stop the others.
        }
      }
      delivered.emplace(Text(entry->element[0]));
    }
    handChats();
    if (block)
      return true;
  }
}

void TClusterNode::TakeFrames(std::string_view frames, std::vector<TMessageObject>& chats) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(frames.data());
  std::size_t at = 0;
  while (frames.size() - at >= TMessageObject::kLengthFieldSize) {
    const std::int32_t length = TMessageObject::ReadFrameLength(bytes + at);
    const std::size_t size = TMessageObject::kLengthFieldSize + static_cast<std::size_t>(length);
    if (length < TMessageObject::kMinFrameLength || size > frames.size() - at)
      break;
    TMessageObject chat;
    chat.LoadFromBuffer(bytes + at, size);
    chats.push_back(std::move(chat));
    at += size;
  }
  if (at != frames.size()) {
    Log.Report("cluster: an inbox entry ends in a broken frame",
               std::to_string(frames.size() - at) + " of " + std::to_string(frames.size()) +
                   " bytes left out");
  }
}

void TClusterNode::InboxLoop() {
  const std::string inbox = "qel:inbox:" + Settings.Node;
  while (!Stopping) {
    if (!HandOver(InboxLink, inbox, true, false, Delivered))
      Pause(TRedisLink::kRetryDelay);
  }
  if (!Delivered.empty()) {
    TRedisLink::TArgs remove{"XDEL", inbox};
    remove.insert(remove.end(), Delivered.begin(), Delivered.end());
    InboxLink.Command(remove);
  }
}
