/*
 * Implements the Redis connection. Each public call takes LinkLock, gets a context from Open,
 * sends its commands together through Exchange and checks the replies with Refused. Open replaces
 * a connection Redis has closed and, after a failure, waits until NextTry before connecting again,
 * so calls made during an outage fail at once. Eval sends scripts by digest, loads the text in the
 * same exchange when this connection has not loaded it, and reruns any runs answered NOSCRIPT. A
 * broken exchange closes the context through Fail.
 */
#include "TRedisLink.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "TMutexLock.h"

namespace {

// Bounds each connection attempt; each command is bounded by the link's CommandTimeout instead.
constexpr std::chrono::milliseconds kConnectTimeout{1000};

// Splits a span into seconds and microseconds: 1500 ms gives {1, 500000}.
timeval TimeVal(std::chrono::milliseconds span) {
  return {static_cast<time_t>(span.count() / 1000),
          static_cast<suseconds_t>((span.count() % 1000) * 1000)};
}

}  // namespace

void TRedisLink::TReplyFree::operator()(redisReply* reply) const {
  freeReplyObject(reply);
}

void TRedisLink::TContextFree::operator()(redisContext* context) const {
  redisFree(context);
}

TRedisLink::TRedisLink(TClusterAddress address, std::chrono::milliseconds commandTimeout,
                       TFailureLog& log)
    : Address(std::move(address)), CommandTimeout(commandTimeout), Log(log) {}

TRedisLink::~TRedisLink() = default;

bool TRedisLink::Up() {
  TMutexLock linkLock(LinkLock);
  return Context != nullptr;
}

bool TRedisLink::ServerLeft() const {
  // Nothing is owed on an idle link, so anything to read means Redis has closed it (a
  // restart): the command goes on a new connection instead of failing on the old one.
  pollfd idle{Context->fd, POLLIN, 0};
  // A zero timeout makes poll return at once; when nothing is readable, the connection stays in
  // use.
  if (::poll(&idle, 1, 0) <= 0)
    return false;
  char byte;
  // The peek consumes nothing. A zero-byte read is an orderly close and an error other than
  // would-block is a broken socket; a readable byte leaves the connection in use.
  const ssize_t peeked = ::recv(Context->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

redisContext* TRedisLink::Open() {
  if (Context && !ServerLeft())
    return Context.get();
  const auto now = std::chrono::steady_clock::now();
  // A connection Redis closed is dropped and replaced at once; the retry delay holds only when
  // there is no context, as after Fail.
  if (Context) {
    Context.reset();
  } else if (now < NextTry) {
    return nullptr;
  }
  // Set before connecting, so a failed attempt keeps further attempts off for kRetryDelay.
  NextTry = now + kRetryDelay;
  const timeval connectTimeout = TimeVal(kConnectTimeout);
  // A new connection has no scripts loaded, so Eval must send SCRIPT LOAD again.
  Loaded.clear();
  Context.reset(redisConnectWithTimeout(Address.Host.c_str(), Address.Port, connectTimeout));
  if (!Context || Context->err) {
    Log.Report("cluster: Redis cannot be reached",
               Address.Text() + ": " + (Context ? Context->errstr : "out of memory"));
    Context.reset();
    return nullptr;
  }
  // Each later reply is waited for at most CommandTimeout.
  redisSetTimeout(Context.get(), TimeVal(CommandTimeout));
  if (Address.Database != 0) {
    TReply selected(
        static_cast<redisReply*>(redisCommand(Context.get(), "SELECT %d", Address.Database)));
    // Fail closes the context, so a connection on the wrong database is never used.
    if (!selected || selected->type == REDIS_REPLY_ERROR) {
      Fail("cluster: Redis refused the database");
      return nullptr;
    }
  }
  return Context.get();
}

void TRedisLink::Fail(const char* cause) {
  // A refused SELECT leaves no context error, so the detail is then empty.
  Log.Report(cause, Address.Text() + ": " + (Context && Context->err ? Context->errstr : ""));
  Context.reset();
  NextTry = std::chrono::steady_clock::now() + kRetryDelay;
}

TRedisLink::TReply TRedisLink::Command(const TArgs& args) {
  // Goes through Pipeline as a batch of one, sharing its locking, reconnecting and error checks.
  std::vector<TArgs> one{args};
  std::vector<TReply> replies = Pipeline(one);
  return replies.empty() ? nullptr : std::move(replies.front());
}

std::vector<TRedisLink::TReply> TRedisLink::Exchange(const std::vector<TArgs>& commands) {
  redisContext* context = Context.get();
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const TArgs& args : commands) {
    argv.clear();
    lengths.clear();
    for (const std::string_view arg : args) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    // Explicit lengths keep the arguments binary safe; commands are only buffered here and go out
    // when the first reply is read.
    if (redisAppendCommandArgv(context, static_cast<int>(argv.size()), argv.data(),
                               lengths.data()) != REDIS_OK) {
      Fail("cluster: Redis link broke");
      return {};
    }
  }
  std::vector<TReply> replies;
  replies.reserve(commands.size());
  // Replies come back in send order; on any failure those already read are dropped, since later
  // ones may still be owed.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(context, &raw) != REDIS_OK || raw == nullptr) {
      Fail("cluster: Redis link broke");
      return {};
    }
    replies.emplace_back(static_cast<redisReply*>(raw));
  }
  return replies;
}

