#include "TFailureLog.h"

#include "DateTime.h"
#include "TMutexLock.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

namespace {

// Where reports go once the table of causes is full of causes still in their interval.
constexpr std::string_view kOverflowCause = "other failures";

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

void AppendOneLine(std::string& out, std::string_view text) {
  for (char c : text)
    out += (static_cast<unsigned char>(c) < 0x20 || c == '\x7F') ? ' ' : c;
  // A driver's message often ends in a line break, now a space.
  while (!out.empty() && out.back() == ' ')
    out.pop_back();
}

}  // namespace

TFailureLog::TFailureLog(TSink sink, TNow now)
    : Sink(sink ? std::move(sink) : TSink(WriteToStandardError)),
      Now(now ? std::move(now) : TNow([] { return TClock::now(); })) {}

TFailureLog::~TFailureLog() {
  Flush();
}

TFailureLog& TFailureLog::Process() {
  static TFailureLog log;
  return log;
}

std::string TFailureLog::Line(std::string_view cause, std::string_view detail,
                              std::uint64_t repeats) {
  std::string line = LocalStamp() + ' ';
  AppendOneLine(line, cause);
  line += ": ";
  AppendOneLine(line, detail);
  if (repeats != 0)
    line += " (" + std::to_string(repeats) + " more since the last line)";
  line += '\n';
  return line;
}

void TFailureLog::ForgetQuietCauses(TClock::time_point now) {
  for (auto it = Causes.begin(); it != Causes.end();) {
    if (it->second.Repeats == 0 && now - it->second.LastLine >= kInterval) {
      it = Causes.erase(it);
    } else {
      ++it;
    }
  }
}

void TFailureLog::Report(std::string_view cause, std::string_view detail) {
  std::string line;
  {
    TMutexLock failureLogLock(FailureLogLock);
    const TClock::time_point now = Now();
    auto it = Causes.find(cause);
    std::string overflowDetail;
    if (it == Causes.end() && Causes.size() >= kMaxCauses) {
      ForgetQuietCauses(now);
      if (Causes.size() >= kMaxCauses) {
        overflowDetail = std::string(cause) + ": " + std::string(detail);
        cause = kOverflowCause;
        detail = overflowDetail;
        it = Causes.find(cause);
      }
    }
    if (it == Causes.end()) {
      Causes.emplace(std::string(cause), TCause{now, 0, {}});
      line = Line(cause, detail, 0);
    } else if (now - it->second.LastLine >= kInterval) {
      line = Line(cause, detail, it->second.Repeats);
      it->second = TCause{now, 0, {}};
    } else {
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
      lines.push_back(Line(cause, "the latest of them: " + state.LastDetail, state.Repeats));
      state = TCause{now, 0, {}};
    }
  }
  for (const std::string& line : lines)
    Sink(line);
}
