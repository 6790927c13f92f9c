/*
 * Pins down what the model page says and offers for a given ModelState. The text and card
 * functions are called directly with a state and compared with the exact strings, so a change of
 * wording, rounding or spacing shows up here. The button test goes further and presses what it
 * gets, against a FakeTourModel and a real controller, to tell a model operation from a move to
 * the next step. The last test covers the arithmetic under the time estimates.
 */
#include "halyard/onboarding/tour/model_page.h"

#include <gtest/gtest.h>

#include "tour_fixture.h"

namespace halyard {
namespace {

using namespace model_state;

class ModelPageTest : public ::testing::Test, protected TourFixture {};

// A support answer whose catalogue entry has the given size. Rows pass 1 byte where the state
// brings its own total: if the catalogue's size were used by mistake, the expected text could not
// come out.
ModelSupport supportedWith(int64_t bytes) { return {ModelCatalogEntry{"m", "", "", bytes, "M", ""}, ""}; }
// No catalogue entry, so there is no size to fall back on: the page says "several GB" and gives no
// time, even when the state has a total.
const ModelSupport kUnsupported{std::nullopt, "This machine is too small."};

// Before a download the time assumes 375 MB a minute: 562.5 MB is 1.5 minutes, shown as 2, while
// 500 MB rounds to 1 and gets no time at all. From 60 minutes the wording changes to an hour or
// so. During a download the time is what remains divided by the measured rate: (727.1 - 584.5) MB
// at 2 MB/s is about 71 seconds, so "About 1 minute left." Without a rate, or while paused, there
// is none.
TEST_F(ModelPageTest, SizeAndTimeTexts) {
  struct Case {
    const char* name;
    ModelState state;
    ModelSupport support;
    std::string size;
    std::string eta;
  };
  const Case cases[] = {
      {"1.5 minutes rounds up to 2", NeedsDownload{562'500'000}, supportedWith(1), "562.5 MB",
       " Typically around 2 minutes."},
      {"1.33 minutes: no time", NeedsDownload{500'000'000}, supportedWith(1), "500 MB", ""},
      {"exactly 59 minutes", NeedsDownload{22'125'000'000}, supportedWith(1), "22.12 GB",
       " Typically around 59 minutes."},
      {"60 minutes", NeedsDownload{22'500'000'000}, supportedWith(1), "22.5 GB",
       " Typically an hour or so on a home connection."},
      {"no total yet: the catalogue's size", NeedsDownload{0}, supportedWith(9'000'000'000), "9 GB",
       " Typically around 24 minutes."},
      {"other states: the catalogue's size", Idle{}, supportedWith(3'000'000'000), "3 GB",
       " Typically around 8 minutes."},
      // Once the download runs: the listing's total and the time left at the measured rate,
      // whatever the catalogue says (an overridden repository is far smaller than its entry).
      {"downloading", Downloading{{584'500'000, 727'100'000, 2'000'000}}, supportedWith(6'830'818'938), "727.1 MB",
       " About 1 minute left."},
      {"less than a minute", Downloading{{700'000'000, 727'100'000, 2'000'000}}, supportedWith(1), "727.1 MB",
       " Less than a minute left."},
      {"an hour", Downloading{{0, 3'600'000'000, 1'000'000}}, supportedWith(1), "3.6 GB", " About 1 hour left."},
      {"an hour and five minutes", Downloading{{0, 3'900'000'000, 1'000'000}}, supportedWith(1), "3.9 GB",
       " About 1 hour 5 minutes left."},
      {"no rate yet", Downloading{{0, 3'424'900'000, 0}}, supportedWith(6'830'818'938), "3.42 GB", ""},
      {"paused", Paused{{1, 4'000'000'000, 9}}, supportedWith(6'830'818'938), "4 GB", ""},
      {"the served fallback's listing", NeedsDownload{3'424'900'000, Substitution{"Quick", 403, "SmolLM2-1.7B-Instruct"}},
       supportedWith(6'830'818'938), "3.42 GB", " Typically around 9 minutes."},
      {"unsupported", Idle{}, kUnsupported, "several GB", ""},
      {"unsupported, whatever the total", NeedsDownload{22'500'000'000}, kUnsupported, "22.5 GB", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ModelPage::sizeText(c.state, c.support), c.size);
    EXPECT_EQ(ModelPage::etaText(c.state, c.support), c.eta);
  }
  // The size and time texts are set into the middle of the sentence. The time text brings its own
  // leading space, so when it is empty no double space is left behind.
  EXPECT_EQ(ModelPage::subtitle(NeedsDownload{562'500'000}, supportedWith(1)),
            "Bramble is a language model that downloads once and then lives on this computer. It's about 562.5 MB. "
            "Typically around 2 minutes. You can keep setting up while it moves in.");
}

// Cards differ by kind, and only a progress card fills the last three fields. Its fraction is
// received over total, 1 GB of 4 GB being 0.25. A total of 0 has to give 0 and not a division by
// zero, and a rate of 0 shows no rate. With nothing received yet, the detail says the hub is still
// being asked. Paused keeps the bar but moves the amounts into the detail, leaving `counts` empty.
TEST_F(ModelPageTest, CardPerState) {
  using Kind = ModelPage::Card::Kind;
  struct Case {
    ModelState state;
    Kind kind;
    std::string headline;
    std::string detail;
    // Defaults for the rows without progress, which then also check that such a card leaves these
    // fields at zero and empty.
    double fraction = 0;
    std::string counts = "";
    std::string rate = "";
  };
  const Case cases[] = {
      {UnsupportedHardware{"x"}, Kind::none, "", ""},
      {NeedsDownload{5}, Kind::text, "One download, then it's yours.",
       "The download happens once and resumes by itself if it's interrupted. A fast connection helps."},
      {NeedsDownload{3'424'900'000, Substitution{"Quick", 403, "SmolLM2-1.7B-Instruct"}}, Kind::text,
       "Quick isn't available here.",
       "The model hub this computer reaches doesn't offer Quick (it answered 403). Bramble can use "
       "SmolLM2-1.7B-Instruct instead: 3.42 GB, downloaded once and checked file by file like any other."},
      {InsufficientDisk{6'000'000'000, 2'500'000'000}, Kind::warning, "Not enough free space",
       "The model needs 6 GB free, and this computer has 2.5 GB. Free some space, then try again."},
      {Downloading{{1'000'000'000, 4'000'000'000, 3'100'000}}, Kind::progress, "",
       "You can continue — the download keeps going in the background.", 0.25, "1\u00A0GB of 4\u00A0GB", "3.1\u00A0MB/s"},
      {Downloading{{0, 4'000'000'000, 0}}, Kind::progress, "", "Asking the model hub for the files…", 0,
       "Zero\u00A0KB of 4\u00A0GB", ""},
      {Downloading{{5'000'000, 0, 0}}, Kind::progress, "",
       "You can continue — the download keeps going in the background.", 0, "5\u00A0MB of Zero\u00A0KB", ""},
      {Paused{{2'000'000'000, 4'000'000'000, 9}}, Kind::progress, "",
       "Paused at 2\u00A0GB of 4\u00A0GB. Nothing is lost.", 0.5},
      {Failed{"The hub refused the download.", true}, Kind::warning, "That didn't work",
       "The hub refused the download."},
      {Idle{}, Kind::working, "Checking this computer…", ""},
      {CheckingHardware{}, Kind::working, "Checking this computer…", ""},
      {Verifying{}, Kind::working, "Checking the downloaded model…", ""},
      {StartingServer{}, Kind::working, "Waking Bramble up — this takes a minute or two.", ""},
      {Ready{}, Kind::done, "Bramble is ready.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.state));
    const auto card = ModelPage::card(c.state);
    EXPECT_EQ(card.kind, c.kind);
    EXPECT_EQ(card.headline, c.headline);
    EXPECT_EQ(card.detail, c.detail);
    EXPECT_DOUBLE_EQ(card.fraction, c.fraction);
    EXPECT_EQ(card.counts, c.counts);
    EXPECT_EQ(card.rate, c.rate);
  }
}

// Prominent and default are separate: Resume is prominent while paused, yet no button is the
// default there, so Return does nothing. Continue is disabled while the hardware is unchecked or
// unsupported, but enabled from the download on, since the tour does not wait for the model.
TEST_F(ModelPageTest, ButtonsPerState) {
  // Each button as "title/style/default/enabled"; the press's effect after "→".
  struct Case {
    ModelState state;
    std::vector<std::string> buttons;
    std::vector<std::string> presses;  // what pressing each one did
  };
  const Case cases[] = {
      {NeedsDownload{5}, {"Download/prominent/default/enabled", "Continue/standard/-/enabled"}, {"download", "advance"}},
      {NeedsDownload{5, Substitution{"Quick", 404, "SmolLM2-1.7B-Instruct"}},
       {"Download SmolLM2-1.7B-Instruct/prominent/default/enabled", "Continue/standard/-/enabled"},
       {"download", "advance"}},
      {InsufficientDisk{1, 0}, {"Try Again/prominent/default/enabled", "Continue/standard/-/enabled"}, {"retry", "advance"}},
      {Failed{"no", false}, {"Try Again/prominent/default/enabled", "Continue/standard/-/enabled"}, {"retry", "advance"}},
      {Downloading{}, {"Pause/standard/-/enabled", "Continue/prominent/default/enabled"}, {"pause", "advance"}},
      {Paused{}, {"Resume/prominent/-/enabled", "Continue/standard/-/enabled"}, {"resume", "advance"}},
      {Idle{}, {"Continue/prominent/default/disabled"}, {}},
      {CheckingHardware{}, {"Continue/prominent/default/disabled"}, {}},
      {UnsupportedHardware{"x"}, {"Continue/prominent/default/disabled"}, {}},
      {Verifying{}, {"Continue/prominent/default/enabled"}, {"advance"}},
      {StartingServer{}, {"Continue/prominent/default/enabled"}, {"advance"}},
      {Ready{}, {"Continue/prominent/default/enabled"}, {"advance"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.state));
    // Makes the new controller open on the model page. Written again for each row, because the
    // "advance" of the row before recorded a later step.
    defaults_.setString(defaults_keys::onboardingFarthestStep, "model");
    auto controller = makeController();
    FakeTourModel model;
    // The presses act on `model` and `controller`, so both are declared before the buttons and
    // outlive them.
    const auto buttons = ModelPage::buttons(c.state, model, *controller);
    std::vector<std::string> described;
    for (const auto& b : buttons)
      described.push_back(b.title + (b.style == ButtonStyle::prominent ? "/prominent" : "/standard") +
                          (b.isDefault ? "/default" : "/-") + (b.enabled ? "/enabled" : "/disabled"));
    EXPECT_EQ(described, c.buttons);
    std::vector<std::string> presses;
    for (const auto& b : buttons) {
      // A disabled button is listed in `described` but not pressed, which is why the rows with
      // only a disabled Continue expect no presses.
      if (!b.enabled) continue;
      // Comparing the number of calls before and after tells whether this press reached the model;
      // last entry alone could be left over from the button before.
      const auto before = model.calls.size();
      b.press();
      if (model.calls.size() > before) presses.push_back(model.calls.back());
      if (controller->step() != OnboardingStep::model) {
        presses.push_back("advance");
        // Returns to the model page so that the next button is judged from the same starting
        // point.
        controller->go(OnboardingStep::model, false);
      }
    }
    EXPECT_EQ(presses, c.presses);
  }
}

// Rounds to the nearest minute with halves going up. One minute is 375,000,000 bytes, so
// 187,499,999 gives 0 and 187,500,000 gives 1, and 59.5 minutes becomes 60. Zero and negative
// sizes give 0. The INT64_MAX row guards against overflow: adding half a minute's bytes before
// dividing would run past the type's range.
TEST_F(ModelPageTest, DownloadMinutesStayExactAtTheBoundaries) {
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 0}, {-5, 0}, {187'499'999, 0}, {187'500'000, 1}, {562'500'000, 2}, {22'125'000'000, 59},
      {22'312'499'999, 59}, {22'312'500'000, 60}, {INT64_MAX, 24'595'658'765},
  };
  for (const auto& [bytes, minutes] : cases) EXPECT_EQ(ModelPage::downloadMinutes(bytes), minutes) << bytes;
}

}  // namespace
}  // namespace halyard
