/*
 * Runs the activity on a fake clock with hand-advanced timers, while the pause file itself is real
 * and carries the disk's own times. Time passing in the timers therefore doesn't age the file, and
 * tests that look for a touch first set its time back by an hour.
 */
#include "halyard/library/inference_activity/inference_activity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quarry/pace/pause.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/halyard_home.h"
#include "testkit/halyard/manual_executor.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InferenceActivityTest : public ::testing::Test {
 protected:
  fs::path pause() const { return home_.path() / ".local/share/quarry/pause"; }
  bool present() const { return fs::exists(pause()); }
  // Makes the file look untouched for an hour, so that a later touch shows.
  void ageFile() const { fs::last_write_time(pause(), fs::file_time_type::clock::now() - 1h); }
  // Ten minutes lies well between an aged file and one just touched, so a slow run doesn't change
  // the answer.
  bool touchedLately() const { return fs::last_write_time(pause()) > fs::file_time_type::clock::now() - 10min; }

  testkit::HalyardHome home_;
  testkit::FakeClock clock_;
  testkit::ManualExecutor timers_{clock_};
  // Declared last because it holds references to the members above: it is built after them and
  // destroyed before them.
  InferenceActivity activity_{{home_.paths(), clock_, timers_}};
};

TEST_F(InferenceActivityTest, TheFileLivesFromTheFirstBeginUntilAMinuteAfterTheLastEnd) {
  EXPECT_FALSE(activity_.busyRecently());
  activity_.begin();
  EXPECT_TRUE(present());  // the index folder made with it
  EXPECT_TRUE(quarry::paused(pause()));  // quarry's own reader holds back
  EXPECT_TRUE(activity_.busyRecently());
  timers_.advance(30s);
  // The end comes at 30 s, so the removal is due at 90 s. The refresher's tick at 60 s finds
  // nothing running and leaves the file alone.
  activity_.end();
  timers_.advance(59s);
  EXPECT_TRUE(present());
  EXPECT_TRUE(activity_.busyRecently());
  timers_.advance(1s);
  EXPECT_FALSE(present());
  EXPECT_FALSE(activity_.busyRecently());
  EXPECT_EQ(timers_.pendingTimers(), 0u);  // the refresher ended with the file
}

TEST_F(InferenceActivityTest, ALongRequestKeepsTheFileFresh) {
  activity_.begin();
  for (int minute = 0; minute < 15; ++minute) {
    ageFile();
    timers_.advance(60s);
    EXPECT_TRUE(touchedLately()) << "minute " << minute;
  }
  EXPECT_TRUE(quarry::paused(pause()));
  // The last tick was at 900 s and the end comes at 930 s. Advancing 45 s passes the idle tick at
  // 960 s, and 15 s more reaches the removal at 990 s.
  timers_.advance(30s);
  activity_.end();
  ageFile();
  timers_.advance(45s);  // past the refresher's next turn
  EXPECT_FALSE(touchedLately());  // idle: no longer refreshed, though not removed yet
  timers_.advance(15s);
  EXPECT_FALSE(present());
}

TEST_F(InferenceActivityTest, ARequestBeforeTheRemovalKeepsTheFile) {
  struct Case {
    const char* name;
    std::function<void(InferenceActivity&, testkit::ManualExecutor&)> between;
  };
  // The removal that the first end schedules must not delete the file under a later request.
  const std::vector<Case> cases = {
      {"a new request 30 s after the end",
       [](InferenceActivity& a, testkit::ManualExecutor& t) {
         // The first removal falls due at 60 s, 30 s into the new request, and must find its
         // ticket outdated.
         a.end();
         t.advance(30s);
         a.begin();
         t.advance(30s);
       }},
      {"two overlapping requests",
       [](InferenceActivity& a, testkit::ManualExecutor& t) {
         // Two begins and one end leave one request running, so no removal is scheduled however
         // long the timers run.
         a.begin();
         a.end();
         t.advance(100s);
       }},
  };
  // Both cases hand over exactly one running request, which the shared steps below end. The same
  // activity serves both, so the file must be gone before the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    activity_.begin();
    c.between(activity_, timers_);
    EXPECT_TRUE(present());
    EXPECT_TRUE(activity_.busyRecently());
    activity_.end();
    timers_.advance(59s);
    EXPECT_TRUE(present());
    timers_.advance(1s);
    EXPECT_FALSE(present());
  }
}

TEST_F(InferenceActivityTest, AnEndWithoutARequest) {
  // With nothing running, end() still records the time and schedules a removal, but it creates no
  // file.
  activity_.end();
  EXPECT_TRUE(activity_.busyRecently());  // as after a request that just ended
  EXPECT_FALSE(present());
  activity_.begin();
  activity_.end();
  timers_.advance(60s);
  EXPECT_FALSE(present());
  EXPECT_FALSE(activity_.busyRecently());
}

TEST_F(InferenceActivityTest, TheFolderIsQuarrysIndexFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> config;
    fs::path folder;
  };
  const std::vector<Case> cases = {
      {"no config file", std::nullopt, ".local/share/quarry"},
      {"a database path with ~", "[index]\ndatabase_path = \"~/Indexes/index.sqlite\"\n", "Indexes"},
      {"an absolute path", "[index]\ndatabase_path = \"" + (home_.path() / "abs/db/x.sqlite").string() + "\"\n",
       home_.path() / "abs/db"},
      {"other sections only", "[source]\nroot = \"~/Docs\"\n", ".local/share/quarry"},
      {"a file quarry cannot read", "[index\nbroken", ".local/share/quarry"},
  };
  for (const auto& c : cases) {
    // The previous case's config must go first, or the case without one would read it. No new
    // activity is made, which shows that the path follows the config at each call.
    fs::remove(home_.paths().quarryConfig);
    if (c.config) home_.write(".local/share/quarry/config.toml", *c.config);
    const fs::path expected = (c.folder.is_absolute() ? c.folder : home_.path() / c.folder) / "pause";
    EXPECT_EQ(activity_.pauseFile(), expected) << c.name;
  }
  home_.write(".local/share/quarry/config.toml", "[index]\ndatabase_path = \"~/Indexes/index.sqlite\"\n");
  activity_.begin();
  EXPECT_TRUE(fs::exists(home_.path() / "Indexes/pause"));
  activity_.end();
  timers_.advance(60s);
  EXPECT_FALSE(fs::exists(home_.path() / "Indexes/pause"));
}

}  // namespace
}  // namespace halyard
