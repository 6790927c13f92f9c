#include "halyard/foundation/log.h"

#include <gtest/gtest.h>

#include "testkit/halyard/halyard_home.h"

namespace halyard {
namespace {

TEST(LogTest, LinesCarryTheirCategoryInTheTarget) {
  common::LogCapture capture;
  logInfo(LogCategory::selftest, "selftest: started");
  logError(LogCategory::general, "could not update /x: denied");
  common::log(common::LogLevel::Info, "quarry::config", "not ours");

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].target, "halyard.selftest");
  EXPECT_EQ(logCategory(events[0]), LogCategory::selftest);
  EXPECT_EQ(events[0].message, "selftest: started");
  EXPECT_EQ(logCategory(events[1]), LogCategory::general);
  EXPECT_EQ(events[1].level, common::LogLevel::Error);
  EXPECT_EQ(logCategory(events[2]), std::nullopt);
}

TEST(LogTest, TheAppLogWritesToHalyardLogInTheLogsFolder) {
  testkit::HalyardHome home;
  ASSERT_TRUE(installAppLog(home.paths(), common::LogLevel::Info));
  EXPECT_FALSE(installAppLog(home.paths()));
  logInfo(LogCategory::server, "listener ready on 8765");
  common::log(common::LogLevel::Debug, "halyard.server", "too quiet");
  const std::string text = testkit::read_file(home.paths().logsDir() / "halyard.log");
  EXPECT_NE(text.find("INFO halyard.server: listener ready on 8765\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("too quiet"), std::string::npos);
}

}  // namespace
}  // namespace halyard
