/*
 * Tests the handle and its channel with no task reading, so the queue stays as full as each test
 * leaves it.
 */
#include "tessel/server/metrics_drainer/metrics_drainer.h"

#include <gtest/gtest.h>

#include "common/log.h"

namespace tessel::server {
namespace {

MetricEvent event(uint64_t value) {
  MetricEvent e;
  e.model_id = "m";
  e.kind = MetricKind::PromptCacheHits;
  e.value = value;
  return e;
}

TEST(DrainerHandle, FullChannelDropsAndCountsWithAWarningEvery64Drops) {
  auto [handle, rx] = make_drainer_channel(2);
  common::LogCapture logs;
  // Two events fill the channel and the other 65 are dropped, which makes drops 1 and 65 warn.
  for (uint64_t i = 0; i < 2 + 65; ++i) handle.try_emit(event(i));
  EXPECT_EQ(rx.queued(), 2u);
  EXPECT_EQ(handle.dropped(), 65u);
  const auto warnings = logs.find("metrics_drainer: channel full, event dropped");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(*warnings[0].field("dropped_total"), "1");
  EXPECT_EQ(*warnings[1].field("dropped_total"), "65");
  const DrainerHandle copy = handle;
  copy.try_emit(event(0));
  EXPECT_EQ(handle.dropped(), 66u) << "copies share the counter";
  // A full channel refuses the newcomer and keeps what it holds, so event 0 is still first.
  EXPECT_EQ(std::get<uint64_t>(rx.try_receive()->value), 0u);
}

TEST(DrainerHandle, NoDrainerOrAGoneDrainerDropsSilently) {
  common::LogCapture logs;
  DrainerHandle none;
  none.try_emit(event(1));
  EXPECT_EQ(none.dropped(), 0u);
  auto [handle, rx] = make_drainer_channel();
  { auto gone = std::move(rx); }
  // The receiver is destroyed, so the send fails with a status other than Full and is not counted.
  handle.try_emit(event(1));
  EXPECT_EQ(handle.dropped(), 0u);
  EXPECT_TRUE(logs.events().empty());
}

}  // namespace
}  // namespace tessel::server
