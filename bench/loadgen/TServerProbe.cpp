/*
 * Reads a server process's memory, descriptor count and CPU time from its /proc entries. Each
 * public reader returns -1 when no process is known or the value cannot be read, so callers can
 * report the figure as missing.
 */
#include "TServerProbe.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace {

std::string ProcPath(int pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// Calls visit for every entry of a folder until it returns false; false when the folder
// cannot be listed completely.
template <typename TVisit>
bool ForEachEntry(const std::string& folder, TVisit visit) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (!visit(it->path()))
      return false;
  }
  return !error;
}

}  // namespace

std::int64_t TServerProbe::StatusKb(const char* field) const {
  if (!Known())
    return -1;
  std::ifstream status(ProcPath(Pid_, "status"));
  const std::string prefix = std::string(field) + ":";
  std::string line;
  while (std::getline(status, line)) {
    // Matches a line that starts with, for example, "VmRSS:"; std::stoll skips the spaces after it
    // and stops before the kB unit.
    if (line.rfind(prefix, 0) == 0)
      return std::stoll(line.substr(prefix.size()));
  }
  return -1;
}

std::int64_t TServerProbe::RssKb() const {
  return StatusKb("VmRSS");
}

std::int64_t TServerProbe::PeakRssKb() const {
  return StatusKb("VmHWM");
}

std::int64_t TServerProbe::OpenFds() const {
  if (!Known())
    return -1;
  std::int64_t count = 0;
  return ForEachEntry(ProcPath(Pid_, "fd"),
                      [&count](const std::filesystem::path&) {
                        ++count;
                        return true;
                      })
             ? count
             : -1;
}

std::int64_t TServerProbe::CpuNs() const {
  if (!Known())
    return -1;
  std::int64_t total = 0;
  bool haveSchedstat = true;
  // Sums the first schedstat figure, the nanoseconds spent on a CPU, over every thread; the
  // listing stops at the first thread without one.
  const bool listed = ForEachEntry(ProcPath(Pid_, "task"), [&](const std::filesystem::path& task) {
    std::ifstream schedstat(task / "schedstat");
    std::int64_t runNs = 0;
    haveSchedstat = static_cast<bool>(schedstat >> runNs);
    total += runNs;
    return haveSchedstat;
  });
  // Falls back to utime and stime from stat when a thread lacked schedstat or the sum came to
  // zero.
  return listed && haveSchedstat && total > 0 ? total : CpuNsFromStat();
}

std::int64_t TServerProbe::CpuNsFromStat() const {
  std::ifstream stat(ProcPath(Pid_, "stat"));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses; the fields start after the last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos)
    return -1;
  // close + 2 skips the ')' and the space after it.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  std::int64_t utime = -1;
  std::int64_t stime = -1;
  // After ')' come state (field 3) ... utime is field 14, stime field 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14)
      utime = std::stoll(field);
    if (number == 15)
      stime = std::stoll(field);
  }
  if (utime < 0 || stime < 0)
    return -1;
  const long ticks = sysconf(_SC_CLK_TCK);
  // Converts ticks to nanoseconds: at 100 ticks a second, each tick is 10,000,000 ns. 100 is
  // assumed when sysconf gives nothing usable.
  return (utime + stime) * (1000000000LL / (ticks > 0 ? ticks : 100));
}
