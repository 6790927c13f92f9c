/*
 * Drives the controller through the tour and watches three things: the step it is on, the farthest
 * step in the defaults file, and the work it asks its effects to start. Most tests store a
 * farthest step, build a controller that opens there, move it, then compare the recorder's log.
 * Forward moves store the step reached and start its work; back moves store nothing. A replay runs
 * the same pages without touching the defaults or starting work.
 */
#include "halyard/onboarding/tour/onboarding_controller.h"

#include <gtest/gtest.h>

#include "tour_fixture.h"

namespace halyard {
namespace {

using Step = OnboardingStep;
using Log = std::vector<std::string>;

class OnboardingControllerTest : public ::testing::Test, protected TourFixture {};

// Raw values are what the defaults file holds, so reading them back is exact: no trimming, no
// change of case, no step numbers. Anything else is nullopt, which the controller turns into the
// welcome page.
TEST_F(OnboardingControllerTest, StepsReadBackFromTheirRawValuesOnly) {
  for (const auto& row : kOnboardingSteps) EXPECT_EQ(stepFromRaw(row.raw), row.step);
  for (const char* raw : {"Messages", "", " messages", "messages ", "how-it-works", "8"})
    EXPECT_EQ(stepFromRaw(raw), std::nullopt) << raw;
}

// Opening on a stored step counts as arriving there, so its work starts without a move. Otherwise
// a relaunch on the indexing page would show progress with nothing running behind it.
TEST_F(OnboardingControllerTest, OpensAtTheStoredStepAndStartsItsWork) {
  struct Case {
    std::optional<std::string> stored;
    Step opens;
    Log started;
  };
  const Case cases[] = {
      {std::nullopt, Step::welcome, {}},
      {"documents", Step::documents, {}},
      {"messages", Step::messages, {"refresh"}},
      {"Messages", Step::welcome, {}},
      {"indexing", Step::indexing, {"index", "helpers"}},
      {"ready", Step::ready, {}},
      {"nonsense", Step::welcome, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("nothing stored"));
    // The recorder belongs to the fixture and outlives each row's controller, so entries from the
    // row before have to go.
    effects_.log.clear();
    if (c.stored) defaults_.setString(defaults_keys::onboardingFarthestStep, *c.stored);
    else defaults_.remove(defaults_keys::onboardingFarthestStep);
    auto controller = makeController();
    EXPECT_EQ(controller->step(), c.opens);
    EXPECT_EQ(effects_.log, c.started);
  }
}

// From welcome there is nowhere to go back to and the step stays. Without a message engine, going
// back from indexing skips the messages page and lands on documents, the mirror of the forward
// path.
TEST_F(OnboardingControllerTest, BackMovesAreLimitedAndNeverRecorded) {
  struct Case {
    Step from;
    Step after;
    bool engine = true;
  };
  const Case cases[] = {
      {Step::welcome, Step::welcome},       {Step::howItWorks, Step::welcome}, {Step::model, Step::howItWorks},
      {Step::documents, Step::model},       {Step::messages, Step::documents}, {Step::indexing, Step::messages},
      {Step::indexing, Step::documents, false}, {Step::ready, Step::indexing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.from)) + (c.engine ? "" : " without a message engine"));
    effects_.messageEngine = c.engine;
    defaults_.setString(defaults_keys::onboardingFarthestStep, rawValue(c.from));
    auto controller = makeController();
    controller->goBack();
    EXPECT_EQ(controller->step(), c.after);
    // Still the step the row began with: going back must not cost the user the progress a relaunch
    // resumes from.
    EXPECT_EQ(farthest(), std::string(rawValue(c.from)));
  }
}

// The stored step follows the latest forward move, not the highest ever reached. Here it starts at
// messages, two steps back leave it there, and one advance from model to documents lowers it to
// documents.
TEST_F(OnboardingControllerTest, ForwardMovesRecordTheStepJustReached) {
  defaults_.setString(defaults_keys::onboardingFarthestStep, "messages");
  auto controller = makeController();
  controller->goBack();
  controller->goBack();
  EXPECT_EQ(controller->step(), Step::model);
  controller->advance();
  EXPECT_EQ(controller->step(), Step::documents);
  EXPECT_EQ(farthest(), "documents");
}

TEST_F(OnboardingControllerTest, ArrivingAtEachStepStartsItsWork) {
  auto controller = makeController();
  int changes = 0;
  // Connected after construction, so the opening step is not counted and six moves give exactly
  // six signals. The advance past the last page adds none.
  QObject::connect(controller.get(), &OnboardingController::stepChanged, [&] { ++changes; });
  Log expected;
  // One entry for each arrival after welcome: howItWorks, model, documents, messages, indexing,
  // ready. The log is compared as a running total, so work started too early or twice fails at the
  // step that did it.
  const Log perStep[] = {{}, {}, {}, {"refresh"}, {"index", "helpers"}, {}};
  for (const Log& arrival : perStep) {
    controller->advance();
    expected.insert(expected.end(), arrival.begin(), arrival.end());
    EXPECT_EQ(effects_.log, expected) << rawValue(controller->step());
  }
  EXPECT_EQ(controller->step(), Step::ready);
  controller->advance();  // nothing after the last step
  EXPECT_EQ(controller->step(), Step::ready);
  EXPECT_EQ(changes, 6);
  EXPECT_EQ(farthest(), "ready");
}

