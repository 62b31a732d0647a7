#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "TClusterAddress.h"
#include "TFailureLog.h"
#include "TMutex.h"
#include "TRedisScript.h"

struct redisContext;
struct redisReply;

// One connection to Redis, opened on first use and again after it breaks. Every call is
// bounded: connecting by ConnectTimeout, each command by CommandTimeout, and after a failure no
// new connection is tried for kRetryDelay, so while Redis is away a caller loses no more than
// one time-out every kRetryDelay and most calls fail at once.
//
// Thread safe: LinkLock serialises the calls (a hiredis context is not thread safe). Callers
// hold no engine or peer lock: a call may wait for Redis.
class TRedisLink {
 public:
  struct TReplyFree {
    void operator()(redisReply* reply) const;
  };
  using TReply = std::unique_ptr<redisReply, TReplyFree>;
  using TArgs = std::vector<std::string_view>;

  static constexpr std::chrono::milliseconds kRetryDelay{250};

  TRedisLink(TClusterAddress address, std::chrono::milliseconds commandTimeout,
             TFailureLog& log = TFailureLog::Process());
  ~TRedisLink();
  TRedisLink(const TRedisLink&) = delete;
  TRedisLink& operator=(const TRedisLink&) = delete;

  // Runs one command (arguments are binary safe). Null when Redis cannot be reached, the link
  // broke or Redis answered with an error (each reported to the failure log).
  TReply Command(const TArgs& args) EXCLUDES(LinkLock);
  // Sends the commands together and reads their replies, in order; an empty vector on any
  // failure (the link is then closed, since replies may still be owed).
  std::vector<TReply> Pipeline(const std::vector<TArgs>& commands) EXCLUDES(LinkLock);
  // Runs script once for each entry of argsEach (its ARGV; no keys: the scripts compute
  // theirs), sent together, replies in order; as Pipeline otherwise. Only the digest travels
  // (EVALSHA): the text is loaded first on a connection that has not loaded it yet, so a Redis
  // that restarted empty costs one SCRIPT LOAD, and again for the runs Redis answered
  // NOSCRIPT (its scripts flushed under a connection that had loaded them).
  std::vector<TReply> Eval(const TRedisScript& script, const std::vector<TArgs>& argsEach)
      EXCLUDES(LinkLock);
  // One run of script; null as for Command.
  TReply Eval(const TRedisScript& script, const TArgs& args) EXCLUDES(LinkLock);
  // Whether the last call reached Redis.
  bool Up() EXCLUDES(LinkLock);

 private:
  struct TContextFree {
    void operator()(redisContext* context) const;
  };
  // An open context, or null (reported) when none can be had now.
  redisContext* Open() REQUIRES(LinkLock);
  // A context open. Whether Redis has closed the idle connection.
  bool ServerLeft() const REQUIRES(LinkLock);
  // Reports why the link failed and closes it.
  void Fail(const char* cause) REQUIRES(LinkLock);
  // Sends the commands together on the open link and reads every reply, errors included; an
  // empty vector (the link failed and is closed) when the link broke.
  std::vector<TReply> Exchange(const std::vector<TArgs>& commands) REQUIRES(LinkLock);
  // Reports the reply to command when it is an error; true when it was.
  bool Refused(std::string_view command, const redisReply* reply) REQUIRES(LinkLock);
  // Reports each error among replies; true when there was one.
  bool Refused(const std::vector<TArgs>& commands, const std::vector<TReply>& replies)
      REQUIRES(LinkLock);

  const TClusterAddress Address;
  const std::chrono::milliseconds CommandTimeout;
  TFailureLog& Log;
  TMutex LinkLock;
  std::unique_ptr<redisContext, TContextFree> Context GUARDED_BY(LinkLock);
  std::chrono::steady_clock::time_point NextTry GUARDED_BY(LinkLock);
  // Digests of the scripts loaded over the open connection; a new connection starts empty.
  std::set<std::string, std::less<>> Loaded GUARDED_BY(LinkLock);
};
