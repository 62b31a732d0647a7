/*
 * Remembers, per cause and key, when the latest refusal happened, and passes a refusal on to the
 * failure log only when it opens a new episode.
 */
#include "TEpisodeLog.h"

#include <iterator>

#include "TMutexLock.h"

bool TEpisodeLog::Report(std::string_view cause, std::string_view key, std::string_view detail,
                         TClock::time_point now) {
  std::string entry(cause);
  entry += '\n';  // causes hold no line break, so cause and key cannot run into each other
  entry += key;
  bool starts;
  {
    TMutexLock lock(EpisodeLock);
    // Pruning runs only when a new key would go past kMaxKeys; a key already present never
    // triggers it.
    if (LastRefusal.size() >= kMaxKeys && !LastRefusal.contains(entry)) {
      for (auto it = LastRefusal.begin(); it != LastRefusal.end();)
        it = now - it->second >= kQuiet ? LastRefusal.erase(it) : std::next(it);
      if (LastRefusal.size() >= kMaxKeys)
        LastRefusal.clear();
    }
    const auto [it, added] = LastRefusal.try_emplace(std::move(entry), now);
    // The time is refreshed either way, so refusals less than kQuiet apart keep one episode open
    // indefinitely.
    starts = added || now - it->second >= kQuiet;
    it->second = now;
  }
  // The line is written outside EpisodeLock.
  if (starts)
    Log.Report(TFailureLog::TLevel::Warning, cause, detail);
  return starts;
}
