/*
 * Drives the path functions through HOME and the XDG variables, each set for one scope, and
 * compares the resulting text exactly. HOME is set in each test, so the fallback results do not
 * depend on who runs them.
 */
#include "quarry/paths/paths.h"

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace quarry {
namespace {

TEST(PathsTest, ExpandsTildeOnlyAtTheStart) {
  testkit::ScopedEnv home("HOME", "/home/ann");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"~", "/home/ann"},
      {"~/docs/a.txt", "/home/ann/docs/a.txt"},
      {"~ann/x", "~ann/x"},
      {"/abs/~/x", "/abs/~/x"},
      {"", ""},
  };
  // "~ann/x" must come back unchanged, since another user's home is not looked up, and empty text
  // is a success, not an error.
  for (const auto& c : cases) {
    auto r = expand_tilde(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r->string(), c.out) << c.in;
  }
}

TEST(PathsTest, DataFolderFollowsXdgDataHome) {
  testkit::ScopedEnv home("HOME", "/home/ann");
  {
    testkit::ScopedEnv xdg("XDG_DATA_HOME", "/data");
    EXPECT_EQ(app_support_dir()->string(), "/data/quarry");
  }
  {
    // A relative value must be passed over in favour of the fallback, not joined to the working
    // folder.
    testkit::ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(app_support_dir()->string(), "/home/ann/.local/share/quarry");
  }
  testkit::ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(app_support_dir()->string(), "/home/ann/.local/share/quarry");
}

TEST(PathsTest, ConfigFolderFollowsXdgConfigHome) {
  testkit::ScopedEnv home("HOME", "/home/ann");
  {
    testkit::ScopedEnv xdg("XDG_CONFIG_HOME", "/conf");
    EXPECT_EQ(config_home()->string(), "/conf");
  }
  testkit::ScopedEnv xdg("XDG_CONFIG_HOME", "relative/ignored");
  EXPECT_EQ(config_home()->string(), "/home/ann/.config");
}

}  // namespace
}  // namespace quarry
