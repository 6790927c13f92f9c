// A whole first run on fakes: the launch check, then every page's default action as the user
// would press it, with the app's own monitors behind the tour.

#include <gtest/gtest.h>

#include "halyard/library/index_monitor/index_monitor.h"
#include "halyard/onboarding/tour/app_tour_effects.h"
#include "halyard/onboarding/tour/model_page.h"
#include "halyard/onboarding/tour/tour_sources.h"
#include "halyard/onboarding/tour/tour_wrapup.h"
#include "halyard/base/settings/app_files.h"
#include "sources_fixture.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Step = OnboardingStep;

// Answers a fetch at once with a copy of `status` and counts it, so the test decides what the
// indexing page reads and can tell that the monitor asked. The cancel flag is ignored.
struct FixedSource final : IndexSource {
  IndexStatus fetch(const common::CancelFlag*) override {
    ++fetches;
    return status;
  }
  IndexStatus status;
  int fetches = 0;
};

class FirstRunTest : public ::testing::Test, protected SourcesFixture {};

TEST_F(FirstRunTest, SevenPagesEndWithTheTourDoneAndOneHelperStart) {
  ASSERT_TRUE(OnboardingController::needsOnboarding(std::vector<std::string>{"halyard"}, defaults_, home_.paths()));
  messageDatabase();
  fs::create_directories(home_.path() / "Documents");

  FixedSource source;
  source.status.documents.indexed = 7;
  // Built on the fixture's own workers_, main_ and clock_, so a fetch that the monitor queues runs
  // inside settle(), at a point the test picks.
  IndexMonitor index({source, workers_, main_, clock_}, 30s, 3s);
  int helperStarts = 0;
  AppTourEffects effects(permissions(), index, [&] { ++helperStarts; });
  // Takes the real AppTourEffects in place of the fixture's recorder, so arriving at a step
  // reaches the monitors above. The `false` says this is no replay, and only then does finishing
  // store the completed version checked below.
  OnboardingController controller({defaults_, bus_, effects}, false);
  FakeTourModel model;
  bool completed = false;
  controller.onComplete = [&] { completed = true; };
  permissions().start();
  readable_ = true;

  // ASSERT_NE leaves only this lambda, not the test body, so the step is asserted again after the
  // presses that should have moved it.
  const auto press = [](const std::vector<TourButton>& buttons) {
    const TourButton* button = defaultButton(buttons);
    ASSERT_NE(button, nullptr);
    button->press();
  };
  press(welcomeButtons(controller));
  press(howItWorksButtons(controller));
  ASSERT_EQ(controller.step(), Step::model);
  // The state decides which button is the default. NeedsDownload makes it Download, which starts
  // the transfer but stays on the page; Downloading makes it Continue. That is why the buttons are
  // built again for the second press.
  model.setState(model_state::NeedsDownload{5'000'000'000});
  press(ModelPage::buttons(model.state(), model, controller));
  EXPECT_EQ(model.calls, std::vector<std::string>{"download"});
  model.setState(model_state::Downloading{{1, 5'000'000'000, 1}});
  press(ModelPage::buttons(model.state(), model, controller));
  ASSERT_EQ(controller.step(), Step::documents);
  press(DocumentsPage::buttons(controller));
  ASSERT_EQ(controller.step(), Step::messages);
  settle();  // the refresh on arrival has its answer
  MessagesPage messages(controller, store(), permissions(), home_.paths());
  messages.shown();
  press(messages.buttons());
  ASSERT_EQ(controller.step(), Step::indexing);
  // Runs the fetch queued on arrival at indexing. Until then index.status() has no answer to show
  // and the text below could not say 7.
  settle();
  EXPECT_EQ(IndexingPage::progressText(index.status()), "7 documents so far");
  press(IndexingPage::buttons(controller));
  ASSERT_EQ(controller.step(), Step::ready);
  press(ReadyPage::buttons(controller));

  EXPECT_TRUE(completed);
  EXPECT_EQ(defaults_.integer(defaults_keys::onboardingCompletedVersion), 1);
  EXPECT_EQ(helperStarts, 1);
  EXPECT_GE(source.fetches, 1);
  EXPECT_TRUE(AppSettings::load(home_.paths()).imessageEnabled);
  EXPECT_EQ(permissions().messagesAccess(), MessagesAccess::granted);
  // The same call that said true at the top now says false, because the stored version 1 counts as
  // done.
  EXPECT_FALSE(OnboardingController::needsOnboarding(std::vector<std::string>{"halyard"}, defaults_, home_.paths()));
}

}  // namespace
}  // namespace halyard
