/*
 * Formats lines for the operator and rate-limits them per cause. Report looks up the cause in a
 * table under FailureLogLock, decides whether a line is due now, and hands the finished line to
 * the sink only after the lock is released. Flush writes the counts still held back. Line builds
 * every line in the stamped or journal style that StyleFor chose. When the table is full of causes
 * still inside their interval, a new cause is folded into one overflow cause, with its own name
 * moved into the detail.
 */
#include "TFailureLog.h"

#include "DateTime.h"
#include "TMutexLock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

// Where reports go once the table of causes is full of causes still in their interval.
constexpr std::string_view kOverflowCause = "other failures";

// Loops over partial writes; a write that writes nothing, or fails for any reason but EINTR, drops
// the rest of the line.
void WriteToStandardError(std::string_view line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;  // nowhere left to tell
    done += static_cast<std::size_t>(n);
  }
}

std::string Text(std::string_view cause, std::string_view detail) {
  std::string text(cause);
  text += ": ";
  text += detail;
  return text;
}

// Each byte below 0x20 and DEL becomes a space; bytes from 0x80 up are kept as they are. The trim
// acts on the whole line so far, so with empty text the prefix's own trailing space goes as well.
void AppendOneLine(std::string& out, std::string_view text) {
  for (char c : text)
    out += (static_cast<unsigned char>(c) < 0x20 || c == '\x7F') ? ' ' : c;
  // A driver's message often ends in a line break, now a space.
  while (!out.empty() && out.back() == ' ')
    out.pop_back();
}

}  // namespace

// A null sink or clock is replaced here, so Sink and Now can always be called.
TFailureLog::TFailureLog(TSink sink, TNow now, TStyle style)
    : Sink(sink ? std::move(sink) : TSink(WriteToStandardError)),
      Now(now ? std::move(now) : TNow([] { return TClock::now(); })),
      Style(style) {}

TFailureLog::~TFailureLog() {
  Flush();
}

TFailureLog& TFailureLog::Process() {
  // Built once, on first use; its style is fixed from the environment at that moment.
  static TFailureLog log(nullptr, nullptr, StyleFor(std::getenv("JOURNAL_STREAM"), STDERR_FILENO));
  return log;
}

TFailureLog::TStyle TFailureLog::StyleFor(const char* journalStream, int fd) {
  if (journalStream == nullptr)
    return TStyle::Stamped;
  const std::string_view text(journalStream);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos)
    return TStyle::Stamped;
  const auto number = [](std::string_view digits, std::uint64_t& value) {
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return !digits.empty() && error == std::errc() && end == digits.data() + digits.size();
  };
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  struct stat opened {};
  // Both halves must be whole decimal numbers, and the device and inode of fd must equal them. For
  // example, "8:1234" gives Journal only when fstat reports st_dev 8 and st_ino 1234. Any parse or
  // fstat failure gives Stamped.
  if (!number(text.substr(0, colon), device) || !number(text.substr(colon + 1), inode) ||
      ::fstat(fd, &opened) != 0)
    return TStyle::Stamped;
  return static_cast<std::uint64_t>(opened.st_dev) == device &&
                 static_cast<std::uint64_t>(opened.st_ino) == inode
             ? TStyle::Journal
             : TStyle::Stamped;
}

std::string_view TFailureLog::LevelName(TLevel level) {
  switch (level) {
    case TLevel::Error:
      return "error";
    case TLevel::Warning:
      return "warning";
    case TLevel::Notice:
      return "notice";
  }
  // Reached only for a value outside the enum.
  return "error";
}

std::string TFailureLog::Line(TLevel level, std::string_view text, std::uint64_t repeats) const {
  std::string line;
  if (Style == TStyle::Journal) {
    // The prefix is the level's enum value, e.g. "<4>" for a warning.
    line = '<' + std::to_string(static_cast<int>(level)) + '>';
  } else {
    line = LocalStamp() + ' ';
    line += LevelName(level);
    line += ": ";
  }
  AppendOneLine(line, text);
  if (repeats != 0)
    line += " (" + std::to_string(repeats) + " more since the last line)";
  line += '\n';
  return line;
}

void TFailureLog::ForgetQuietCauses(TClock::time_point now) {
  for (auto it = Causes.begin(); it != Causes.end();) {
    // A cause with repeats held back is kept, so its count is not lost.
    if (it->second.Repeats == 0 && now - it->second.LastLine >= kInterval) {
      it = Causes.erase(it);
    } else {
      ++it;
    }
  }
}

void TFailureLog::Write(TLevel level, std::string_view text) {
  Sink(Line(level, text, 0));
}

void TFailureLog::Report(TLevel level, std::string_view cause, std::string_view detail) {
  std::string line;
  {
    TMutexLock failureLogLock(FailureLogLock);
    const TClock::time_point now = Now();
    auto it = Causes.find(cause);
    std::string overflowDetail;
    // Only a cause not yet in the table can overflow it; a known cause is always found and
    // updated.
    if (it == Causes.end() && Causes.size() >= kMaxCauses) {
      ForgetQuietCauses(now);
      if (Causes.size() >= kMaxCauses) {
        // overflowDetail owns the combined text, because detail is a view and must stay valid
        // until the line is built below.
        overflowDetail = std::string(cause) + ": " + std::string(detail);
        cause = kOverflowCause;
        detail = overflowDetail;
        it = Causes.find(cause);
      }
    }
    // The first report of a cause is written at once, with no repeat count.
    if (it == Causes.end()) {
      Causes.emplace(std::string(cause), TCause{level, now, 0, {}});
      line = Line(level, Text(cause, detail), 0);
    } else if (now - it->second.LastLine >= kInterval) {
      line = Line(level, Text(cause, detail), it->second.Repeats);
      it->second = TCause{level, now, 0, {}};
    } else {
      // Within the interval the report is only counted, and its detail is kept for Flush.
      ++it->second.Repeats;
      it->second.LastDetail.assign(detail);
      return;
    }
  }
  Sink(line);
}

void TFailureLog::Flush() {
  std::vector<std::string> lines;
  {
    TMutexLock failureLogLock(FailureLogLock);
    const TClock::time_point now = Now();
    for (auto& [cause, state] : Causes) {
      if (state.Repeats == 0)
        continue;
      lines.push_back(
          Line(state.Level, Text(cause, "the latest of them: " + state.LastDetail), state.Repeats));
      // Restarting the window means a report within kInterval after a flush is held back again
      // rather than written.
      state = TCause{state.Level, now, 0, {}};
    }
  }
  // The lines go to the sink after the lock is released, so a slow sink never holds up reporters.
  for (const std::string& line : lines)
    Sink(line);
}
