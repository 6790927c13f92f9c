/*
 * Checks the metric table and the lookup over it. Sample names must give their unit and direction,
 * near misses must be refused, and a walk over the whole table checks that names are unique and
 * use one character set.
 */
#include "tessel/metrics/registry.h"
#include "testkit/result_checks.h"

#include <gtest/gtest.h>

#include <set>

namespace tessel::metrics {
namespace {

TEST(MetricRegistry, LookupGivesUnitAndDirection) {
  struct Case {
    std::string_view name, unit;
    Direction direction;
  } cases[] = {
      {"decode_tps_warm", "tps", Direction::HigherBetter},
      {"ttft_cold_ms", "ms", Direction::LowerBetter},
      {"ssd_hydrate_mb_per_s", "mb/s", Direction::HigherBetter},
      {"prompt_cache_misses", "count", Direction::LowerBetter},
      {"ppl_windows", "count", Direction::HigherBetter},
      {"ppl_mean_nll", "nat", Direction::LowerBetter},
  };
  for (const auto& c : cases) {
    auto found = lookup(c.name);
    ASSERT_TRUE(found.ok()) << c.name;
    EXPECT_EQ(found->unit, c.unit);
    EXPECT_EQ(found->direction, c.direction) << c.name;
  }
  EXPECT_EQ(direction_text(Direction::HigherBetter), "higher_better");
  EXPECT_EQ(direction_text(Direction::LowerBetter), "lower_better");
}

TEST(MetricRegistry, LookupIsExact) {
  for (std::string_view name : {"Decode_TPS_Warm", "decode_tps_warm ", "tps", ""}) {
    auto found = lookup(name);
    ASSERT_FALSE(found.ok()) << name;
    EXPECT_EQ(found.error().kind(), ErrorKind::UnknownMetric);
    // The error carries the name exactly as asked, trailing space included, so the caller sees why
    // it did not match.
    EXPECT_EQ(found.error().text(), name);
  }
  ASSERT_ERROR_AND_MOVE(failure1, lookup(""));
  EXPECT_EQ(failure1.message(), "unknown metric: '' (not in registry; see docs/METRICS_DB.md §4)");
}

TEST(MetricRegistry, TableHoldsFiftyFiveUniqueWellFormedNames) {
  ASSERT_EQ(METRIC_REGISTRY.size(), 55u);
  EXPECT_EQ(METRIC_REGISTRY.front().name, "decode_tps_warm");
  EXPECT_EQ(METRIC_REGISTRY.back().name, "tpot_p99_ms");
  std::set<std::string_view> names;
  size_t higher = 0;
  for (const MetricSpec& row : METRIC_REGISTRY) {
    // insert gives false in second when the name is already in the set, which exposes a duplicate
    // row.
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    for (char c : row.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << row.name;
    if (row.direction == Direction::HigherBetter) ++higher;
  }
  // The other 35 of the 55 rows are lower-better, so a flipped direction or a new metric has to be
  // reflected here.
  EXPECT_EQ(higher, 20u);
}

}  // namespace
}  // namespace tessel::metrics
