/*
 * Turns a time difference or a byte count into a short English phrase. A time difference is cut to
 * whole seconds and tried against the unit table; the first unit that fits at least once supplies
 * the words. A size is divided by 1000 until it suits its unit, then printed without trailing
 * zeros. Both functions depend on nothing but their arguments.
 */
#include "halyard/ui/display_format/display_format.h"

#include <cmath>
#include <cstdio>
#include <string_view>

namespace halyard::display_format {
namespace {

struct Unit {
  int64_t seconds;
  std::string_view one, many, shortName;  // "minute", "minutes", "min."
  std::string_view last, next;            // the named single step; empty where there is none
};

// Must stay ordered from largest to smallest, because relativeTime stops at the first unit with a
// non-zero count.
constexpr Unit kUnits[] = {
    {365 * 86400, "year", "years", "yr.", "last year", "next year"},
    {30 * 86400, "month", "months", "mo.", "last month", "next month"},
    {7 * 86400, "week", "weeks", "wk.", "last week", "next week"},
    {86400, "day", "days", "day", "yesterday", "tomorrow"},
    {3600, "hour", "hours", "hr.", "", ""},
    {60, "minute", "minutes", "min.", "", ""},
    {1, "second", "seconds", "sec.", "", ""},
};

std::string amount(int64_t count, const Unit& unit, Units units) {
  std::string_view name = units == Units::wide ? (count == 1 ? unit.one : unit.many) : unit.shortName;
  if (units == Units::abbreviated && unit.seconds == 86400 && count != 1) name = "days";
  return std::to_string(count) + " " + std::string(name);
}

}  // namespace

std::string relativeTime(std::chrono::system_clock::time_point date, std::chrono::system_clock::time_point now,
                         Units units) {
  // The cast truncates toward zero, so 900 ms either way gives 0 and falls through to "now".
  const int64_t delta = std::chrono::duration_cast<std::chrono::seconds>(date - now).count();
  const int64_t distance = delta < 0 ? -delta : delta;
  for (const Unit& unit : kUnits) {
    const int64_t count = distance / unit.seconds;
    if (count == 0) continue;
    if (count == 1 && !unit.last.empty()) return std::string(delta < 0 ? unit.last : unit.next);
    const std::string words = amount(count, unit, units);
    return delta < 0 ? words + " ago" : "in " + words;
  }
  return "now";
}

std::string byteCount(int64_t bytes) {
  if (bytes == 0) return "Zero KB";
  // INT64_MIN has no positive counterpart, so INT64_MAX stands in; the difference of one byte
  // vanishes in rounding.
  if (bytes < 0) return "-" + byteCount(bytes == INT64_MIN ? INT64_MAX : -bytes);
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr std::string_view kNames[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000.0;
  size_t step = 0;
  // Stepping up at 999.5 instead of 1000 keeps rounding from printing "1000 KB": 999500 bytes
  // becomes 0.9995 MB, shown as "1 MB".
  while (value >= 999.5 && step + 1 < std::size(kNames)) {
    value /= 1000.0;
    ++step;
  }
  // Kilobytes are whole, megabytes carry one decimal, larger units two; trailing zeros go.
  const int decimals = step == 0 ? 0 : (step == 1 ? 1 : 2);
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  std::string number(text);
  // Without this test a whole number such as "100" would be stripped to "1".
  if (number.find('.') != std::string::npos) {
    while (number.back() == '0') number.pop_back();
    if (number.back() == '.') number.pop_back();
  }
  return number + " " + std::string(kNames[step]);
}

}  // namespace halyard::display_format
