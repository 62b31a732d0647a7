/*
 * Reads this process's own figures from /proc on each call and keeps nothing between calls. Read
 * takes btime from /proc/stat first, then passes /proc/self/stat's text to FromStat together with
 * the clock tick rate and page size from sysconf, then counts /proc/self/fd and reads the soft
 * descriptor limit. FromStat takes only text and numbers, so it works on any stat line without
 * /proc. A failure in either of the first two steps gives nothing. The descriptor count and limit
 * never make Read fail.
 */
#include "TProcessFigures.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A file that cannot be opened gives an empty string, which the parsers below then reject.
std::string ReadText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The whole text must be digits. Empty text, a sign, a trailing character or a value above 2^64-1
// gives nothing.
std::optional<std::uint64_t> Number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

std::optional<std::uint64_t> BootTime() {
  const std::string stat = ReadText("/proc/stat");
  // The leading newline makes the match only a line that starts with "btime ".
  const std::size_t at = stat.find("\nbtime ");
  if (at == std::string::npos)
    return std::nullopt;
  // 7 is the length of "\nbtime ". If no newline follows, find gives npos and substr stops at the
  // end, so "\nbtime 42" still gives 42.
  const std::size_t begin = at + 7;
  return Number(std::string_view(stat).substr(begin, stat.find('\n', begin) - begin));
}

}  // namespace

std::optional<TProcessFigures> TProcessFigures::FromStat(std::string_view stat, long ticksPerSecond,
                                                         long pageSize, std::uint64_t bootTime) {
  // The command name (field 2) is in parentheses and may itself hold spaces and parentheses:
  // the fields after it start behind the last ')'.
  const std::size_t close = stat.rfind(')');
  // sysconf gives -1 on failure, so non-positive rates and sizes are refused here instead of
  // dividing by them.
  if (close == std::string_view::npos || ticksPerSecond <= 0 || pageSize <= 0)
    return std::nullopt;
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos)
      break;
    rest.remove_prefix(start);
    // The last field has no separator after it, so npos is clamped to the rest's length.
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // number is the 1-based field number. Field 14 reads fields[11]. A number below 3 wraps to a
  // huge unsigned value and gives nothing.
  const auto field = [&fields](std::size_t number) -> std::optional<std::uint64_t> {
    return number - 3 < fields.size() ? Number(fields[number - 3]) : std::nullopt;
  };
  const auto user = field(14), system = field(15), start = field(22), vsize = field(23),
             rss = field(24);
  if (!user || !system || !start || !vsize || !rss)
    return std::nullopt;
  TProcessFigures figures;
  const double ticks = static_cast<double>(ticksPerSecond);
  // Times are in clock ticks. For example, user 250 plus system 50 at 100 ticks per second gives
  // 3.0.
  figures.CpuSeconds = static_cast<double>(*user + *system) / ticks;
  figures.VirtualBytes = *vsize;
  // rss counts pages. For example, 1000 pages of 4096 bytes gives 4096000.
  figures.ResidentBytes = *rss * static_cast<std::uint64_t>(pageSize);
  // start is in ticks since boot. For example, bootTime 1000 plus 500 ticks at 100 per second
  // gives 1005.0.
  figures.StartTimeSeconds = static_cast<double>(bootTime) + static_cast<double>(*start) / ticks;
  return figures;
}

std::optional<TProcessFigures> TProcessFigures::Read() {
  const std::optional<std::uint64_t> bootTime = BootTime();
  if (!bootTime)
    return std::nullopt;
  std::optional<TProcessFigures> figures = FromStat(
      ReadText("/proc/self/stat"), ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE), *bootTime);
  if (!figures)
    return std::nullopt;
  std::error_code error;
  // The error_code overloads never throw. A failed open lists nothing, and a failed step keeps the
  // count made so far.
  for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end;
       !error && entry != end; entry.increment(error)) {
    ++figures->OpenFds;
  }
  // The listing's own descriptor was open while it was read.
  if (figures->OpenFds > 0)
    --figures->OpenFds;
  rlimit limit{};
  // An unlimited or unreadable limit leaves MaxFds at 0, and Exposition then leaves
  // process_max_fds out.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    figures->MaxFds = limit.rlim_cur;
  return figures;
}
