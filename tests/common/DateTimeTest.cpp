#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "DateTime.h"

TEST(DateTime, CivilDatesCountFrom18991230) {
  EXPECT_DOUBLE_EQ(CivilToDays(1899, 12, 30, 0, 0, 0, 0), 0.0);
  EXPECT_DOUBLE_EQ(CivilToDays(1899, 12, 31, 12, 0, 0, 0), 1.5);
  EXPECT_DOUBLE_EQ(CivilToDays(1970, 1, 1, 0, 0, 0, 0), 25569.0);
  EXPECT_DOUBLE_EQ(CivilToDays(2000, 3, 1, 6, 0, 0, 0), 36586.25);
}

TEST(DateTime, NowIsLocalWallClock) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const double expected = CivilToDays(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                      local.tm_hour, local.tm_min, local.tm_sec, 0);
  EXPECT_NEAR(LocalNowAsDays(), expected, 5.0 / 86400);
}

// Each thread keeps the zone offset of the last second it stamped; a fresh thread per zone
// shows that the offset (whole hours, half hours, east and west, with and without DST rules)
// is applied exactly as localtime_r applies it.
TEST(DateTime, NowFollowsTheZoneOffset) {
  const char* const previous = std::getenv("TZ");
  const std::string saved = previous ? previous : "";
  for (const char* zone :
       {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "NST+3:30NDT,M3.2.0,M11.1.0", "<+1345>-13:45"}) {
    SCOPED_TRACE(zone);
    ::setenv("TZ", zone, 1);
    ::tzset();
    double stamped = 0;
    std::thread([&stamped] { stamped = LocalNowAsDays(); }).join();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const double expected = CivilToDays(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                        local.tm_hour, local.tm_min, local.tm_sec, 0);
    EXPECT_NEAR(stamped, expected, 5.0 / 86400);
  }
  if (previous) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}
