#pragma once
// How the app words a moment relative to now and a size in bytes, in English. The phrases are
// computed from elapsed time (a day is 24 hours, a month 30 days, a year 365 days), so a test
// with a fixed "now" gets fixed words.

#include <chrono>
#include <cstdint>
#include <string>

namespace halyard::display_format {

enum class Units {
  wide,         // "2 minutes ago", with named days and periods: "yesterday", "last week"
  abbreviated,  // "2 min. ago", "3 hr. ago"; days and periods are named the same
};

// `date` relative to `now`: "now" within a second, "in 5 minutes" ahead, "5 minutes ago"
// behind; one step of a day, week, month or year is named ("tomorrow", "last month").
std::string relativeTime(std::chrono::system_clock::time_point date, std::chrono::system_clock::time_point now,
                         Units units = Units::wide);

// A file size in decimal units: "Zero KB", "1 byte", "532 bytes", "12 KB", "1.2 MB", "3.45 GB".
std::string byteCount(int64_t bytes);

}  // namespace halyard::display_format
