/*
 * Runs stunServers over a table of stored settings and compares the resulting list, order
 * included, with the expected one. Absent, empty and partly invalid settings must all give the
 * list from defaultStunServers.
 */
#include "halyard/phonelink/stun/stun_servers.h"

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace halyard {
namespace {

TEST(StunServers, TheSettingNamesTheServersElseTwoPublicOnes) {
  const auto defaults = defaultStunServers();
  ASSERT_EQ(defaults.size(), 2u);
  for (const auto& server : defaults) EXPECT_EQ(server.port, 19302);
  struct Case {
    std::optional<std::string> setting;
    std::vector<StunServer> expected;
  };
  // One bad entry discards the whole list: "a:1, b:0" gives both defaults, not a:1 alone.
  const Case cases[] = {
      {std::nullopt, defaults},
      {"", defaults},
      {"127.0.0.1:3478", {{"127.0.0.1", 3478}}},
      {" stun.example.net:19302, 10.0.0.1:3478 ", {{"stun.example.net", 19302}, {"10.0.0.1", 3478}}},
      {"stun.example.net", defaults},
      {"a:1, b:0", defaults},
      {"a:1 b:70000", defaults},
  };
  for (const auto& c : cases) {
    // A new store for each case keeps one case's setting from reaching the next.
    testkit::TempDir dir;
    SettingsDefaults store(dir.path() / "defaults.conf");
    if (c.setting) store.setString(stun::kServersKey, *c.setting);
    EXPECT_EQ(stunServers(store), c.expected) << c.setting.value_or("(absent)");
  }
}

}  // namespace
}  // namespace halyard
