#pragma once

#include <cstdint>

// Figures of a running server process, read from /proc. Every reader returns -1 when the
// process is unknown or its figure cannot be read (no pid given, process gone, no access).
class TServerProbe {
 public:
  explicit TServerProbe(int pid) : Pid_(pid) {}

  bool Known() const { return Pid_ > 0; }
  // Resident set size (VmRSS) in KiB.
  std::int64_t RssKb() const;
  // The largest resident set size the process has had so far (VmHWM) in KiB.
  std::int64_t PeakRssKb() const;
  // Open file descriptors: the entries of /proc/PID/fd.
  std::int64_t OpenFds() const;
  // CPU time of all the process's threads in nanoseconds, from each thread's schedstat
  // (nanosecond resolution); falls back to utime + stime in clock ticks when schedstat is
  // missing. Threads that have ended are lost from schedstat, so a server whose threads are
  // short-lived should be measured with the fallback.
  std::int64_t CpuNs() const;

 private:
  std::int64_t CpuNsFromStat() const;
  // A "Name:  N kB" line of /proc/PID/status.
  std::int64_t StatusKb(const char* field) const;

  int Pid_;
};
