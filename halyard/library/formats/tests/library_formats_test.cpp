/*
 * Checks the wording of relative dates at fixed offsets from a fixed moment, and the shape of
 * absolute dates, with the locale pinned to en_US.
 */
#include "halyard/library/formats/library_formats.h"

#include <gtest/gtest.h>

namespace halyard {
namespace {

using namespace std::chrono_literals;

TEST(LibraryFormatsTest, RelativeDatesTakeTheLargestWholeUnit) {
  const RelativeDateFormatter formatter("en_US");
  const FormatDate now = std::chrono::system_clock::from_time_t(1'800'000'000);
  // Ten days hold one whole week (10 / 7 = 1.43) but no 30-day month, so the week is chosen.
  const std::pair<std::chrono::seconds, const char*> cases[] = {
      {-0s, "0 sec. ago"},    {-30s, "30 sec. ago"},       {-150s, "2 min. ago"},        {-3h, "3 hr. ago"},
      {-86400s, "1 day ago"}, {-10 * 86400s, "1 wk. ago"}, {-400 * 86400s, "1 yr. ago"}, {120s, "in 2 min."},
  };
  for (const auto& [offset, text] : cases)
    EXPECT_EQ(formatter.format(now + offset, now), text) << offset.count();
}

TEST(LibraryFormatsTest, DateAndTimeInTheGivenLocale) {
  // This moment is 08:00 UTC on 15 January 2027, so the year is 2027 in every zone.
  const std::string text = dateAndTime(std::chrono::system_clock::from_time_t(1'800'000'000), "en_US");
  // The zone is the machine's, so only the shape is fixed.
  EXPECT_NE(text.find(", 2027"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("AM") || text.ends_with("PM")) << text;
}

}  // namespace
}  // namespace halyard
