/*
 * Sets the file's modification time by hand and passes a chosen current time to paused_at and
 * pause_time_left, so the edge at 600 s is hit exactly and without waiting. The first-seen moment
 * of a future stamp is remembered per path for the life of the process, so the checks in the
 * second test depend on their order.
 */
#include "quarry/pace/pause.h"

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace quarry {
namespace {

using namespace std::chrono_literals;

TEST(PauseTest, FreshnessByModificationTime) {
  testkit::TempDir dir;
  const auto file = dir.write("pause", "");
  const auto now = std::filesystem::file_time_type::clock::now();
  struct Case {
    std::chrono::milliseconds age;  // negative: in the future
    bool paused;
  };
  const Case cases[] = {
      {0ms, true}, {599'900ms, true}, {599s, true}, {600s, false}, {3600s, false},
  };
  for (const auto& c : cases) {
    std::filesystem::last_write_time(file, now - c.age);
    EXPECT_EQ(paused_at(file, now), c.paused) << c.age.count() << " ms";
  }
  std::filesystem::last_write_time(file, now - 599'900ms);
  EXPECT_EQ(pause_time_left(file, now), 100ms);
  std::filesystem::last_write_time(file, now - 600s);
  EXPECT_EQ(pause_time_left(file, now), 0ms);
  EXPECT_EQ(pause_time_left(dir / "missing", now), 0ms);
  // paused() reads the clock itself, so the file gets a current stamp here.
  std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now());
  EXPECT_TRUE(paused(file));
  EXPECT_FALSE(paused(dir / "missing"));
}

TEST(PauseTest, FutureStampCountsAsTouchedWhenFirstSeen) {
  testkit::TempDir dir;
  const auto file = dir.write("pause", "");
  const auto now = std::filesystem::file_time_type::clock::now();
  std::filesystem::last_write_time(file, now + 24h * 365);
  // This first call records now as the first-seen moment; the two checks at 599 s and 600 s count
  // from it.
  EXPECT_TRUE(paused_at(file, now));
  EXPECT_TRUE(paused_at(file, now + 599s));
  EXPECT_FALSE(paused_at(file, now + 600s));
  EXPECT_FALSE(paused_at(file, now + 3600s));
  // A new touch, even another future one, pauses again.
  std::filesystem::last_write_time(file, now + 24h * 366);
  // The stamp differs from the remembered one, so the 600 s start again at now + 3601 s.
  EXPECT_TRUE(paused_at(file, now + 3601s));
  // By now + 3701 s this stamp is 1 s old and is used directly.
  std::filesystem::last_write_time(file, now + 3700s);
  EXPECT_TRUE(paused_at(file, now + 3701s));
}

TEST(PauseTest, PathSitsBesideTheIndexAndNeedsAHome) {
  Config config;
  config.index.database_path = "/data/q/index.sqlite";
  EXPECT_EQ(pause_path(config), std::filesystem::path("/data/q/pause"));
  testkit::ScopedEnv no_home("HOME", nullptr);
  config.index.database_path = "~/q/index.sqlite";
  // Without $HOME the password database still knows the home folder of a real user.
  auto path = pause_path(config);
  // None is accepted too, for a user without a password entry.
  if (path) {
    EXPECT_EQ(path->filename(), "pause");
  }
}

}  // namespace
}  // namespace quarry
