/*
 * Checks both formatters against exact strings held in tables. One fixed instant serves as now, so
 * the expected words do not depend on the clock, and a failure prints the offset or byte count
 * that caused it.
 */
#include <gtest/gtest.h>

#include "halyard/ui/display_format/display_format.h"

namespace halyard::display_format {
namespace {

using namespace std::chrono_literals;

TEST(DisplayFormat, RelativeTimes) {
  const auto now = std::chrono::system_clock::from_time_t(1'750'000'000);
  struct Case {
    std::chrono::seconds offset;
    Units units;
    const char* text;
  };
  // Several offsets lie between unit boundaries to pin the truncation: 40 days is one 30-day
  // month, 15 days is two weeks, 25 hours is one day.
  const std::vector<Case> cases{
      {0s, Units::wide, "now"},
      {-1s, Units::wide, "1 second ago"},
      {-2min, Units::wide, "2 minutes ago"},
      {-2min, Units::abbreviated, "2 min. ago"},
      {-1h, Units::wide, "1 hour ago"},
      {-3h, Units::abbreviated, "3 hr. ago"},
      {5min, Units::wide, "in 5 minutes"},
      {-24h, Units::wide, "yesterday"},
      {25h, Units::abbreviated, "tomorrow"},
      {-72h, Units::wide, "3 days ago"},
      {-72h, Units::abbreviated, "3 days ago"},
      {-8 * 24h, Units::wide, "last week"},
      {-15 * 24h, Units::wide, "2 weeks ago"},
      {-40 * 24h, Units::wide, "last month"},
      {-800 * 24h, Units::wide, "2 years ago"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relativeTime(now + c.offset, now, c.units), c.text) << c.offset.count();
  }
}

TEST(DisplayFormat, ByteCounts) {
  struct Case {
    int64_t bytes;
    const char* text;
  };
  // 999'499 stays just below the step to megabytes, and -1500 is exactly 1.5 KB, a tie that rounds
  // to the even 2.
  const std::vector<Case> cases{
      {0, "Zero KB"},          {1, "1 byte"},          {999, "999 bytes"},        {1000, "1 KB"},
      {12'345, "12 KB"},       {999'499, "999 KB"},    {1'000'000, "1 MB"},       {1'234'567, "1.2 MB"},
      {3'450'000'000, "3.45 GB"}, {2'000'000'000'000, "2 TB"}, {-1500, "-2 KB"},
  };
  for (const Case& c : cases) EXPECT_EQ(byteCount(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace halyard::display_format
