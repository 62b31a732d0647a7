#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// This process's own figures as the kernel keeps them in /proc/self: CPU time, memory, open
// descriptors and start time. Read on demand (a scrape); nothing is kept between reads.
struct TProcessFigures {
  double CpuSeconds = 0;  // user and system time
  std::uint64_t ResidentBytes = 0;
  std::uint64_t VirtualBytes = 0;
  std::uint64_t OpenFds = 0;
  std::uint64_t MaxFds = 0;     // the soft limit; 0 when unlimited
  double StartTimeSeconds = 0;  // since the Unix epoch

  // Nothing when /proc/self/stat or /proc/stat cannot be read or parsed.
  static std::optional<TProcessFigures> Read();
  // The fields of /proc/self/stat's text that need nothing else; stat: the whole line.
  // bootTime: /proc/stat's btime. Nothing when the line is not what the kernel writes.
  static std::optional<TProcessFigures> FromStat(std::string_view stat, long ticksPerSecond,
                                                 long pageSize, std::uint64_t bootTime);
};
