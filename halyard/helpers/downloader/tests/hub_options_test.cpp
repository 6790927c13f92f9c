// The downloader goes where the machine's hub variables say: a mirror named by HF_ENDPOINT gets
// the listing, HF_HUB_DOWNLOAD_TIMEOUT is the longest silence, HF_HUB_OFFLINE keeps it away.

#include <gtest/gtest.h>

#include "halyard/helpers/downloader/model_downloader.h"
#include "testkit/fake_model_hub.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

TEST(HubOptions, TheVariablesSetTheAddressTimeOutAndOfflineSwitch) {
  testkit::FakeModelHub hub{"Org/Model-7B", "0123abcd"};
  hub.add({.path = "config.json", .content = "{}"});
  // The slash at the end must be dropped: the options are expected to hold the address without it,
  // so that paths can be appended.
  testkit::ScopedEnv endpoint("HF_ENDPOINT", (hub.baseURL() + "/").c_str());
  testkit::ScopedEnv timeout("HF_HUB_DOWNLOAD_TIMEOUT", "300");
  // Unset for the length of the test, so that a value on the machine running it cannot switch the
  // downloader off.
  testkit::ScopedEnv offline("HF_HUB_OFFLINE", nullptr);
  const auto options = ModelDownloader::hubOptions(common::hub_environment());
  EXPECT_EQ(options.hubBaseURL, hub.baseURL());
  EXPECT_EQ(options.idleTimeout, std::chrono::seconds(300));
  EXPECT_FALSE(options.offline);

  testkit::FakeClock clock;
  ModelDownloader downloader(options, clock);
  auto files = downloader.listFiles(hub.repo(), hub.revision(), common::CancelFlag());
  ASSERT_TRUE(files.ok()) << files.error().description();
  EXPECT_EQ(files->size(), 1u);
  // Reading the options sends nothing; the single request is the listing, and it went to the
  // address from the variable.
  EXPECT_EQ(hub.requests().size(), 1u);
}

TEST(HubOptions, UnsetVariablesKeepThePublicHubAndOfflineRefusesTheListing) {
  testkit::ScopedEnv endpoint("HF_ENDPOINT", nullptr);
  testkit::ScopedEnv timeout("HF_HUB_DOWNLOAD_TIMEOUT", nullptr);
  testkit::ScopedEnv offline("HF_HUB_OFFLINE", "1");
  const auto options = ModelDownloader::hubOptions(common::hub_environment());
  EXPECT_EQ(options.hubBaseURL, "https://huggingface.co");
  // Compared with the default in Options, so a change of that default needs no change here.
  EXPECT_EQ(options.idleTimeout, ModelDownloader::Options{}.idleTimeout);
  EXPECT_TRUE(options.offline);

  testkit::FakeModelHub hub{"Org/Model-7B", "0123abcd"};
  testkit::FakeClock clock;
  auto offlineOptions = options;
  // Only the address is replaced; the offline switch stays on. A request that slipped through
  // would reach the fake hub and be seen below, not go out to the public one.
  offlineOptions.hubBaseURL = hub.baseURL();
  ModelDownloader downloader(offlineOptions, clock);
  auto files = downloader.listFiles(hub.repo(), hub.revision(), common::CancelFlag());
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().description(), "the model hub is not used while HF_HUB_OFFLINE is set");
  // The refusal comes before a request is sent.
  EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace halyard
