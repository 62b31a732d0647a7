#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "TMutex.h"
#include "ThreadAnnotations.h"

// Recent answers to "does this code name an account?", per code as codes compare (FoldCode),
// so a flood of chats to one code asks the database once in a while, not once a chat. An
// answer "no" is kept briefly (a registration elsewhere becomes known soon); "yes" longer.
//
// Thread safe: CacheLock is held only inside each call and nothing else is taken under it.
class TAccountCache {
 public:
  using TClock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kKeepFound{30};
  static constexpr std::chrono::seconds kKeepMissing{2};
  // Past this many codes the cache starts again empty: a flood of distinct codes costs the
  // database what it would without a cache, and the memory stays bounded.
  static constexpr std::size_t kMaxCodes = 4096;

  // The answer remembered for code, unless it is older than it may be at now.
  std::optional<bool> Find(std::string_view code, TClock::time_point now) EXCLUDES(CacheLock);
  void Remember(std::string_view code, bool exists, TClock::time_point now) EXCLUDES(CacheLock);
  // Drops what is known of code (it has just been registered).
  void Forget(std::string_view code) EXCLUDES(CacheLock);

 private:
  struct TAnswer {
    bool Exists = false;
    TClock::time_point Until;
  };
  TMutex CacheLock;
  std::unordered_map<std::string, TAnswer> Answers GUARDED_BY(CacheLock);  // by folded code
};
