#include "halyard/helpers/downloader/speed_meter.h"

#include <gtest/gtest.h>

#include "testkit/halyard/fake_clock.h"

namespace halyard {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
constexpr int64_t MiB = int64_t{1} << 20;

TEST(SpeedMeter, AveragesTheLastTenSecondsOverAtLeastOneSecond) {
  testkit::FakeClock clock;
  SpeedMeter meter(clock);
  EXPECT_EQ(meter.record(MiB), MiB);  // alone, over the one-second floor
  clock.advance(milliseconds(500));
  EXPECT_EQ(meter.record(MiB), 2 * MiB);  // half a second still counts as one
  clock.advance(milliseconds(3500));
  EXPECT_EQ(meter.record(MiB), 3 * MiB / 4);
  clock.advance(seconds(6));  // the first sample is now exactly 10 s old: it stays
  EXPECT_EQ(meter.record(MiB), 4 * MiB / 10);
  clock.advance(milliseconds(1));  // now it is a moment older: it goes
  EXPECT_EQ(meter.record(0), static_cast<int64_t>(3.0 * MiB / 9.501));
}

TEST(SpeedMeter, ThrownAwayBytesPullTheFigureDown) {
  testkit::FakeClock clock;
  SpeedMeter meter(clock);
  EXPECT_EQ(meter.record(MiB), MiB);
  clock.advance(seconds(2));
  EXPECT_EQ(meter.record(-3 * MiB), -MiB);  // below zero until it leaves the window
  clock.advance(seconds(11));
  EXPECT_EQ(meter.record(MiB), MiB);
}

}  // namespace
}  // namespace halyard
