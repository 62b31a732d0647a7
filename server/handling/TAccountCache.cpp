/*
 * Caches whether an account exists, keyed by FoldCode of its code so that codes folding alike
 * share one entry. Found and missing answers expire after their own spans. Find drops an expired
 * entry it meets, Remember empties the whole map once it is full, and each call holds CacheLock.
 */
#include "TAccountCache.h"

#include "AsciiText.h"
#include "TMutexLock.h"

std::optional<bool> TAccountCache::Find(std::string_view code, TClock::time_point now) {
  const std::string key = FoldCode(code);
  TMutexLock cacheLock(CacheLock);
  const auto answer = Answers.find(key);
  if (answer == Answers.end())
    return std::nullopt;
  if (now >= answer->second.Until) {
    Answers.erase(answer);
    return std::nullopt;
  }
  return answer->second.Exists;
}

void TAccountCache::Remember(std::string_view code, bool exists, TClock::time_point now) {
  std::string key = FoldCode(code);
  TMutexLock cacheLock(CacheLock);
  if (Answers.size() >= kMaxCodes)
    Answers.clear();
  Answers[std::move(key)] = TAnswer{exists, now + (exists ? kKeepFound : kKeepMissing)};
}

void TAccountCache::Forget(std::string_view code) {
  const std::string key = FoldCode(code);
  TMutexLock cacheLock(CacheLock);
  Answers.erase(key);
}
