/*
 * Calls the place access from a worker thread while the test thread plays the main thread and runs
 * the posted work, then checks the answers and the provider behind them.
 */
#include <gtest/gtest.h>

#include <future>

#include "halyard/agent/tools/place_access.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/manual_executor.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

using namespace std::chrono_literals;

TEST(MainThreadPlaceAccessTest, AWorkerReachesThePlaceProviderThroughTheMainThread) {
  testkit::TempDir dir;
  SettingsDefaults defaults(dir.path() / "defaults.conf");
  testkit::FakeClock clock;
  testkit::ManualExecutor main(clock);
  UnavailableLocationSource source;
  UnavailableGeocoder geocoder;
  PlaceProvider provider(defaults, source, geocoder, clock, main);
  provider.setHomeArea("Leith");
  provider.setSharing(PlaceSharing::home);
  MainThreadPlaceAccess access(provider, main);

  // The worker waits until the test's main thread runs what it posted.
  auto onWorker = [&](auto step) {
    // std::launch::async forces a real thread: a deferred task would never report ready and the
    // loop below would not end. The loop runs pending work again and again because the worker may
    // not have posted anything yet.
    auto answer = std::async(std::launch::async, step);
    while (answer.wait_for(1ms) != std::future_status::ready) main.runPending();
    return answer.get();
  };
  EXPECT_EQ(onWorker([&] { return access.currentPlace(); }), "Leith");
  EXPECT_EQ(onWorker([&] { return access.sharing(); }), PlaceSharing::home);
  const auto changed = onWorker([&] { return access.applySetting(AgentSetting::locationPrecision, "city"); });
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, "Location precision is now city.");
  EXPECT_EQ(provider.settings().detail, PlaceDetail::city);
  // A refusal travels back as an ordinary result, so the worker is released just as it is on
  // success.
  const auto refused = onWorker([&] { return access.applySetting(AgentSetting::location, "everywhere"); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "location must be off, typed, or device");

  // The home area was set above and isn't cleared, but with sharing off no place is given out.
  provider.setSharing(PlaceSharing::off);
  EXPECT_EQ(onWorker([&] { return access.currentPlace(); }), std::nullopt);
}

}  // namespace
}  // namespace halyard
