/*
 * Builds a run id from the UTC time in seconds and the program version. make_run_id takes the
 * clock and run_id_at does the calendar arithmetic by hand, so a fixed time gives a fixed id. Two
 * runs started within one second get the same id.
 */
#include "tessel/core/runinfo.h"

#include <chrono>
#include <cstdio>

#include "tessel/core/version.h"

namespace tessel::runinfo {
namespace {

bool is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

std::string run_id_at(int64_t unix_seconds) {
  // Times before 1970 become the epoch, since the loops below count upwards from it.
  if (unix_seconds < 0) unix_seconds = 0;
  int64_t days = unix_seconds / 86400;
  int64_t second_of_day = unix_seconds % 86400;
  int64_t year = 1970;
  while (days >= (is_leap(year) ? 366 : 365)) {
    days -= is_leap(year) ? 366 : 365;
    ++year;
  }
  const int month_days[] = {31, is_leap(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  // Leaves month and days counted from zero. Day 59 of 1970 loses 31 and then 28, leaving month 2
  // and day 0, which prints as 0301 once both are raised by one.
  while (days >= month_days[month]) {
    days -= month_days[month];
    ++month;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld%02d%02lld-%02lld%02lld%02lld-", static_cast<long long>(year), month + 1,
                static_cast<long long>(days + 1), static_cast<long long>(second_of_day / 3600),
                static_cast<long long>(second_of_day / 60 % 60), static_cast<long long>(second_of_day % 60));
  return std::string(buf) + std::string(kVersion);
}

std::string make_run_id() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return run_id_at(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace tessel::runinfo
