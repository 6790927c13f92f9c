/*
 * Checks the wording of the estimate at its limits and the way record builds, restarts and trims
 * its history. Times are passed in as offsets from one fixed start, so no test waits or reads the
 * clock. Some tests also look into the samples directly to see what was kept.
 */
#include "halyard/library/index_status/backlog_eta.h"

#include <gtest/gtest.h>

namespace halyard {
namespace {

using namespace std::chrono_literals;

const IndexDate t0 = dateFromSecondsSince2001(760000000);

TEST(BacklogETATest, PhraseTable) {
  // The pairs sit on both sides of each limit. Halves round up: 450 / 300 is 1.5 and becomes two
  // steps of 5 minutes, and 9000 / 3600 is 2.5 and becomes 3 hours.
  const std::pair<double, const char*> cases[] = {
      {1, "a few minutes left"},          {149, "a few minutes left"},
      {149.9, "a few minutes left"},      {150, "about 5 min left"},
      {449, "about 5 min left"},          {450, "about 10 min left"},
      {1650, "about 30 min left"},        {3299, "about 55 min left"},
      {3300, "about an hour left"},       {5399, "about an hour left"},
      {5400, "about 2 hours left"},       {9000, "about 3 hours left"},
      {129599, "about 36 hours left"},    {129600, "more than a day left"},
      {1e9, "more than a day left"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(BacklogETA::phrase(seconds), text) << seconds;
}

TEST(BacklogETATest, AnEstimateNeedsFortyFiveSecondsOfShrinkingHistory) {
  BacklogETA eta;
  EXPECT_EQ(eta.record(100, t0), std::nullopt);
  EXPECT_EQ(eta.record(90, t0 + 30s), std::nullopt);      // only 30 s of history
  EXPECT_EQ(eta.record(85, t0 + 45s), "about 5 min left");  // 15 per 45 s: 85 / (1/3) = 255 s
  EXPECT_EQ(eta.record(85, t0 + 90s), "about 10 min left"); // 15 per 90 s: 510 s
  // Growth starts over.
  EXPECT_EQ(eta.record(86, t0 + 93s), std::nullopt);
  EXPECT_EQ(eta.samples.size(), 1u);
  EXPECT_EQ(eta.record(86, t0 + 140s), std::nullopt);       // history, but nothing drained
  // The history restarted at 93 s with 86 waiting, so 6 went in 60 s. 80 at 0.1 per second is 800
  // s, and 800 / 300 rounds to 3 steps of 5 minutes.
  EXPECT_EQ(eta.record(80, t0 + 153s), "about 15 min left");  // 6 per 60 s: 800 s
}

TEST(BacklogETATest, NothingWaitingClearsTheHistory) {
  // Zero, a negative count and an unknown count must all behave alike.
  for (std::optional<int64_t> none : {std::optional<int64_t>(0), std::optional<int64_t>(-3), std::optional<int64_t>()}) {
    BacklogETA eta;
    eta.record(100, t0);
    EXPECT_EQ(eta.record(none, t0 + 60s), std::nullopt);
    EXPECT_TRUE(eta.samples.empty());
  }
}

TEST(BacklogETATest, TheWindowKeepsSixHundredSecondsExactly) {
  BacklogETA eta;
  eta.record(1000, t0);
  eta.record(900, t0 + 600s);
  EXPECT_EQ(eta.samples.size(), 2u);  // exactly 600 s old stays
  // 600.5 s old goes; what is left spans half a second, too little for an estimate.
  EXPECT_EQ(eta.record(800, t0 + 600s + 500ms), std::nullopt);
  ASSERT_EQ(eta.samples.size(), 2u);
  EXPECT_EQ(eta.samples.front(), (BacklogETA::Sample{t0 + 600s, 900}));
}

}  // namespace
}  // namespace halyard
