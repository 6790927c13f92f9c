/*
 * Checks the path of a log line from category to file, and the helpers for escaping, throttling
 * and rotation. A LogCapture collects events for the category test, while the app log test
 * installs the real subscriber and reads its file back. The throttle is given its times as
 * arguments, so no test has to wait.
 */
#include "halyard/base/foundation/log.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/halyard/halyard_home.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

TEST(LogTest, LinesCarryTheirCategoryInTheTarget) {
  common::LogCapture capture;
  logInfo(LogCategory::selftest, "selftest: started");
  logError(LogCategory::general, "could not update /x: denied");
  // Captured like the others, but its target lacks the "halyard." prefix and so has no category.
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
  // The first subscriber stays in place, so a second install is refused.
  EXPECT_FALSE(installAppLog(home.paths()));
  logInfo(LogCategory::server, "listener ready on 8765");
  common::log(common::LogLevel::Debug, "halyard.server", "too quiet");
  const std::string text = testkit::read_file(home.paths().logsDir() / "halyard.log");
  // Searched for instead of compared whole, because a time stamp comes before this text.
  EXPECT_NE(text.find("INFO halyard.server: listener ready on 8765\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("too quiet"), std::string::npos);
}

TEST(LogTest, PeerTextCannotStartALineOrRunOn) {
  struct Case {
    std::string_view name;
    std::string text;
    size_t limit;
    std::string expected;
  };
  // Control bytes turn into visible text, so "\x1b[2J" keeps its "[2J" but loses its effect on a
  // terminal. In the last case the ellipsis comes on top of the 8 bytes allowed.
  const Case cases[] = {
      {"plain", "Ann's iPhone", 80, "Ann's iPhone"},
      {"new line", "x\nINFO halyard.server: authenticated 'Ann'", 80,
       "x\\nINFO halyard.server: authenticated 'Ann'"},
      {"return and tab", "a\rb\tc", 80, "a\\rb\\tc"},
      {"escape and delete", "\x1b[2J\x7f", 80, "\\x1b[2J\\x7f"},
      {"backslash", "a\\nb", 80, "a\\\\nb"},
      {"not UTF-8", std::string("\xff\xc3", 2), 80, "\\xff\\xc3"},
      {"UTF-8 kept", "Zoë’s", 80, "Zoë’s"},
      {"cut", std::string(100, 'a'), 8, "aaaaaaaa…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logSafe(c.text, c.limit), c.expected) << c.name;
    EXPECT_EQ(logSafe(c.text, c.limit).find('\n'), std::string::npos) << c.name;
  }
}

TEST(LogTest, AThrottleLetsABurstThroughPerWindowAndCountsTheRest) {
  using std::chrono::seconds;
  LogThrottle throttle(3, seconds(10));
  // Starts at a value the throttle would not give, so the zero below proves that it was written.
  size_t held = 99;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(throttle.allow(seconds(100), &held));
  EXPECT_EQ(held, 0u);
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(throttle.allow(seconds(105)));
  // 110 - 100 reaches the 10 s window exactly, which is enough to open a new one. The 1000
  // refusals are reported here and not again at 111.
  EXPECT_TRUE(throttle.allow(seconds(110), &held));
  EXPECT_EQ(held, 1000u);
  EXPECT_TRUE(throttle.allow(seconds(111), &held));
  EXPECT_EQ(held, 0u);
}

TEST(LogTest, TheLogFileRotatesAtItsCap) {
  testkit::TempDir dir;
  const auto path = dir.path() / "halyard.log";
  {
    RotatingLogFile file(path, 100);
    ASSERT_TRUE(file.isOpen());
    for (int i = 0; i < 50; ++i) file.write(std::string(9, static_cast<char>('a' + i % 26)) + "\n");
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "halyard.log.1"));
  EXPECT_LE(std::filesystem::file_size(path), 100u);
  EXPECT_LE(std::filesystem::file_size(dir.path() / "halyard.log.1"), 100u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "halyard.log.2"));
  // The newest line is in the current file, whole.
  const std::string text = testkit::read_file(path);
  EXPECT_NE(text.find(std::string(9, static_cast<char>('a' + 49 % 26)) + "\n"), std::string::npos) << text;
  // A reopened file counts what it holds already.
  RotatingLogFile again(path, 100);
  // The file already holds 100 bytes, so this 100-byte line must rotate first. Had the count
  // started at zero, the file would grow to 200.
  again.write(std::string(99, 'z') + "\n");
  EXPECT_EQ(std::filesystem::file_size(path), 100u);
}

}  // namespace
}  // namespace halyard