bool TRedisLink::Refused(std::string_view command, const redisReply* reply) {
  if (reply->type != REDIS_REPLY_ERROR)
    return false;
  Log.Report("cluster: Redis refused a command",
             std::string(command) + ": " + std::string(reply->str, reply->len));
  return true;
}

bool TRedisLink::Refused(const std::vector<TArgs>& commands, const std::vector<TReply>& replies) {
  bool refused = false;
  for (std::size_t i = 0; i < replies.size(); ++i)
    refused = Refused(commands[i].front(), replies[i].get()) || refused;
  return refused;
}

std::vector<TRedisLink::TReply> TRedisLink::Pipeline(const std::vector<TArgs>& commands) {
  TMutexLock linkLock(LinkLock);
  if (!Open())
    return {};
  std::vector<TReply> replies = Exchange(commands);
  // One error reply empties the whole result, even when the other commands succeeded.
  if (replies.empty() || Refused(commands, replies))
    return {};
  return replies;
}

TRedisLink::TReply TRedisLink::Eval(const TRedisScript& script, const TArgs& args) {
  std::vector<TReply> replies = Eval(script, std::vector<TArgs>{args});
  return replies.empty() ? nullptr : std::move(replies.front());
}

std::vector<TRedisLink::TReply> TRedisLink::Eval(const TRedisScript& script,
                                                 const std::vector<TArgs>& argsEach) {
  const auto noScript = [](const TReply& reply) {
    return reply->type == REDIS_REPLY_ERROR &&
           std::string_view(reply->str, reply->len).starts_with("NOSCRIPT");
  };
  TMutexLock linkLock(LinkLock);
  if (!Open())
    return {};
  // Loaded in the same exchange, ahead of the runs: Redis runs a connection's commands in order.
  const bool load = !Loaded.contains(script.Digest());
  std::vector<TArgs> commands;
  commands.reserve(argsEach.size() + 1);
  if (load)
    commands.push_back({"SCRIPT", "LOAD", script.Text()});
  for (const TArgs& args : argsEach) {
    TArgs& command = commands.emplace_back(TArgs{"EVALSHA", script.Digest(), "0"});
    command.insert(command.end(), args.begin(), args.end());
  }
  std::vector<TReply> replies = Exchange(commands);
  if (replies.empty())
    return {};
  // With the load's command and reply removed, replies[i] lines up with argsEach[i].
  if (load) {
    if (Refused("SCRIPT LOAD", replies.front().get()))
      return {};
    replies.erase(replies.begin());
    commands.erase(commands.begin());
    Loaded.insert(script.Digest());
  }
  // A run answered NOSCRIPT did not happen: load the script again and make those runs, in
  // their order.
  std::vector<std::size_t> again;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (noScript(replies[i]))
      again.push_back(i);
  }
  // With three runs where the second and third got NOSCRIPT, again is {1, 2}; the retry sends LOAD
  // plus those two, and retried[1] and retried[2] replace replies[1] and replies[2].
  if (!again.empty()) {
    std::vector<TArgs> retry{{"SCRIPT", "LOAD", script.Text()}};
    for (const std::size_t i : again)
      retry.push_back(commands[i]);
    std::vector<TReply> retried = Exchange(retry);
    if (retried.empty() || Refused("SCRIPT LOAD", retried.front().get()))
      return {};
    for (std::size_t j = 0; j < again.size(); ++j)
      replies[again[j]] = std::move(retried[j + 1]);
  }
  // Checked after the retries, so a run first answered NOSCRIPT and then run counts as answered.
  if (Refused(commands, replies))
    return {};
  return replies;
}
