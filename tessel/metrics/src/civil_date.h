/*
 * Converts between day counts and calendar dates in both directions with integer arithmetic alone,
 * using no clock, time zone or table; the two functions undo each other for valid dates.
 */
#pragma once
// Day counts from 1970-01-01 and proleptic Gregorian dates, over 400-year eras of 146097
// days counted from 0000-03-01, so that years before 1970 work as well.

#include <cstdint>

namespace tessel::metrics {

// Month runs from 1 to 12 and day from 1 to 31.
struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

inline CivilDate civil_from_days(int64_t days) {
  // Moves day 0 to 0000-03-01. Day 0 of 1970 becomes 719468, which is era 4, day 135080 of the
  // era, year 369 of the era and day 306 of a year that starts in March: January 1.
  days += 719468;
  // Division truncates toward zero, so negative counts are shifted first to round down; otherwise
  // day_of_era would be negative and wrap as unsigned.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from March as 0, which puts the leap day at the end of the year, where it shifts
  // no other month.
  const unsigned mp = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = static_cast<int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// The date must be valid, as nothing is checked here. January and February belong to the year
// before, as in civil_from_days.
inline int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

}  // namespace tessel::metrics
