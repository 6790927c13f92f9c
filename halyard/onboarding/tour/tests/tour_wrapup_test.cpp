/*
 * Pins the exact texts and button behaviour of the tour's last two steps, indexing and ready. The
 * text tests call the page models' static functions with hand-made states, so no widget or running
 * index is involved. The last test instead drives a real controller from the fixture through the
 * default buttons and counts what finishing sets off.
 */
#include "halyard/onboarding/tour/tour_wrapup.h"

#include "halyard/chat/suggestions/suggestions.h"

#include <gtest/gtest.h>

#include "tour_fixture.h"

namespace halyard {
namespace {

using namespace model_state;

class TourWrapupTest : public ::testing::Test, protected TourFixture {};

// Builds the status that progressText reads; fields not set here keep their defaults. atLimit
// marks the chat count as a lower bound, so counts(3, 200, true) reads "200+ conversations".
IndexStatus counts(int64_t documents, int64_t chats, bool atLimit = false) {
  IndexStatus status;
  status.documents.indexed = documents;
  status.messages.chats = chats;
  status.messages.chatsAtLimit = atLimit;
  return status;
}

TEST_F(TourWrapupTest, ProgressText) {
  struct Case {
    IndexStatus status;
    bool messageEngine;
    const char* text;
  };
  // The limit flag alone does not count as progress: with no documents and no chats the starting
  // text stays. A count of one takes the singular, while zero documents are still named once there
  // are conversations. Without a message engine, five chats are left out of the text altogether.
  const Case cases[] = {
      {counts(0, 0), true, "Starting up — the first items appear within a few minutes."},
      {counts(0, 0, true), true, "Starting up — the first items appear within a few minutes."},
      {counts(1, 1), true, "1 document · 1 conversation so far"},
      {counts(0, 5), true, "0 documents · 5 conversations so far"},
      {counts(3, 200, true), true, "3 documents · 200+ conversations so far"},
      // No count of conversations that are not there.
      {counts(12, 0), true, "12 documents so far"},
      {counts(12, 0), false, "12 documents so far"},
      {counts(12, 5), false, "12 documents so far"},
  };
  for (const Case& c : cases) EXPECT_EQ(IndexingPage::progressText(c.status, c.messageEngine), c.text) << c.text;
}

TEST_F(TourWrapupTest, ModelRowWhileTheModelIsOnItsWay) {
  struct Case {
    ModelState state;
    IndexingPage::ModelRow row;
    std::string text;
  };
  // The percentage is cut, not rounded: 999 of 1000 is 99.9% and must read 99%, so that 100%
  // appears only for a full download. A total of zero must give 0% and not a division by zero.
  // States without a row also have an empty text.
  const Case cases[] = {
      {Downloading{{999, 1000, 0}}, IndexingPage::ModelRow::downloading,
       "Finishing the model download — 99%. Questions unlock the moment it's done."},
      {Downloading{{0, 0, 0}}, IndexingPage::ModelRow::downloading,
       "Finishing the model download — 0%. Questions unlock the moment it's done."},
      {Downloading{{1000, 1000, 0}}, IndexingPage::ModelRow::downloading,
       "Finishing the model download — 100%. Questions unlock the moment it's done."},
      {StartingServer{}, IndexingPage::ModelRow::waking, "Waking Bramble up…"},
      {Ready{}, IndexingPage::ModelRow::none, ""},
      {Idle{}, IndexingPage::ModelRow::none, ""},
      {Paused{{1, 2, 0}}, IndexingPage::ModelRow::none, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.state));
    EXPECT_EQ(IndexingPage::modelRow(c.state), c.row);
    EXPECT_EQ(IndexingPage::modelRowText(c.state), c.text);
  }
}

TEST_F(TourWrapupTest, SuggestionsAreTheFirstThree) {
  // With nothing indexed the examples come whole, more than three of them.
  const auto& examples = Suggestions::fallback();
  // Guards the iterator arithmetic below, and makes sure there is something to cut: with exactly
  // three examples the comparison would pass even if the page did no trimming.
  ASSERT_GT(examples.size(), 3u);
  EXPECT_EQ(ReadyPage::suggestions(IndexStatus{}), std::vector<std::string>(examples.begin(), examples.begin() + 3));
}

// The keyboard tip names the shortcut only where the desktop let Bramble have it.
TEST_F(TourWrapupTest, TheShortcutTipTellsWhatWorksHere) {
  const auto withKey = ReadyPage::tips(std::string("Ctrl+Alt+B"));
  ASSERT_EQ(withKey.size(), 2u);
  EXPECT_EQ(withKey[0].text, "Press Ctrl+Alt+B to ask from anywhere.");
  // No shortcut is a valid answer. The tip then must not tell the user to press anything, and
  // points to the status icon and the setting instead.
  const auto without = ReadyPage::tips(std::nullopt);
  ASSERT_EQ(without.size(), 2u);
  EXPECT_EQ(without[0].text.find("Press "), std::string::npos) << without[0].text;
  EXPECT_NE(without[0].text.find("status icon"), std::string::npos) << without[0].text;
  EXPECT_NE(without[0].text.find("quickAccess.hotKey"), std::string::npos) << without[0].text;
}

TEST_F(TourWrapupTest, ContinueOnIndexingAndFinishOnReady) {
  // The stored step has to be in place before the controller is made, because the test relies on
  // it opening at indexing: a single press must then reach ready.
  defaults_.setString(defaults_keys::onboardingFarthestStep, "indexing");
  auto controller = makeController();
  int completions = 0;
  controller->onComplete = [&] { ++completions; };
  defaultButton(IndexingPage::buttons(*controller))->press();
  EXPECT_EQ(controller->step(), OnboardingStep::ready);
  const auto ready = ReadyPage::buttons(*controller);
  EXPECT_EQ(ready.front().title, "Start Using Bramble");
  defaultButton(ready)->press();
  // Finishing must take effect once: one callback, and one in each of the fixture's two counts.
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(completed(), 1);
  EXPECT_EQ(posted_, 1);
}

}  // namespace
}  // namespace halyard
