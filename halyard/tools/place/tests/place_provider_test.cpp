/*
 * Drives the provider with a fake clock, executor, location source and geocoder, so each age and
 * time limit is hit to the second without real waiting. Most checks go through a whole turn and
 * then count geocoder lookups or location requests, which tells a cached answer from a fresh one
 * with the same text. The last two tests stand apart from the fixture: one uses the unavailable
 * location classes, the other calls placeText directly.
 */
#include "halyard/tools/place/place_provider.h"

#include <gtest/gtest.h>

#include <memory>

#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/fake_location.h"
#include "testkit/halyard/manual_executor.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

using namespace std::chrono_literals;
using Auth = LocationAuthorization;

// With an administrative area present, the country does not show up in the expected texts.
const Placemark kShoreditch{"Shoreditch", "London", "England", "United Kingdom"};

// Member order matters: defaults_ needs the directory and main_ the clock, and provider_ comes
// last so that it is destroyed first, while the source its destructor calls still exists.
class PlaceProviderTest : public ::testing::Test {
 protected:
  PlaceProviderTest() : defaults_(dir_ / "defaults.conf"), main_(clock_) {}

  // Built on first use, because the constructor reads the settings and the authorisation: a test
  // can write defaults before its first call and have them picked up.
  PlaceProvider& provider() {
    if (!provider_) provider_ = std::make_unique<PlaceProvider>(defaults_, source_, geocoder_, clock_, main_);
    return *provider_;
  }

  // The place for one turn, after pumping the main thread for up to `wait`.
  std::optional<std::string> place(std::chrono::seconds wait = 0s) {
    bool answered = false;
    std::optional<std::string> result;
    provider().currentPlace([&](std::optional<std::string> text) {
      answered = true;
      result = std::move(text);
    });
    // With the default of 0 s no time passes, so a test that leaves `wait` out also checks that
    // the answer needs no time limit to run out.
    main_.advance(wait);
    EXPECT_TRUE(answered);
    return result;
  }

  Location fixAgo(std::chrono::seconds age) { return {51.52, -0.08, clock_.wallNow() - age}; }

  // Device sharing, always authorised, with a geocoder that knows Shoreditch.
  void shareDevice() {
    // Set before sharing, so that choosing device does not ask for authorisation.
    source_.setAuthorization(Auth::authorizedAlways);
    provider().setSharing(PlaceSharing::device);
    geocoder_.placemarks = {kShoreditch};
  }

  testkit::TempDir dir_;
  SettingsDefaults defaults_;
  testkit::FakeClock clock_;
  testkit::ManualExecutor main_;
  testkit::FakeLocationSource source_;
  testkit::FakeGeocoder geocoder_;
  std::unique_ptr<PlaceProvider> provider_;
};

TEST_F(PlaceProviderTest, SettingsReadUnknownValuesAsOffAndNeighbourhood) {
  // Matching is exact, so the capital letter alone makes this unknown.
  defaults_.setString("place.sharing", "Device");
  defaults_.setString("place.detail", "town");
  EXPECT_EQ(PlaceSettings::load(defaults_), PlaceSettings{});
  defaults_.setString("place.sharing", "home");
  defaults_.setString("place.homeArea", "Leith");
  defaults_.setString("place.detail", "city");
  EXPECT_EQ(provider().settings(), (PlaceSettings{PlaceSharing::home, "Leith", PlaceDetail::city}));
}

TEST_F(PlaceProviderTest, SettersSaveAllThreeKeysAndSignal) {
  int notified = 0;
  QObject::connect(&provider(), &PlaceProvider::settingsChanged, [&] { ++notified; });
  provider().setHomeArea("Leith, Edinburgh");
  provider().setDetail(PlaceDetail::city);
  provider().setSharing(PlaceSharing::home);
  EXPECT_EQ(notified, 3);
  EXPECT_EQ(defaults_.string("place.sharing"), "home");
  EXPECT_EQ(defaults_.string("place.homeArea"), "Leith, Edinburgh");
  EXPECT_EQ(defaults_.string("place.detail"), "city");
  // A second store opened on the same path shows that the values reached the file and not just the
  // first object.
  EXPECT_EQ(PlaceSettings::load(SettingsDefaults(dir_ / "defaults.conf")), provider().settings());
}

