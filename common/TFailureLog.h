#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "TMutex.h"

// Failures the operator must know about: one line each, "[mm-dd hh:nn:ss] cause: detail", on
// standard error (which the system journal keeps).
//
// A flood of one cause is cut to one line per kInterval: the repeats in between are counted,
// and the count goes out with the next line of that cause ("(37 more since the last line)"),
// or with Flush() when no further line comes.
//
//   TFailureLog::Process().Report("offline store cannot write", path + ": " + strerror(errno));
//
// Thread safe. FailureLogLock is innermost: Report() takes no other lock and calls nothing that
// does, so a thread may report while it holds its own locks (EngineLock, a peer's Lock). The
// line itself is written after the lock is released.
class TFailureLog {
 public:
  using TClock = std::chrono::steady_clock;
  // Receives each finished line, newline included.
  using TSink = std::function<void(std::string_view line)>;
  using TNow = std::function<TClock::time_point()>;

  static constexpr std::chrono::seconds kInterval{1};
  // Causes come from our own code, so there are few; the bound only keeps a caller's mistake
  // (a changing value in the cause) from growing the table without end.
  static constexpr std::size_t kMaxCauses = 256;

  // sink null: standard error. now null: the steady clock.
  explicit TFailureLog(TSink sink = nullptr, TNow now = nullptr);
  // Flushes.
  ~TFailureLog();
  TFailureLog(const TFailureLog&) = delete;
  TFailureLog& operator=(const TFailureLog&) = delete;

  // The process's log on standard error; lives until the program ends and flushes then.
  static TFailureLog& Process();

  // cause: a short fixed text naming the kind of failure; it is the key of the rate limit, so a
  // file name, user code or driver message belongs in detail, never in cause. Line breaks and
  // other control bytes in either are written as spaces, so one report is always one line.
  void Report(std::string_view cause, std::string_view detail) EXCLUDES(FailureLogLock);
  // Writes a line for every cause whose repeats have not been written yet.
  void Flush() EXCLUDES(FailureLogLock);

 private:
  struct TCause {
    TClock::time_point LastLine;
    std::uint64_t Repeats = 0;  // reports held back since LastLine
    std::string LastDetail;     // of the latest report held back
  };

  static std::string Line(std::string_view cause, std::string_view detail, std::uint64_t repeats);
  // Drops the causes that have nothing held back and no line within kInterval.
  void ForgetQuietCauses(TClock::time_point now) REQUIRES(FailureLogLock);

  const TSink Sink;
  const TNow Now;
  TMutex FailureLogLock;  // innermost
  std::map<std::string, TCause, std::less<>> Causes GUARDED_BY(FailureLogLock);
};
