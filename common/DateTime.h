#pragma once

#include <ctime>
#include <string>

// Date-times on the wire are doubles counting days since 1899-12-30 00:00 local time;
// the fraction is the time of day.

// The current local date and time in that form, to the millisecond.
double LocalNowAsDays();

// "[mm-dd hh:nn:ss]": the current local time as the server's log lines begin.
std::string LocalStamp();

// when in local time, written by strftime's format (at most 63 bytes).
std::string LocalTimeText(std::time_t when, const char* format);

// Days since 1899-12-30 for a civil date (proleptic Gregorian) plus a time of day.
double CivilToDays(int year, int month, int day, int hour, int minute, int second, int millisecond);
