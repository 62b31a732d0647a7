#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "TMutex.h"

// What the server has to tell its operator on standard error (which the system journal keeps):
// one line each, with a level, "[mm-dd hh:nn:ss] warning: cause: detail".
//
// Levels, from the most to the least urgent (the numbers are syslog's priorities):
//   error (3)   something is broken and an operator must act: the database, the disk, a file
//   warning (4) the server protected itself and something was refused or lost: a limit hit,
//               a client shut out, a chat not kept
//   notice (5)  normal but worth a line: the start, a client that fell silent
// Under systemd with standard error going to the journal (JOURNAL_STREAM names it), a line
// starts with the priority instead, "<4>cause: detail", and the journal stamps it itself, so
// `journalctl -p warning` shows warnings and errors only.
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

  enum class TLevel { Error = 3, Warning = 4, Notice = 5 };
  // How a line begins: our time stamp and the level's name, or the journal's priority prefix.
  enum class TStyle { Stamped, Journal };

  static constexpr std::chrono::seconds kInterval{1};
  // Causes come from our own code, so there are few; the bound only keeps a caller's mistake
  // (a changing value in the cause) from growing the table without end.
  static constexpr std::size_t kMaxCauses = 256;

  // sink null: standard error. now null: the steady clock.
  explicit TFailureLog(TSink sink = nullptr, TNow now = nullptr, TStyle style = TStyle::Stamped);
  // Flushes.
  ~TFailureLog();
  TFailureLog(const TFailureLog&) = delete;
  TFailureLog& operator=(const TFailureLog&) = delete;

  // The process's log on standard error, styled by StyleFor(JOURNAL_STREAM, 2); lives until
  // the program ends and flushes then.
  static TFailureLog& Process();
  // Journal when journalStream ("DEVICE:INODE", as systemd sets JOURNAL_STREAM) names the file
  // open on fd. A child that inherited the variable with its standard error sent elsewhere (a
  // file, a pipe) gets Stamped, since nothing there reads the prefix.
  static TStyle StyleFor(const char* journalStream, int fd);
  static std::string_view LevelName(TLevel level);

  // cause: a short fixed text naming the kind of failure; it is the key of the rate limit, so a
  // file name, user code or driver message belongs in detail, never in cause. One cause keeps
  // one level. Line breaks and other control bytes in either are written as spaces, so one
  // report is always one line.
  void Report(TLevel level, std::string_view cause, std::string_view detail)
      EXCLUDES(FailureLogLock);
  // A failure: level error.
  void Report(std::string_view cause, std::string_view detail) EXCLUDES(FailureLogLock) {
    Report(TLevel::Error, cause, detail);
  }
  // One line at once, without a rate limit: for what happens once (the start, a refusal to
  // run) or is counted by its caller. Made one line like a report.
  void Write(TLevel level, std::string_view text);
  // Writes a line for every cause whose repeats have not been written yet.
  void Flush() EXCLUDES(FailureLogLock);

 private:
  struct TCause {
    TLevel Level = TLevel::Error;
    TClock::time_point LastLine;
    std::uint64_t Repeats = 0;  // reports held back since LastLine
    std::string LastDetail;     // of the latest report held back
  };

  // The whole line: its beginning, text, and the count of repeats held back when not 0.
  std::string Line(TLevel level, std::string_view text, std::uint64_t repeats) const;
  // Drops the causes that have nothing held back and no line within kInterval.
  void ForgetQuietCauses(TClock::time_point now) REQUIRES(FailureLogLock);

  const TSink Sink;
  const TNow Now;
  const TStyle Style;
  TMutex FailureLogLock;  // innermost
  std::map<std::string, TCause, std::less<>> Causes GUARDED_BY(FailureLogLock);
};