TEST_F(PlaceProviderTest, TypedHomeAreaIsSharedTrimmedAndOffSharesNothing) {
  provider().setHomeArea("  Leith, Edinburgh\n");
  provider().setSharing(PlaceSharing::home);
  EXPECT_EQ(place(), "Leith, Edinburgh");
  provider().setHomeArea(" \n\t");
  EXPECT_EQ(place(), std::nullopt);

  shareDevice();
  provider().setHomeArea("Leith");
  EXPECT_EQ(place(8s), "Leith");  // a fix was asked for; none came in time
  // The fallback above was not cached, so this turn looks again and finds the 10 s old fix.
  source_.last = fixAgo(10s);
  EXPECT_EQ(place(), "Shoreditch, London, England");
  provider().setSharing(PlaceSharing::off);
  EXPECT_EQ(place(), std::nullopt);
}

TEST_F(PlaceProviderTest, DevicePlaceIsCachedFor900SecondsAndSettersForgetIt) {
  shareDevice();
  source_.last = fixAgo(1s);
  EXPECT_EQ(place(), "Shoreditch, London, England");
  // The cached text is now 899 s old, under the limit of 900 s, so the lookup count stays at 1.
  // The fresh fix set next makes sure that a second lookup would have succeeded.
  clock_.advance(899s);
  source_.last = fixAgo(1s);
  EXPECT_EQ(place(), "Shoreditch, London, England");
  EXPECT_EQ(geocoder_.lookups, 1);

  // Exactly 900 s is no longer under the limit. The last fix is only 2 s old by now, so the new
  // lookup goes straight to the geocoder.
  clock_.advance(1s);
  EXPECT_EQ(place(), "Shoreditch, London, England");
  EXPECT_EQ(geocoder_.lookups, 2);

  // The cached text names the neighbourhood, which would be wrong at city detail.
  provider().setDetail(PlaceDetail::city);
  EXPECT_EQ(place(), "London, England");
  EXPECT_EQ(geocoder_.lookups, 3);
}

TEST_F(PlaceProviderTest, ALastFixUnder300SecondsOldIsUsedWithoutANewRequest) {
  shareDevice();
  source_.last = fixAgo(299s);
  EXPECT_EQ(place(), "Shoreditch, London, England");
  EXPECT_EQ(source_.locationRequests, 0);

  provider().setHomeArea("Leith");  // forgets the cached place
  // Exactly 300 s is too old, so the turn has to wait for a new fix.
  source_.last = fixAgo(300s);
  bool answered = false;
  std::optional<std::string> result;
  provider().currentPlace([&](std::optional<std::string> text) {
    answered = true;
    result = text;
  });
  EXPECT_EQ(source_.locationRequests, 1);
  EXPECT_FALSE(answered);
  source_.deliver({fixAgo(50s), fixAgo(0s)});
  EXPECT_TRUE(answered);
  EXPECT_EQ(result, "Shoreditch, London, England");
  EXPECT_EQ(geocoder_.asked.back().timestamp, clock_.wallNow());  // the last of the reported fixes
}

TEST_F(PlaceProviderTest, NoAnswerWithin8SecondsFallsBackToTheHomeAreaAndIsNotCached) {
  shareDevice();
  provider().setHomeArea("Leith");
  bool answered = false;
  std::optional<std::string> result;
  provider().currentPlace([&](std::optional<std::string> text) {
    answered = true;
    result = text;
  });
  // One second short of the 8 s limit the turn is still open.
  main_.advance(7s);
  EXPECT_FALSE(answered);
  main_.advance(1s);
  EXPECT_TRUE(answered);
  EXPECT_EQ(result, "Leith");

  // The timed-out wait is still in the provider's list when this report comes, and its finished
  // flag keeps it from reaching the geocoder.
  source_.deliver({fixAgo(0s)});  // too late: changes nothing
  EXPECT_EQ(geocoder_.lookups, 0);

  source_.last = fixAgo(0s);  // the next turn tries again
  EXPECT_EQ(place(), "Shoreditch, London, England");
  // The first turn's timer has fired, and a turn served from the last fix starts none.
  EXPECT_EQ(main_.pendingTimers(), 0u);
}

TEST_F(PlaceProviderTest, FailuresOfTheFixOrTheGeocoderGiveTheHomeArea) {
  shareDevice();
  provider().setHomeArea("Leith");
  std::optional<std::string> result;
  provider().currentPlace([&](std::optional<std::string> text) { result = text; });
  // A reported failure answers the waiting turn at once, without the clock moving.
  source_.fail();
  EXPECT_EQ(result, "Leith");

  geocoder_.placemarks = {};
  source_.last = fixAgo(0s);
  EXPECT_EQ(place(), "Leith");
  // A country alone is one part, and a place text needs two.
  geocoder_.placemarks = {Placemark{std::nullopt, std::nullopt, std::nullopt, "United Kingdom"}};
  EXPECT_EQ(place(), "Leith");
  // Both turns reached the geocoder, because the first one's failure was not cached.
  EXPECT_EQ(geocoder_.lookups, 2);
}

