/*
 * Checks where AppPaths places the app's files and how it creates its data folder. Each test works
 * in a temporary home of its own. Where a path is shared with quarry, the expected value comes
 * from quarry's own config loader, so the two cannot drift apart unnoticed.
 */
#include "halyard/base/foundation/app_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quarry/config/config.h"
#include "testkit/halyard/halyard_home.h"

namespace halyard {
namespace {

TEST(AppPathsTest, ResolvesUnderTheHomeAndAgreesWithQuarry) {
  testkit::HalyardHome home;
  const AppPaths& paths = home.paths();
  EXPECT_EQ(paths.home, home.path());
  EXPECT_EQ(paths.appData(), home.path() / ".local/share/vellmar");
  EXPECT_EQ(paths.settingsFile(), home.path() / ".local/share/vellmar/settings.json");
  EXPECT_EQ(paths.configFile(), home.path() / ".local/share/vellmar/config.json");
  EXPECT_EQ(paths.courierConfig(), home.path() / ".local/share/courier/config.toml");
  EXPECT_EQ(paths.defaultDocumentRoot(), home.path() / "Documents");
  EXPECT_EQ(paths.defaultsFile(), home.path() / ".config/vellmar/defaults.conf");

  // Given no explicit path, the loader finds its file by itself, which is the answer AppPaths has
  // to match.
  auto loaded = quarry::config::load(std::nullopt);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(paths.quarryConfig, loaded->path);
  EXPECT_EQ(paths.engineConfig("quarry"), paths.quarryConfig);
  EXPECT_EQ(paths.engineConfig("courier"), paths.courierConfig());
}

TEST(AppPathsTest, FollowsTheDataHomeVariableLikeQuarry) {
  testkit::HalyardHome home;
  const auto data = home.path() / "elsewhere";
  testkit::ScopedEnv xdg("XDG_DATA_HOME", data.c_str());
  // Resolved afresh because home.paths() was taken before the variable changed.
  auto paths = AppPaths::fromEnvironment();
  ASSERT_TRUE(paths.ok());
  EXPECT_EQ(paths->appData(), data / "vellmar");
  EXPECT_EQ(paths->courierConfig(), data / "courier/config.toml");
  auto loaded = quarry::config::load(std::nullopt);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(paths->quarryConfig, loaded->path);
}

TEST(AppPathsTest, ExpandsATildeOnlyAtTheStart) {
  testkit::HalyardHome home;
  const AppPaths& paths = home.paths();
  struct Case {
    const char* text;
    std::filesystem::path expected;
  };
  // Only a lone "~" or a leading "~/" stands for the home. "~other/x" stays as it is, and so does
  // a tilde further along the path.
  const Case cases[] = {
      {"~", home.path()},
      {"~/Docs/x.md", home.path() / "Docs/x.md"},
      {"~other/x", "~other/x"},
      {"/abs/~/x", "/abs/~/x"},
      {"rel/x", "rel/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(paths.expandTilde(c.text), c.expected) << c.text;
}

TEST(AppPathsTest, CreatesTheDataFolderForTheUserAlone) {
  testkit::HalyardHome home;
  ASSERT_TRUE(home.paths().ensureAppData());
  struct stat st{};
  ASSERT_EQ(::stat(home.paths().appData().c_str(), &st), 0);
  // The mask drops the file-type bits, leaving the permissions: everything for the owner, nothing
  // for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(home.paths().ensureAppData());  // an existing folder is fine

  // An empty plain file now stands where the data home should be, so no folder can be created
  // beneath it. The paths are copied first, so only the copy points there.
  home.write(".local/share/blocked", "");
  AppPaths blocked = home.paths();
  blocked.dataHome = home.path() / ".local/share/blocked";
  EXPECT_FALSE(blocked.ensureAppData());
}

}  // namespace
}  // namespace halyard
