#include "halyard/selftest/self_test_log.h"

#include <ctime>

namespace halyard::selftest_log {

std::string date(const std::optional<IndexDate>& date) {
  if (!date) return "nil";
  const std::time_t seconds = std::chrono::system_clock::to_time_t(*date);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &utc);
  return buffer;
}

}  // namespace halyard::selftest_log