// The skipped page must leave no trace: indexing is stored as the step reached, and the log lacks
// the refresh that belongs to messages.
TEST_F(OnboardingControllerTest, WithoutAMessageEngineDocumentsLeadsStraightToIndexing) {
  const struct {
    bool engine;
    Step after;
    Log log;
  } cases[] = {
      {true, Step::messages, {"refresh"}},
      {false, Step::indexing, {"index", "helpers"}},
  };
  for (const auto& c : cases) {
    effects_.log.clear();
    effects_.messageEngine = c.engine;
    defaults_.setString(defaults_keys::onboardingFarthestStep, "documents");
    auto controller = makeController();
    controller->advance();
    EXPECT_EQ(controller->step(), c.after) << c.engine;
    EXPECT_EQ(farthest(), std::string(rawValue(c.after))) << c.engine;
    EXPECT_EQ(effects_.log, c.log) << c.engine;
  }
}

// This path arrives at indexing three times with one controller, twice by advancing and once by
// going back. Both the helpers and the index polling must start on the first arrival alone.
TEST_F(OnboardingControllerTest, TheHelpersStartOnceHoweverOftenIndexingIsReached) {
  defaults_.setString(defaults_keys::onboardingFarthestStep, "messages");
  auto controller = makeController();
  controller->advance();  // indexing
  controller->advance();  // ready
  controller->goBack();   // indexing again
  EXPECT_EQ(controller->step(), Step::indexing);
  controller->goBack();   // messages
  controller->advance();  // indexing once more
  EXPECT_EQ(controller->step(), Step::indexing);
  EXPECT_EQ(effects_.count("helpers"), 1);
  EXPECT_EQ(effects_.count("index"), 1);
}

// Unlike the work of indexing, the refresh repeats, because access may have changed while the user
// was on another page. The controller opens on documents, which starts nothing, so both counts
// come from the two advances.
TEST_F(OnboardingControllerTest, ArrivingAtMessagesTwiceRefreshesTwice) {
  defaults_.setString(defaults_keys::onboardingFarthestStep, "documents");
  auto controller = makeController();
  controller->advance();
  controller->goBack();
  controller->advance();
  EXPECT_EQ(effects_.count("refresh"), 2);
}

// The stored step and version stand for a user who finished the tour earlier. The replay opens at
// welcome in spite of the stored step and must leave that record as it was.
TEST_F(OnboardingControllerTest, AReplayWritesNothingAndStartsNothing) {
  defaults_.setString(defaults_keys::onboardingFarthestStep, "indexing");
  defaults_.setInteger(defaults_keys::onboardingCompletedVersion, 1);
  auto controller = makeController(true);
  EXPECT_EQ(controller->step(), Step::welcome);
  int completions = 0;
  controller->onComplete = [&] { ++completions; };
  // Six advances lead from the first of the seven pages to the last, passing messages and
  // indexing, which would start work in a normal run.
  for (int i = 0; i < 6; ++i) controller->advance();
  // Asks for the work of indexing directly. In a replay this starts nothing, and the current step
  // stays at ready.
  controller->activate(Step::indexing);
  EXPECT_EQ(controller->step(), Step::ready);
  controller->finish();

  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(effects_.log.empty());
  EXPECT_EQ(farthest(), "indexing");
  // Counts settings-changed posts on the bus. Finishing a normal run posts one; a replay has
  // changed no setting and stays silent.
  EXPECT_EQ(posted_, 0);
}

// The two ways out call different callbacks, and never both: finish() calls onComplete,
// finishWithQuestion() hands the question to onSuggestion. Whether the tour is recorded and posted
// depends on the replay flag alone, not on the way out.
TEST_F(OnboardingControllerTest, FinishingRecordsTheTourOutsideAReplay) {
  struct Case {
    bool replay;
    bool throughQuestion;
    std::optional<int64_t> completedAfter;
    int posts;
  };
  const Case cases[] = {
      {false, false, 1, 1},
      {false, true, 1, 1},
      {true, false, std::nullopt, 0},
      {true, true, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "replay " << c.replay << ", question " << c.throughQuestion);
    defaults_.remove(defaults_keys::onboardingCompletedVersion);
    // The subscription lives as long as the fixture, so the count is reset to see this row's posts
    // only.
    posted_ = 0;
    auto controller = makeController(c.replay);
    Log calls;
    controller->onComplete = [&] { calls.push_back("complete"); };
    controller->onSuggestion = [&](const std::string& question) { calls.push_back("ask " + question); };
    if (c.throughQuestion) controller->finishWithQuestion("What's the boiler model?");
    else controller->finish();
    EXPECT_EQ(calls, Log{c.throughQuestion ? "ask What's the boiler model?" : "complete"});
    EXPECT_EQ(completed(), c.completedAfter);
    EXPECT_EQ(posted_, c.posts);
  }
}

}  // namespace
}  // namespace halyard
