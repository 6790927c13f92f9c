/*
 * Runs applyPlaceSetting through a table of settings and values on a PlaceProvider with a fake
 * location source and geocoder. Each row checks the reply or refusal, the settings as held and as
 * stored, and the number of permission prompts. The rows share one provider, so the loop resets
 * its state before each.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "halyard/agent/tools/place_setting.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/fake_location.h"
#include "testkit/halyard/manual_executor.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

class PlaceSettingTest : public ::testing::Test {
 protected:
  PlaceSettingTest()
      : defaults_(dir_ / "defaults.conf"), main_(clock_), place_(defaults_, source_, geocoder_, clock_, main_) {}

  // The order of these members matters: defaults_ is built from dir_ and main_ from clock_, and
  // place_ takes the others, so it comes last.
  testkit::TempDir dir_;
  SettingsDefaults defaults_;
  testkit::FakeClock clock_;
  testkit::ManualExecutor main_;
  testkit::FakeLocationSource source_;
  testkit::FakeGeocoder geocoder_;
  PlaceProvider place_;
};

TEST_F(PlaceSettingTest, RepliesAndRefusals) {
  using Auth = LocationAuthorization;
  struct Case {
    const char* name;
    Auth authorization;
    PlaceSharing sharingBefore;
    AgentSetting setting;
    const char* value;
    std::optional<std::string> reply;  // nothing: refused with `refusal`
    std::string refusal;
    // In a refused row this equals the state before the call, since a refusal must change nothing.
    PlaceSettings after;
  };
  const std::string blocked =
      "Location sharing is set to use this device, but the system is currently blocking location for Bramble — it "
      "has to be allowed in Settings › Privacy › Location Services.";
  // A home area loses its outer blanks but keeps those inside, as "  Leith, Edinburgh \n" shows.
  // It moves sharing from off to home, while device sharing stays as it is.
  const Case cases[] = {
      {"device while denied", Auth::denied, PlaceSharing::off, AgentSetting::location, "device", blocked, "",
       {PlaceSharing::device, "", PlaceDetail::neighbourhood}},
      {"device while undecided", Auth::notDetermined, PlaceSharing::off, AgentSetting::location, "device",
       "Location sharing is now set to use this device. If a permission prompt appears, it needs an answer before "
       "this works.", "", {PlaceSharing::device, "", PlaceDetail::neighbourhood}},
      {"typed", Auth::denied, PlaceSharing::off, AgentSetting::location, "typed",
       "Location sharing is now set to the typed area.", "", {PlaceSharing::home, "", PlaceDetail::neighbourhood}},
      {"off", Auth::denied, PlaceSharing::home, AgentSetting::location, "off", "Location sharing is now off.", "",
       {PlaceSharing::off, "", PlaceDetail::neighbourhood}},
      {"unknown sharing", Auth::denied, PlaceSharing::home, AgentSetting::location, "gps", std::nullopt,
       "location must be off, typed, or device", {PlaceSharing::home, "", PlaceDetail::neighbourhood}},
      {"home area while off", Auth::denied, PlaceSharing::off, AgentSetting::homeArea, "  Leith, Edinburgh \n",
       "Home area set to Leith, Edinburgh, and location sharing turned on to use it.", "",
       {PlaceSharing::home, "Leith, Edinburgh", PlaceDetail::neighbourhood}},
      {"home area while device", Auth::denied, PlaceSharing::device, AgentSetting::homeArea, "Leith",
       "Home area set to Leith.", "", {PlaceSharing::device, "Leith", PlaceDetail::neighbourhood}},
      {"blank home area", Auth::denied, PlaceSharing::off, AgentSetting::homeArea, " \n ", std::nullopt,
       "home area can't be empty", {PlaceSharing::off, "", PlaceDetail::neighbourhood}},
      {"city", Auth::denied, PlaceSharing::off, AgentSetting::locationPrecision, "city",
       "Location precision is now city.", "", {PlaceSharing::off, "", PlaceDetail::city}},
      {"American spelling", Auth::denied, PlaceSharing::off, AgentSetting::locationPrecision, "neighborhood",
       std::nullopt, "precision must be neighbourhood or city", {PlaceSharing::off, "", PlaceDetail::neighbourhood}},
      {"not per-device", Auth::denied, PlaceSharing::off, AgentSetting::messages, "on", std::nullopt,
       "message indexing isn't a per-device setting", {PlaceSharing::off, "", PlaceDetail::neighbourhood}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set ahead of the sharing, so that a row starting with device sharing isn't set up under the
    // authorization of the row before.
    source_.setAuthorization(c.authorization);
    place_.setHomeArea("");
    place_.setDetail(PlaceDetail::neighbourhood);
    place_.setSharing(c.sharingBefore);
    // Read after the setup, so a prompt caused by setSharing above isn't counted against the row.
    const int prompts = source_.authorizationRequests;
    auto result = applyPlaceSetting(c.setting, c.value, place_);
    if (c.reply) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(*result, *c.reply);
    } else {
      ASSERT_FALSE(result.ok());
      // Compares the whole error with a service error, not just the text.
      EXPECT_EQ(result.error(), AgentError::service(c.refusal));
    }
    EXPECT_EQ(place_.settings(), c.after);
    // Loading afresh from defaults_ shows that the change was stored and isn't just held by the
    // provider.
    EXPECT_EQ(PlaceSettings::load(defaults_), c.after);
    // A prompt is expected only on a move to device sharing while the user hasn't decided. "device
    // while undecided" goes from off to device and gives 1; "device while denied" makes the same
    // move and gives 0.
    const bool prompted = c.authorization == Auth::notDetermined && c.after.sharing == PlaceSharing::device &&
                          c.sharingBefore != PlaceSharing::device;
    EXPECT_EQ(source_.authorizationRequests - prompts, prompted ? 1 : 0);
  }
}

}  // namespace
}  // namespace halyard
