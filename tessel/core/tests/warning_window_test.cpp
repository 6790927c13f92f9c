/*
 * Checks the limiter that lets a repeated warning through once per window and reports how many it
 * held back. The first test passes its own times to a local window; the second goes through warn
 * and the process-wide window, reading the result from captured log events.
 */
#include "tessel/core/warning_window.h"

#include <gtest/gtest.h>

#include <optional>

namespace tessel::warning_window {
namespace {

using std::chrono::seconds;

TEST(WarningWindow, LetsOneWarningPerCauseThroughEachWindowAndCountsTheRest) {
  struct Step {
    const char* cause;
    int at_seconds;
    std::optional<uint64_t> expected;  // nothing: held back
  };
  // For "disk full", 1 and 59 are held back, and 60 passes with count 2 because a full 60 seconds
  // have gone by. That opens a new window, which holds back 61. "no table" runs from its own start
  // at 2, so 62 passes.
  const Step steps[] = {
      {"disk full", 0, 0},  {"disk full", 1, std::nullopt}, {"no table", 2, 0},
      {"disk full", 59, std::nullopt}, {"disk full", 60, 2}, {"no table", 30, std::nullopt},
      {"disk full", 61, std::nullopt}, {"no table", 62, 1}, {"disk full", 200, 1},
  };
  WarningWindow window(seconds(60));
  const Clock::time_point start{};
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.cause) + " at " + std::to_string(step.at_seconds));
    EXPECT_EQ(window.admit(step.cause, start + seconds(step.at_seconds)), step.expected);
  }
  window.clear();
  EXPECT_EQ(window.admit("disk full", start + seconds(201)), uint64_t{0}) << "a cleared window forgets";
}

TEST(WarningWindow, TheProcessWindowLogsTheFirstWarningOfACauseWithTheCountOfHeldBackOnes) {
  // This window is shared by the whole process, so entries left by earlier warnings could hold
  // back the first one here.
  process_window().clear();
  common::LogCapture log;
  for (int i = 0; i < 27; ++i)
    warn("tessel_test", "events-table write failed", "database or disk is full", {{"op", std::to_string(i)}});
  warn("tessel_test", "events-table write failed", "no such table: events");
  const auto events = log.find("events-table write failed");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, common::LogLevel::Warn);
  EXPECT_EQ(*events[0].field("op"), "0");
  EXPECT_EQ(events[0].field("suppressed"), nullptr);
  EXPECT_EQ(events[1].field("op"), nullptr) << "another error text is another cause";
  process_window().clear();
}

}  // namespace
}  // namespace tessel::warning_window
