/*
 * Checks the frame shared by the pages and the rule for the Return key. Headers, labels and the
 * back button depend on the step alone and are read from free functions. The first two pages are
 * walked on a real controller by pressing their default buttons, as Return would.
 */
#include "halyard/onboarding/tour/tour_pages.h"

#include <gtest/gtest.h>

#include "tour_fixture.h"

namespace halyard {
namespace {

using Step = OnboardingStep;

class TourPagesTest : public ::testing::Test, protected TourFixture {};

// A table of the visible text, so renumbering or a new step has to be made here too. Only welcome
// lacks a back button, as nothing comes before it.
TEST_F(TourPagesTest, FrameOfEachStep) {
  struct Case {
    Step step;
    bool back;
    const char* label;
    const char* title;
  };
  const Case cases[] = {
      {Step::welcome, false, "Step 1 of 7", "Bramble"},
      {Step::howItWorks, true, "Step 2 of 7", "Private by Construction"},
      {Step::model, true, "Step 3 of 7", "Bramble Moves In"},
      {Step::documents, true, "Step 4 of 7", "Your Documents"},
      {Step::messages, true, "Step 5 of 7", "Your Messages"},
      {Step::indexing, true, "Step 6 of 7", "Reading Your Library"},
      {Step::ready, true, "Step 7 of 7", "You're Set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(showsBackButton(c.step), c.back);
    EXPECT_EQ(progressLabel(c.step), c.label);
    EXPECT_EQ(pageHeader(c.step).title, c.title);
    EXPECT_FALSE(pageHeader(c.step).heroImage.empty());
    EXPECT_FALSE(pageHeader(c.step).symbol.empty());
  }
}

// The reason is the text held by the UnsupportedHardware state itself. Other states give nullopt,
// which leaves the current step's page in view.
TEST_F(TourPagesTest, TheUnsupportedPageStandsOverAnyStepWhileTheStateSaysSo) {
  EXPECT_EQ(unsupportedReason(model_state::UnsupportedHardware{"Needs 8 GB of memory."}), "Needs 8 GB of memory.");
  for (const ModelState& state :
       {ModelState{model_state::Idle{}}, ModelState{model_state::NeedsDownload{1}}, ModelState{model_state::Ready{}}})
    EXPECT_EQ(unsupportedReason(state), std::nullopt) << describe(state);
}

TEST_F(TourPagesTest, ReturnOnTheFirstTwoPagesMovesOn) {
  auto controller = makeController();
  const auto welcome = welcomeButtons(*controller);
  ASSERT_EQ(welcome.size(), 1u);
  EXPECT_EQ(welcome[0].title, "Get Started");
  // defaultButton() returns a pointer to one of the given buttons, or null, so the vector is kept
  // in a variable while the button is used.
  defaultButton(welcome)->press();
  EXPECT_EQ(controller->step(), Step::howItWorks);

  const auto howItWorks = howItWorksButtons(*controller);
  EXPECT_EQ(howItWorks[0].title, "Continue");
  defaultButton(howItWorks)->press();
  EXPECT_EQ(controller->step(), Step::model);
  EXPECT_EQ(howItWorksFacts().size(), 4u);
}

TEST_F(TourPagesTest, ReturnPressesOnlyAnEnabledDefault) {
  int pressed = 0;
  // The two flags after the style are isDefault, then enabled. This button is the default but
  // disabled; the next is enabled but not the default. Either one alone is not enough for Return.
  const std::vector<TourButton> disabled{{"Continue", ButtonStyle::prominent, true, false, [&] { ++pressed; }}};
  const std::vector<TourButton> noDefault{{"Resume", ButtonStyle::prominent, false, true, [&] { ++pressed; }}};
  EXPECT_EQ(defaultButton(disabled), nullptr);
  EXPECT_EQ(defaultButton(noDefault), nullptr);
}

}  // namespace
}  // namespace halyard
