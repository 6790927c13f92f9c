/*
 * Sets three environment variables for each table row and compares the endpoint, timeout and
 * offline flag that hub_environment derives from them.
 */
#include "quarry/download/hub.h"

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace quarry::download {
namespace {

// A null pointer stands for an unset variable, which is distinct from an empty one; the table
// expects the same defaults for both.
struct HubCase {
  const char* endpoint;
  const char* timeout;
  const char* offline;
  std::string want_endpoint;
  std::optional<long> want_timeout;
  bool want_offline;
};

TEST(HubEnvironment, ReadsTheVariablesTheHubClientsRead) {
  // Trailing slashes are dropped, and "///" falls back to the default endpoint. "2.5" seconds
  // becomes 3, while "0", "-4" and "12s" give no timeout.
  const HubCase cases[] = {
      {nullptr, nullptr, nullptr, "https://huggingface.co", std::nullopt, false},
      {"", "", "", "https://huggingface.co", std::nullopt, false},
      {"http://127.0.0.1:9000//", "300", "0", "http://127.0.0.1:9000", 300, false},
      {"https://mirror.example/hub", "2.5", "1", "https://mirror.example/hub", 3, true},
      {"///", "soon", "yes", "https://huggingface.co", std::nullopt, true},
      {nullptr, "-4", "TRUE", "https://huggingface.co", std::nullopt, true},
      {nullptr, "0", "on", "https://huggingface.co", std::nullopt, true},
      {nullptr, "12s", "off", "https://huggingface.co", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.endpoint ? c.endpoint : "(unset)") << " " << (c.timeout ? c.timeout : "(unset)")
                                    << " " << (c.offline ? c.offline : "(unset)"));
    // These objects must outlive the hub_environment call, which reads the variables.
    testkit::ScopedEnv endpoint("HF_ENDPOINT", c.endpoint);
    testkit::ScopedEnv timeout("HF_HUB_DOWNLOAD_TIMEOUT", c.timeout);
    testkit::ScopedEnv offline("HF_HUB_OFFLINE", c.offline);
    const HubEnvironment hub = hub_environment();
    EXPECT_EQ(hub.endpoint, c.want_endpoint);
    EXPECT_EQ(hub.read_timeout_seconds, c.want_timeout);
    EXPECT_EQ(hub.offline, c.want_offline);
  }
}

}  // namespace
}  // namespace quarry::download
