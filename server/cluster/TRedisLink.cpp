#include "TRedisLink.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "TMutexLock.h"

namespace {

constexpr std::chrono::milliseconds kConnectTimeout{1000};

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
  if (::poll(&idle, 1, 0) <= 0)
    return false;
  char byte;
  const ssize_t peeked = ::recv(Context->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

redisContext* TRedisLink::Open() {
  if (Context && !ServerLeft())
    return Context.get();
  const auto now = std::chrono::steady_clock::now();
  if (Context) {
    Context.reset();
  } else if (now < NextTry) {
    return nullptr;
  }
  NextTry = now + kRetryDelay;
  const timeval connectTimeout = TimeVal(kConnectTimeout);
  Context.reset(redisConnectWithTimeout(Address.Host.c_str(), Address.Port, connectTimeout));
  if (!Context || Context->err) {
    Log.Report("cluster: Redis cannot be reached",
               Address.Text() + ": " + (Context ? Context->errstr : "out of memory"));
    Context.reset();
    return nullptr;
  }
  redisSetTimeout(Context.get(), TimeVal(CommandTimeout));
  if (Address.Database != 0) {
    TReply selected(
        static_cast<redisReply*>(redisCommand(Context.get(), "SELECT %d", Address.Database)));
    if (!selected || selected->type == REDIS_REPLY_ERROR) {
      Fail("cluster: Redis refused the database");
      return nullptr;
    }
  }
  return Context.get();
}

void TRedisLink::Fail(const char* cause) {
  Log.Report(cause, Address.Text() + ": " + (Context && Context->err ? Context->errstr : ""));
  Context.reset();
  NextTry = std::chrono::steady_clock::now() + kRetryDelay;
}

TRedisLink::TReply TRedisLink::Command(const TArgs& args) {
  std::vector<TArgs> one{args};
  std::vector<TReply> replies = Pipeline(one);
  return replies.empty() ? nullptr : std::move(replies.front());
}

std::vector<TRedisLink::TReply> TRedisLink::Pipeline(const std::vector<TArgs>& commands) {
  TMutexLock linkLock(LinkLock);
  std::vector<TReply> replies;
  redisContext* context = Open();
  if (!context)
    return replies;
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const TArgs& args : commands) {
    argv.clear();
    lengths.clear();
    for (const std::string_view arg : args) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    if (redisAppendCommandArgv(context, static_cast<int>(argv.size()), argv.data(),
                               lengths.data()) != REDIS_OK) {
      Fail("cluster: Redis link broke");
      return {};
    }
  }
  replies.reserve(commands.size());
  bool refused = false;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(context, &raw) != REDIS_OK || raw == nullptr) {
      Fail("cluster: Redis link broke");
      return {};
    }
    TReply reply(static_cast<redisReply*>(raw));
    if (reply->type == REDIS_REPLY_ERROR) {
      Log.Report("cluster: Redis refused a command",
                 std::string(commands[i].front()) + ": " + std::string(reply->str, reply->len));
      refused = true;
    }
    replies.push_back(std::move(reply));
  }
  if (refused)
    return {};
  return replies;
}
