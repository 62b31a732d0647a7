#include "DateTime.h"

#include <chrono>
#include <ctime>
#include <limits>

namespace {

// Days from 1970-01-01 to y-m-d (Howard Hinnant's days_from_civil).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

constexpr long long kEpoch1899Offset = 25569;  // 1899-12-30 .. 1970-01-01
constexpr long long kSecondsPerDay = 86400;

}  // namespace

double CivilToDays(int year, int month, int day, int hour, int minute, int second,
                   int millisecond) {
  const long long days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
      kEpoch1899Offset;
  const double msOfDay = ((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + millisecond;
  return static_cast<double>(days) + msOfDay / 86400000.0;
}

double LocalNowAsDays() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  long long ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  if (ms < 0)
    ms += 1000;
  // localtime_r takes a process-wide lock and walks the zone's transitions; every relayed
  // message is stamped, so each thread keeps the offset of the second it last converted.
  // The offset is exact for that second, so a DST change is seen within the second.
  struct TOffsetCache {
    std::time_t Second = std::numeric_limits<std::time_t>::min();
    long long OffsetSeconds = 0;
  };
  thread_local TOffsetCache cache;
  if (cache.Second != seconds) {
    std::tm local{};
    localtime_r(&seconds, &local);
    cache.Second = seconds;
    cache.OffsetSeconds = local.tm_gmtoff;
  }
  const long long localSeconds = static_cast<long long>(seconds) + cache.OffsetSeconds;
  long long day = localSeconds / kSecondsPerDay;
  if (localSeconds % kSecondsPerDay < 0)
    --day;
  const long long secondOfDay = localSeconds - day * kSecondsPerDay;
  // Same arithmetic as CivilToDays, so both give the same double for the same instant.
  const double msOfDay = static_cast<double>(secondOfDay) * 1000.0 + static_cast<double>(ms);
  return static_cast<double>(day + kEpoch1899Offset) + msOfDay / 86400000.0;
}

std::string LocalStamp() {
  return LocalTimeText(std::time(nullptr), "[%m-%d %H:%M:%S]");
}

std::string LocalTimeText(std::time_t when, const char* format) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, format, &local);
  return std::string(text, length);
}
