/*
 * Checks that a run id is the UTC date and time followed by the version, for fixed seconds and for
 * the current clock.
 */
#include "tessel/core/runinfo.h"

#include <gtest/gtest.h>

#include <regex>

namespace tessel::runinfo {
namespace {

TEST(RunId, CalendarCases) {
  struct Case {
    int64_t seconds;
    const char* id;
  };
  // Times before 1970 clamp to the epoch, so -5 gives the id of 0. The others sit on day, leap-day
  // and year edges.
  const Case cases[] = {
      {0, "19700101-000000-0.3.0"},
      {-5, "19700101-000000-0.3.0"},
      {1772892309, "20260307-140509-0.3.0"},
      {1835481599, "20280229-235959-0.3.0"},
      {951868800, "20000301-000000-0.3.0"},     // 2000 is a leap year
      {4107542400, "21000301-000000-0.3.0"},    // 2100 is not
      {1767225599, "20251231-235959-0.3.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_id_at(c.seconds), c.id) << c.seconds;
}

TEST(RunId, FromTheClock) {
  EXPECT_TRUE(std::regex_match(make_run_id(), std::regex(R"(20\d{6}-\d{6}-0\.3\.0)")));
}

}  // namespace
}  // namespace tessel::runinfo