TEST_F(PlaceProviderTest, ALookupBegunBeforeASetterIsNotCached) {
  shareDevice();
  std::optional<std::string> first;
  provider().currentPlace([&](std::optional<std::string> text) { first = text; });
  // Runs while the lookup waits for its fix. The detail is read when the geocoder answers, so the
  // waiting turn already gets the city form.
  provider().setDetail(PlaceDetail::city);
  source_.deliver({fixAgo(0s)});
  EXPECT_EQ(first, "London, England");
  source_.last = fixAgo(0s);
  EXPECT_EQ(place(), "London, England");
  // A cached first answer would have left this at 1.
  EXPECT_EQ(geocoder_.lookups, 2);
}

TEST_F(PlaceProviderTest, AuthorisationDecidesBlockingAndPrompts) {
  provider().setHomeArea("Leith");
  provider().setSharing(PlaceSharing::device);
  EXPECT_EQ(source_.authorizationRequests, 1);  // not yet determined: ask once
  int changes = 0;
  QObject::connect(&provider(), &PlaceProvider::authorizationChanged, [&] { ++changes; });
  source_.setAuthorization(Auth::denied);
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(provider().isBlocked());
  // Choosing device again after a refusal must not prompt a second time.
  provider().setSharing(PlaceSharing::device);
  EXPECT_EQ(source_.authorizationRequests, 1);
  EXPECT_EQ(place(), "Leith");
  // Without authorisation the lookup ends before any fix is requested.
  EXPECT_EQ(source_.locationRequests, 0);

  source_.setAuthorization(Auth::authorizedWhenInUse);  // not enough for a device place
  EXPECT_FALSE(provider().isBlocked());
  EXPECT_EQ(place(), "Leith");
  source_.setAuthorization(Auth::restricted);
  EXPECT_TRUE(provider().isBlocked());
}

TEST(PlaceProviderUnavailableTest, ThisBuildReadsAsRestrictedAndSharesTheHomeArea) {
  testkit::TempDir dir;
  SettingsDefaults defaults(dir / "defaults.conf");
  testkit::FakeClock clock;
  testkit::ManualExecutor main(clock);
  UnavailableLocationSource source;
  UnavailableGeocoder geocoder;
  PlaceProvider provider(defaults, source, geocoder, clock, main);
  EXPECT_TRUE(provider.isBlocked());
  provider.setHomeArea("Leith");
  provider.setSharing(PlaceSharing::device);
  std::optional<std::string> result;
  provider.currentPlace([&](std::optional<std::string> text) { result = text; });
  // Read straight after the call, with no time advanced: a restricted source makes the turn answer
  // before currentPlace returns.
  EXPECT_EQ(result, "Leith");
}

TEST(PlaceTextTest, BuildsTwoOrThreePartsWithoutRepeats) {
  struct Case {
    Placemark placemark;
    PlaceDetail detail;
    std::optional<std::string> text;
  };
  // In the last two cases the region repeats the locality and is dropped. City detail is then left
  // with "Berlin" alone, too few parts, while neighbourhood detail still has "Mitte" and "Berlin".
  // Germany does not step in, because an administrative area is present.
  const Case cases[] = {
      {kShoreditch, PlaceDetail::neighbourhood, "Shoreditch, London, England"},
      {kShoreditch, PlaceDetail::city, "London, England"},
      {{std::nullopt, "Paris", std::nullopt, "France"}, PlaceDetail::city, "Paris, France"},
      {{"", "Paris", "", "France"}, PlaceDetail::neighbourhood, std::nullopt},  // an empty area is no region
      {{std::nullopt, std::nullopt, std::nullopt, "France"}, PlaceDetail::neighbourhood, std::nullopt},
      {{std::nullopt, "London", std::nullopt, std::nullopt}, PlaceDetail::city, std::nullopt},
      {{"Mitte", "Berlin", "Berlin", "Germany"}, PlaceDetail::city, std::nullopt},
      {{"Mitte", "Berlin", "Berlin", "Germany"}, PlaceDetail::neighbourhood, "Mitte, Berlin"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PlaceProvider::placeText(c.placemark, c.detail), c.text)
        << c.placemark.locality.value_or("-") << " " << rawValue(c.detail);
}

}  // namespace
}  // namespace halyard
