#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "TFailureLog.h"
#include "TMutex.h"
#include "ThreadAnnotations.h"

// One warning line per episode of a limit being hit for one key (an address, a code): the
// first refusal of an episode is reported, the ones after it are not, until the key has gone
// kQuiet without a refusal. An address that keeps knocking for an hour makes one line, not
// one a second; the same address back an hour later makes a new one.
//
//   Episodes.Report("connection refused: too many connections from one address", ip, detail);
//
// Thread safe. EpisodeLock is innermost (Report calls only the failure log, whose lock is
// innermost too).
class TEpisodeLog {
 public:
  using TClock = std::chrono::steady_clock;

  static constexpr std::chrono::seconds kQuiet{60};
  // Keys remembered at most; past it the quiet ones are dropped, and if none is quiet all of
  // them (a new line each then, which only a flood of distinct keys can cause).
  static constexpr std::size_t kMaxKeys = 4096;

  explicit TEpisodeLog(TFailureLog& log = TFailureLog::Process()) : Log(log) {}

  // Writes cause and detail when this is the first refusal for key in kQuiet; true when it did.
  bool Report(std::string_view cause, std::string_view key, std::string_view detail,
              TClock::time_point now = TClock::now()) EXCLUDES(EpisodeLock);

 private:
  TFailureLog& Log;
  TMutex EpisodeLock;
  // Per cause and key: when the latest refusal was.
  std::unordered_map<std::string, TClock::time_point> LastRefusal GUARDED_BY(EpisodeLock);
};
