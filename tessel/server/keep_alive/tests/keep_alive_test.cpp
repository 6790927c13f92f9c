/*
 * Pins down the duration spec grammar and the values a policy reports. Two tables run through the
 * parser, one of specs with the policy expected and one of specs with the exact error text, so a
 * change of wording or of the order of checks shows up here. A last test builds policies directly
 * and checks their seconds, timer lengths and log forms.
 */
#include "tessel/server/keep_alive/keep_alive.h"

#include <gtest/gtest.h>

namespace tessel::server {
namespace {

TEST(DurationSpec, Policies) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // "15m" is 15 * 60 = 900 seconds, and the largest number with "h" saturates instead of wrapping.
  // In "-+7" the minus is taken as the spec's sign and the plus by the number reader. The rows
  // ending in x hold because a pin or a zero is decided before the unit is checked.
  const std::pair<std::string, KeepAlivePolicy> cases[] = {
      {"15m", KeepAlivePolicy::idle(900)},
      {"  30 \t", KeepAlivePolicy::idle(30)},
      {"\u00a030s\u3000", KeepAlivePolicy::idle(30)},
      {"2h", KeepAlivePolicy::idle(7200)},
      {"+5s", KeepAlivePolicy::idle(5)},
      {"++5", KeepAlivePolicy::idle(5)},
      {"18446744073709551615h", KeepAlivePolicy::idle(kMax)},
      {"-1", KeepAlivePolicy::pin()},
      {"-0", KeepAlivePolicy::pin()},
      {"-5x", KeepAlivePolicy::pin()},
      {"-+7", KeepAlivePolicy::pin()},
      {"0", KeepAlivePolicy::unload_after()},
      {"0s", KeepAlivePolicy::unload_after()},
      {"+0", KeepAlivePolicy::unload_after()},
      {"0x", KeepAlivePolicy::unload_after()},
  };
  for (const auto& [spec, policy] : cases) {
    auto parsed = parse_duration_spec(spec);
    ASSERT_TRUE(parsed.ok()) << spec << ": " << parsed.error();
    EXPECT_EQ(*parsed, policy) << spec << " gave " << parsed->debug();
  }
}

TEST(DurationSpec, Errors) {
  // Quoted specs keep their blanks, as " + " shows, while the quoted number is what remains once
  // sign and unit are removed. In "+m" the letter is taken as the unit and leaves no number; "10S"
  // shows that units are case-sensitive.
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty duration spec"},
      {"  \t ", "empty duration spec"},
      {"-", "duration spec '-' missing numeric body"},
      {" + ", "duration spec ' + ' missing numeric body"},
      {"m", "duration spec 'm' missing numeric value"},
      {"+m", "duration spec '+m' missing numeric value"},
      {"10S", "duration spec '10S' has unknown unit 'S' (expected s | m | h)"},
      {"3d", "duration spec '3d' has unknown unit 'd' (expected s | m | h)"},
      {"1.5h", "duration spec '1.5h' has invalid number '1.5': invalid digit found in string"},
      {"5ms", "duration spec '5ms' has invalid number '5m': invalid digit found in string"},
      {"++", "duration spec '++' has invalid number '+': invalid digit found in string"},
      {"99999999999999999999", "duration spec '99999999999999999999' has invalid number '99999999999999999999': "
                               "number too large to fit in target type"},
  };
  for (const auto& [spec, message] : cases) {
    auto parsed = parse_duration_spec(spec);
    ASSERT_FALSE(parsed.ok()) << spec;
    EXPECT_EQ(parsed.error(), message);
  }
}

TEST(KeepAlivePolicy, ReportedSecondsSleepAndDebugForm) {
  EXPECT_EQ(KeepAlivePolicy::idle(900).whole_seconds(), 900u);
  EXPECT_EQ(KeepAlivePolicy::unload_after().whole_seconds(), 0u);
  EXPECT_EQ(KeepAlivePolicy::unload_after().sleep(), std::chrono::milliseconds(1));
  EXPECT_EQ(KeepAlivePolicy::idle(30).sleep(), std::chrono::seconds(30));
  // A saturated duration still sleeps a representable time.
  auto longest = KeepAlivePolicy::idle(std::numeric_limits<uint64_t>::max()).sleep();
  // The lower bound shows that the cap has not shrunk the largest duration to something a running
  // server could reach.
  EXPECT_GT(longest, std::chrono::hours(24 * 365));
  // Compares against max minus the sleep, because adding the sleep to the current time could
  // itself overflow.
  EXPECT_LT(std::chrono::steady_clock::now().time_since_epoch(),
            std::chrono::steady_clock::duration::max() - longest);
  EXPECT_EQ(KeepAlivePolicy::idle(900).debug(), "Idle(900s)");
  EXPECT_EQ(KeepAlivePolicy::pin().debug(), "Pin");
  EXPECT_EQ(KeepAlivePolicy::unload_after().debug(), "UnloadAfter");
}

}  // namespace
}  // namespace tessel::server
