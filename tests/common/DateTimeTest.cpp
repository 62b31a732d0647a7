#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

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
