/*
 * Formats values for self-test lines: dates in UTC, so that they read alike in any time zone, and
 * lists with the separator between parts, not after the last.
 */
#include "halyard/app/selftest/self_test_log.h"

#include <ctime>

namespace halyard::selftest_log {

std::string date(const std::optional<IndexDate>& date) {
  if (!date) return "nil";
  const std::time_t seconds = std::chrono::system_clock::to_time_t(*date);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // A four-digit year gives 25 characters, which leaves room to spare.
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &utc);
  return buffer;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace halyard::selftest_log
