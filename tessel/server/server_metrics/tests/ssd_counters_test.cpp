/*
 * Checks the latency histogram, the per-name footprint and eviction counters, and the hooks that
 * carry the tier's reports into the process-wide accumulator. The first two tests use fresh
 * objects and expect exact totals. The hook test compares two snapshots instead, because the
 * accumulator it reads is shared by the whole process.
 */
#include "tessel/server/server_metrics/ssd_counters.h"

#include <gtest/gtest.h>

#include "tessel/kv-ssd/hooks.h"

namespace tessel::server {
namespace {

TEST(LatencyHistogram, CountsInEveryBucketAtOrAboveTheDurationElseInOverflow) {
  struct Row {
    uint64_t us;
    size_t first_bucket;  // 9: none
  };
  // Bounds are inclusive: 100 still counts in bucket 0, while 101 starts at bucket 1. 1'000'001
  // passes the last bound, so it shows up in overflow alone.
  const Row rows[] = {{0, 0}, {100, 0}, {101, 1}, {700, 2}, {1'000'000, 8}, {1'000'001, 9}};
  for (const Row& row : rows) {
    LatencyHistogram h;
    h.record(row.us);
    for (size_t i = 0; i < h.buckets.size(); ++i) EXPECT_EQ(h.buckets[i], i >= row.first_bucket ? 1u : 0u) << row.us;
    EXPECT_EQ(h.overflow, row.first_bucket == 9 ? 1u : 0u) << row.us;
    EXPECT_EQ(h.sum, row.us);
    EXPECT_EQ(h.count, 1u);
  }
}

TEST(SsdTierCounters, FootprintIsReplacedEvictionsAdd) {
  SsdTierCounters counters;
  counters.update_bytes_used("ns", 5000);
  counters.update_bytes_used("ns", 3000);
  counters.increment_evict_total("ns", 2);
  counters.increment_evict_total("ns", 3);
  // Adding 0 still creates the entry, so at("other") below finds a 0 instead of throwing.
  counters.increment_evict_total("other", 0);
  const SsdTierAccum accum = counters.snapshot();
  EXPECT_EQ(accum.bytes_used.at("ns"), 3000u);
  EXPECT_EQ(accum.evict_total.at("ns"), 5u);
  EXPECT_EQ(accum.evict_total.at("other"), 0u);
  EXPECT_EQ(accum.bytes_used.size(), 1u);
}

// The tier reports through its slots; the server's counters hear it once the hooks are in,
// and a second registration changes nothing.
TEST(SsdTierCounters, RegisteredHooksFeedTheProcessAccumulatorOnce) {
  const SsdTierAccum before = ssd_tier_accum().snapshot();
  register_ssd_prom_hooks();
  register_ssd_prom_hooks();
  // A filled slot refuses a new hook, so the calls below still reach the server's hooks and not
  // this empty one.
  EXPECT_FALSE(kv_ssd::spill_hook().set([](uint64_t, uint64_t) {}));
  kv_ssd::spill_hook()(700, 1 << 20);
  kv_ssd::hydrate_hook()(150, 4096);
  kv_ssd::bytes_used_hook()("hooks-test", 8192);
  kv_ssd::evictions_hook()("hooks-test", 4);
  const SsdTierAccum after = ssd_tier_accum().snapshot();
  EXPECT_EQ(after.spill.count, before.spill.count + 1);
  EXPECT_EQ(after.spill.sum, before.spill.sum + 700);
  EXPECT_EQ(after.hydrate.count, before.hydrate.count + 1);
  // 150 lies above bucket 0's bound of 100, so bucket 1 is the first to rise.
  EXPECT_EQ(after.hydrate.buckets[1], before.hydrate.buckets[1] + 1);
  EXPECT_EQ(after.bytes_used.at("hooks-test"), 8192u);
  EXPECT_EQ(after.evict_total.at("hooks-test"), 4u);
}

}  // namespace
}  // namespace tessel::server
