/*
 * Checks the wording and form of the phone link indicator and of the banner for each link state.
 * Both are computed from values passed in, including the current time, so the tests compare
 * complete results and need no monitor or clock.
 */
#include "halyard/onboarding/settings/phone_link_look.h"

#include <gtest/gtest.h>

namespace halyard {
namespace {

using namespace std::chrono_literals;
using State = PhoneLinkMonitor::State;
using Form = IndicatorLook::Form;

// A fixed instant, so that a contact at kNow minus five minutes reads as exactly "5 minutes ago".
const Clock::WallTime kNow = Clock::WallTime{} + 800'000'000s;

// Without a device name the texts fall back to "your phone", with a capital where it opens the
// sentence. The unpaired case passes a name on purpose: it must not appear, since there is no
// phone to speak of. For an idle link the last contact decides between "hasn't connected" and an
// age.
TEST(PhoneLinkLook, IndicatorPerStateWithTheNameAndItsFallback) {
  struct Case {
    const char* name;
    State state;
    std::optional<std::string> device;
    std::optional<Clock::WallTime> lastSeen;
    IndicatorLook expected;
  };
  const Case cases[] = {
      {"unpaired", State::unpaired(), "Ann's phone", std::nullopt,
       {Form::labelled, "iphone.slash", "Pair phone", false, "No phone paired yet — click to pair one",
        "No phone paired. Open pairing."}},
      {"idle, never contacted", State::idle(), "Ann's phone", std::nullopt,
       {Form::labelled, "iphone", "Phone", false, "Ann's phone is paired but hasn't connected to this computer yet",
        "Ann's phone not connected. Open device settings."}},
      {"idle, no name", State::idle(), std::nullopt, std::nullopt,
       {Form::labelled, "iphone", "Phone", false, "Your phone is paired but hasn't connected to this computer yet",
        "Your phone not connected. Open device settings."}},
      {"idle, heard five minutes ago", State::idle(), "Ann's phone", kNow - 5min,
       {Form::labelled, "iphone", "Phone", false, "Ann's phone last asked something 5 minutes ago",
        "Ann's phone not connected. Open device settings."}},
      {"connected", State::connected(), "Ann's phone", kNow,
       {Form::connectedDot, "iphone", "", false, "Ann's phone is connected",
        "Ann's phone connected. Open device settings."}},
      {"thinking", State::working(false), "Ann's phone", kNow,
       {Form::working, "", "Thinking for phone", false,
        "Thinking about a question from Ann's phone — the model is running on this computer",
        "Answering Ann's phone. Open device settings."}},
      {"writing, no name", State::working(true), std::nullopt, kNow,
       {Form::working, "", "Answering phone", true, "Writing an answer for your phone — the model is running on this computer",
        "Answering your phone. Open device settings."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(indicatorLook(c.state, c.device, c.lastSeen, kNow), c.expected);
  }
}

// The banner equals a default-constructed look in every state except working, even when a name is
// known. Within working, the flag passed to working() switches the second field and the title from
// thinking to writing, while the detail line stays the same.
TEST(PhoneLinkLook, BannerOnlyWhileWorking) {
  const std::string detail(kBannerDetail);
  for (const State state : {State::unpaired(), State::idle(), State::connected()})
    EXPECT_EQ(bannerLook(state, "Ann's phone"), BannerLook{});
  EXPECT_EQ(bannerLook(State::working(false), "Ann's phone"),
            (BannerLook{true, false, "Thinking about a question from Ann's phone", kBannerDetail}));
  EXPECT_EQ(bannerLook(State::working(true), "Ann's phone"),
            (BannerLook{true, true, "Writing an answer for Ann's phone", kBannerDetail}));
  EXPECT_EQ(bannerLook(State::working(true), std::nullopt).title, "Writing an answer for your phone");
}

}  // namespace
}  // namespace halyard
