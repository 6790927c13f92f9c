#include "common/log.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using common::LogLevel;

TEST(Log, CaptureSeesEventsWithFieldsFromAnyThread) {
  common::LogCapture capture;
  common::log(LogLevel::Warn, "tessel_core::home", "home folder not writable", {{"path", "/x"}});
  std::thread([] { common::log(LogLevel::Debug, "t", "from worker"); }).join();

  auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "tessel_core::home");
  ASSERT_NE(events[0].field("path"), nullptr);
  EXPECT_EQ(*events[0].field("path"), "/x");
  EXPECT_EQ(events[0].field("missing"), nullptr);
  EXPECT_TRUE(capture.contains(LogLevel::Debug, "from worker"));
  EXPECT_FALSE(capture.contains(LogLevel::Error, "from worker"));
  EXPECT_EQ(common::format_log_line(events[0]), "WARN tessel_core::home: home folder not writable path=/x");
}

TEST(Log, CaptureEndsWithItsScope) {
  {
    common::LogCapture outer;
    {
      common::LogCapture inner;
      common::log(LogLevel::Info, "t", "both");
      EXPECT_EQ(inner.events().size(), 1u);
    }
    common::log(LogLevel::Info, "t", "outer only");
    EXPECT_EQ(outer.events().size(), 2u);
  }
}

}  // namespace
