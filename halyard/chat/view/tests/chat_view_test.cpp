/*
 * Drives a whole ChatView over the fixture's real store: keys, clicks and store calls go in, and
 * the checks read both the store's messages and what the widgets then show. The scripted backend
 * supplies a turn's events and a worker thread reads them, so a test plays events and pumps the
 * main thread until the answer has taken them before it looks at a widget. Timers and dates come
 * from the manual executor and the fake clock and move when a test advances them. The last test
 * adds an index monitor over a source whose status the test sets, and checks that the header and
 * the suggestions follow it.
 */
#include <QAction>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "chat_fixture.h"
#include "halyard/chat/view/chat_view.h"
#include "halyard/chat/view/message_row.h"
#include "halyard/chat/view/suggestion_list.h"
#include "halyard/chat/suggestions/suggestions.h"
#include "halyard/library/index_monitor/index_monitor.h"
#include "testkit/halyard/screenshot.h"
#include "testkit/temp_dir.h"

#include <mutex>

namespace halyard {
namespace {

using namespace std::chrono_literals;
using Mode = chat_rules::HeaderSprite::Mode;

// A view made in a test body is destroyed before bus_, and bus_ before the fixture's store,
// executor and clock, so what Services points at outlives the view.
class ChatViewTest : public ChatFixture {
 protected:
  // Builds the view on the fixture's store, executor, clock and action log. Both prompts decline
  // without opening a dialog: the first answers false, the second gives no title.
  std::unique_ptr<ChatView> makeView() {
    // Designated initializers have to follow the order in which Services declares its fields;
    // monitor is left out, so it takes its default. pick answers 2 whatever it is passed, which
    // makes the flourish scene predictable: the header test expects stamping.
    auto view = std::make_unique<ChatView>(ChatView::Services{
        .store = *store_,
        .main = main_,
        .bus = &bus_,
        .webSearchEnabled = [] { return false; },
        .documentRoot = {},
        .actions = log_.actions(),
        .pick = [](size_t) { return size_t{2}; },
        .now = [this] { return clock_.wallNow(); },
        .prompts = {[](QWidget*) { return false; }, [](QWidget*, const QString&) { return std::nullopt; }},
    });
    // The view is not shown here. A test that checks isVisible() or focus has to call show()
    // itself, while isHidden() tells a child's own state even under a parent that is not shown.
    view->resize(640, 720);
    return view;
  }

  // Replaces the whole draft: with everything selected, the insert overwrites what was there, and
  // an empty text clears it. The text goes into the document without key events, so a line break
  // in it breaks the line and does not send.
  void type(ChatView& view, const QString& text) {
    view.composer()->selectAll();
    view.composer()->insertPlainText(text);
  }

  // Handed to the view by address; a test posts on it to reach the composer from outside.
  EventBus bus_;
};

TEST_F(ChatViewTest, ReturnSendsAndShiftReturnBreaksTheLine) {
  auto view = makeView();
  type(*view, "first line");
  QTest::keyClick(view->composer(), Qt::Key_Return, Qt::ShiftModifier);
  EXPECT_EQ(store_->draft(), "first line\n");
  EXPECT_TRUE(store_->messages().empty());
  type(*view, "a question");
  QTest::keyClick(view->composer(), Qt::Key_Return);
  settle();
  // Sending adds two messages at once, the question and the answer still to be filled, so the
  // count is 2 before the backend has played anything.
  ASSERT_EQ(store_->messages().size(), 2u);
  EXPECT_EQ(store_->messages()[0].text, "a question");
  EXPECT_EQ(view->composer()->toPlainText(), "");  // the draft went with the question
  EXPECT_EQ(backend_->histories.size(), 1u);
}

TEST_F(ChatViewTest, SendStopAndNewConversationEnablement) {
  auto view = makeView();
  struct Case {
    const char* draft;
    bool send;
  };
  // Spaces and tabs alone leave Send off, yet a single line break turns it on: the button's idea
  // of a blank draft does not include line breaks.
  for (const Case& c : std::vector<Case>{{"", false}, {"  \t", false}, {"\n", true}, {"hi", true}}) {
    type(*view, c.draft);
    EXPECT_EQ(view->sendButton()->isEnabled(), c.send) << c.draft;
  }
  type(*view, "");
  EXPECT_FALSE(view->newConversationAction()->isEnabled());
  type(*view, " ");
  EXPECT_TRUE(view->newConversationAction()->isEnabled());  // the draft is not trimmed here
  type(*view, "");
  // The draft is empty at this point, so the attachment by itself has to turn both controls on.
  store_->setDraftAttachments({ChatAttachment{Uuid::random(), "a.jpg", std::nullopt}});
  EXPECT_TRUE(view->sendButton()->isEnabled());
  EXPECT_TRUE(view->newConversationAction()->isEnabled());
  store_->setDraftAttachments({});

  // Line breaks alone enable the button, but the store sends nothing.
  type(*view, "\n\n");
  view->sendButton()->click();
  settle();
  EXPECT_TRUE(store_->messages().empty());

  // While the turn runs, Stop stands in Send's place; the two are checked as a pair so that they
  // do not show together.
  ask("question");
  EXPECT_FALSE(view->stopButton()->isHidden());
  EXPECT_TRUE(view->sendButton()->isHidden());
  view->stopButton()->click();
  settle();
  // The store stops working at the click, before the backend's stream has ended. The turn's reader
  // still waits for an event, which the Done below supplies.
  EXPECT_FALSE(store_->isWorking());
  backend_->play({events::Done{}});  // the cancelled turn's stream ends
  EXPECT_TRUE(view->stopButton()->isHidden());
  EXPECT_EQ(backend_->cancels, 1);

  // The stopped turn's messages are still in the chat, so the action is on. Once it has cleared
  // them, the chat and the draft are both empty and it goes off again.
  view->newConversationAction()->trigger();
  settle();
  EXPECT_TRUE(store_->messages().empty());
  EXPECT_FALSE(view->newConversationAction()->isEnabled());
}

TEST_F(ChatViewTest, BlockerBanner) {
  auto view = makeView();
  view->show();
  EXPECT_TRUE(view->banner()->isHidden());
  backend_->reason = "The model is not downloaded yet.";
  // Setting the reason changes nothing by itself; the store has to look again, and the answer may
  // come later, hence the pump instead of a direct check.
  store_->refreshBlocker();
  ASSERT_TRUE(pumpUntil([&] { return view->banner()->isVisible(); }));
  EXPECT_FALSE(view->bannerShowsSpinner());
  EXPECT_TRUE(view->retryButton()->isVisible());

  // The reason is cleared before the click, so that the look the click starts finds none and the
  // banner goes.
  backend_->reason.reset();
  view->retryButton()->click();
  EXPECT_TRUE(pumpUntil([&] { return !view->banner()->isVisible(); }));
}

// A model switched to in the settings and not yet here: the banner's button downloads it, rather
// than only looking again.
TEST_F(ChatViewTest, TheBannerOffersTheModelsOwnAction) {
  // Both locals are captured by reference, so they are declared before the view and outlive it.
  // Because the action is read through a callback, the test can change it while the view exists.
  std::optional<ModelAction> offered = ModelAction{ModelAction::Kind::download, "Download"};
  std::vector<ModelAction::Kind> asked;
  ChatView view(ChatView::Services{
      .store = *store_,
      .main = main_,
      .bus = &bus_,
      .webSearchEnabled = [] { return false; },
      .actions = log_.actions(),
      .prompts = {[](QWidget*) { return false; }, [](QWidget*, const QString&) { return std::nullopt; }},
      .modelAction = [&] { return offered; },
      .act = [&](ModelAction::Kind kind) { asked.push_back(kind); },
  });
  view.show();
  backend_->reason = "Your assistant's model isn't downloaded yet.";
  store_->refreshBlocker();
  ASSERT_TRUE(pumpUntil([&] { return view.banner()->isVisible(); }));
  // The text comes from the action offered, not from the banner's reason.
  EXPECT_EQ(view.retryButton()->text(), "Download");
  view.retryButton()->click();
  EXPECT_EQ(asked, std::vector<ModelAction::Kind>{ModelAction::Kind::download});

  offered.reset();  // nothing the model offers: the button looks again
  backend_->reason = "Waking Bramble up.";
  store_->refreshBlocker();
  // The banner is still up from the first reason, so waiting for it to be visible would succeed at
  // once. The changed text is what shows that the second refresh has come through.
  ASSERT_TRUE(pumpUntil([&] { return view.retryButton()->text() == "Retry"; }));
  view.retryButton()->click();
  // Still 1, from the Download click: this second click looked again and did not go through act.
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(ChatViewTest, HeaderSpriteWorksThenFlourishesThenRests) {
  auto view = makeView();
  EXPECT_TRUE(view->header()->isHidden());  // no monitor and no messages
  ask("question");
  EXPECT_FALSE(view->header()->isHidden());
  EXPECT_EQ(view->headerSprite().mode, Mode::working);
  EXPECT_EQ(view->headerSprite().scenes.front(), bramble::Scene::thinking);
  // Tokens are added to the text: "Hel" here and "lo" below make "Hello". The wait is for the
  // exact text, so the scene is read after the first token and before the second.
  play({events::Token{"Hel"}}, false, [](const ChatMessage& m) { return m.text == "Hel"; });
  EXPECT_EQ(view->headerSprite().scenes, std::vector{bramble::Scene::typing});
  // With finish set, play() also waits until the store has stopped working, so the flourish has
  // begun by the time the mode is read.
  play({events::Token{"lo"}, events::Done{}}, true, [](const ChatMessage& m) { return !m.isStreaming; });
  EXPECT_EQ(view->headerSprite().mode, Mode::flourish);
  EXPECT_EQ(view->headerSprite().scenes, std::vector{bramble::Scene::stamping});  // the picked one

  // A second answer inside the first one's 3.5 s keeps its own full time.
  main_.advance(2s);
  // The second flourish starts when the first has run at least 2 s. The next 2 s take the first
  // past 3.5 s, while the second has run 2 s and must go on; 1.5 s more make 2 + 1.5 = 3.5 s,
  // where it ends. If the first timer ended the second flourish too, the middle check would fail.
  turn("again", "Sure.");
  EXPECT_EQ(view->headerSprite().mode, Mode::flourish);
  main_.advance(2s);  // the first timer has fired
  EXPECT_EQ(view->headerSprite().mode, Mode::flourish);
  main_.advance(1500ms);
  EXPECT_EQ(view->headerSprite().mode, Mode::resting);

  // A failed answer earns none.
  ask("fail");
  // Failed does not end the stream, so Done follows it. The sprite is then at rest straight away,
  // with no timer to advance.
  play({events::Failed{"boom"}, events::Done{}}, true, [](const ChatMessage& m) { return !m.isStreaming; });
  EXPECT_EQ(view->headerSprite().mode, Mode::resting);
}

TEST_F(ChatViewTest, RowsAreKeptByIdAndTheListFollowsTheNewest) {
  auto view = makeView();
  ask("question");
  // The answer's message exists as soon as the question is sent, so its id can be taken before an
  // event arrives and used to find the row later.
  const Uuid answerId = store_->messages().back().id;
  play({events::Thinking{"pondering"}}, false, [](const ChatMessage& m) { return !m.thinking.empty(); });
  MessageRow* row = view->row(answerId);
  ASSERT_NE(row, nullptr);
  // Unfolded by hand so that a kept row can be told from a rebuilt one: a new strip starts folded.
  row->thinkingStrip()->toggle();
  // Read just before the token, so that the growth checked below belongs to that token and not to
  // the thinking event.
  const int scrolls = view->scrollRequests();
  play({events::Token{"Answer"}}, false, [](const ChatMessage& m) { return !m.text.empty(); });
  // The same pointer, not merely an equal row: an update goes into the existing widget, which is
  // what keeps its fold state.
  EXPECT_EQ(view->row(answerId), row);
  EXPECT_TRUE(row->thinkingStrip()->expanded());
  EXPECT_GT(view->scrollRequests(), scrolls);
  EXPECT_EQ(view->rowCount(), 2u);
  EXPECT_TRUE(view->greeting()->isHidden());
  play({events::Done{}}, true, [](const ChatMessage& m) { return !m.isStreaming; });
  store_->newConversation();
  settle();
  EXPECT_EQ(view->rowCount(), 0u);
  EXPECT_FALSE(view->greeting()->isHidden());
}

// A failed answer offers "Try Again" on the last row: clicking it asks the same question anew in
// place of the failure, and the button goes while the new turn runs.
TEST_F(ChatViewTest, AFailedAnswerOffersTryAgain) {
  auto view = makeView();
  // isVisible() holds only when the parents are visible too, so the view has to be shown for the
  // button checks to mean something.
  view->show();
  ask("Where is the lease?");
  const Uuid failedId = store_->messages().back().id;
  play({events::Failed{"The assistant's model isn't answering."}, events::Done{}}, true,
       [](const ChatMessage& m) { return m.failure.has_value() && !m.isStreaming; });
  MessageRow* failedRow = view->row(failedId);
  ASSERT_NE(failedRow, nullptr);
  ASSERT_NE(failedRow->retryButton(), nullptr);
  EXPECT_TRUE(failedRow->retryButton()->isVisible());
  EXPECT_EQ(failedRow->retryButton()->text(), "Try Again");

  QTest::mouseClick(failedRow->retryButton(), Qt::LeftButton);
  settle();
  // The count is 2 and not 4: the retry takes the place of the failed exchange instead of adding
  // to it. The new answer has its own id, so the row is looked up afresh, and failedRow must not
  // be used from here on, as its widget may be gone.
  ASSERT_EQ(store_->messages().size(), 2u);
  EXPECT_EQ(store_->messages().front().text, "Where is the lease?");
  EXPECT_EQ(view->row(failedId), nullptr);  // the failed answer gave way
  EXPECT_TRUE(store_->isWorking());
  MessageRow* retried = view->row(store_->messages().back().id);
  ASSERT_NE(retried, nullptr);
  EXPECT_FALSE(retried->retryButton()->isVisible());
  play({events::Token{"In Home/Lease.pdf."}, events::Done{}}, true, [](const ChatMessage& m) { return !m.isStreaming; });
  EXPECT_EQ(store_->messages().back().text, "In Home/Lease.pdf.");
  EXPECT_FALSE(store_->messages().back().failure.has_value());
  EXPECT_FALSE(retried->retryButton()->isVisible());
  EXPECT_FALSE(store_->retry());  // nothing failed: nothing to retry

  // A finished answer can be copied whole.
  ASSERT_TRUE(retried->copyButton()->isVisible());
  QTest::mouseClick(retried->copyButton(), Qt::LeftButton);
  // The copy goes through the platform actions, so it lands in the log and the test leaves the
  // real clipboard alone.
  ASSERT_FALSE(log_.entries.empty());
  EXPECT_EQ(log_.entries.back(), "copy In Home/Lease.pdf.");
}

TEST_F(ChatViewTest, AStoppedAnswerSaysItWasStopped) {
  auto view = makeView();
  view->show();
  ask("Where is the lease?");
  const Uuid answerId = store_->messages().back().id;
  // Part of the text arrives before the stop, so the test covers an answer that was cut short and
  // not an empty one.
  play({events::Token{"In Home/"}}, false, [](const ChatMessage& m) { return m.text == "In Home/"; });
  MessageRow* row = view->row(answerId);
  ASSERT_NE(row, nullptr);
  ASSERT_NE(row->stoppedLine(), nullptr);
  EXPECT_FALSE(row->stoppedLine()->isVisible());

  view->stopButton()->click();
  settle();
  // Gives the waiting reader its last event. The test then waits for the answer to stop streaming,
  // because the stopped line is checked on an answer that has ended.
  backend_->play({events::Done{}});
  ASSERT_TRUE(pumpUntil([&] { return !store_->messages().back().isStreaming; }));
  EXPECT_TRUE(store_->messages().back().stopped);
  EXPECT_TRUE(row->stoppedLine()->isVisible());
  EXPECT_EQ(row->stoppedLine()->text(), "You stopped this answer.");
  EXPECT_FALSE(row->failureLine()->isVisible());  // a stop is not a failure

  // An answer that ran to its end carries no such line.
  ask("And the deposit?");
  play({events::Token{"Two months."}, events::Done{}}, true, [](const ChatMessage& m) { return !m.isStreaming; });
  MessageRow* finished = view->row(store_->messages().back().id);
  ASSERT_NE(finished, nullptr);
  EXPECT_FALSE(store_->messages().back().stopped);
  EXPECT_FALSE(finished->stoppedLine()->isVisible());
}

TEST_F(ChatViewTest, SuggestionFillsTheDraftAndTheComposerTakesFocus) {
  auto view = makeView();
  view->show();
  view->activateWindow();
  // A widget has the focus only while its window is active, so without this wait the hasFocus()
  // checks below could fail for no fault of the view.
  ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
  ASSERT_NE(view->suggestions(), nullptr);
  ASSERT_FALSE(view->suggestions()->suggestions().empty());
  // Some text is already there, to show that a suggestion replaces the draft instead of adding to
  // it. The click fills the draft and sends nothing.
  store_->setDraft("something typed");
  view->historyAction()->setEnabled(true);
  // Focus is dropped first; otherwise the check after the click would hold even if the click had
  // not moved it.
  view->composer()->clearFocus();
  view->suggestions()->click(0);
  EXPECT_EQ(store_->draft(), view->suggestions()->suggestions()[0]);
  EXPECT_TRUE(store_->messages().empty());
  EXPECT_TRUE(view->composer()->hasFocus());

  view->composer()->clearFocus();
  EXPECT_FALSE(view->composer()->hasFocus());
  bus_.post(notifications::focusComposer);
  QApplication::processEvents();
  EXPECT_TRUE(view->composer()->hasFocus());
}

TEST_F(ChatViewTest, HistorySheetOpensAndCloses) {
  auto view = makeView();
  // The finished turn is saved to the history file, which gives the sheet its one conversation.
  turn("q", "a");
  view->historyAction()->trigger();
  ASSERT_TRUE(view->showingHistory());
  EXPECT_EQ(view->historySheet()->conversations().size(), 1u);
  view->historySheet()->reject();
  EXPECT_FALSE(view->showingHistory());
}

// History after five conversations, and an answer about the user's own things that carries the
// note that it draws on none of their documents, drawn (into HALYARD_SCREENSHOT_DIR when set, for
// a person).
TEST_F(ChatViewTest, DrawsHistoryAfterFiveConversationsAndAnAnswerWithItsNote) {
  testkit::TempDir shots("chat-view-shots");
  const QString dir = QString::fromStdString(shots.path().string());
  auto view = makeView();
  view->show();
  const std::pair<const char*, const char*> talks[] = {
      {"When is the boiler due for its next service?", "In October 2027 (boiler_service.txt)."},
      {"What is the guest wifi password?", "plum-ladder-42 (wifi_router.txt)."},
      {"Where are the tent pegs for the Skye trip?", "In the blue crate in the garage (packing_list.md)."},
      {"How do I feed the sourdough starter?", "The night before you bake: flour and water, then leave it covered."},
      {"When does my car insurance renew?", "On 2027-01-19 (car_insurance.txt)."},
  };
  for (const auto& [question, answer] : talks) {
    // Without a new conversation in between, the five questions would join one conversation and
    // the sheet would list a single row. Before the first question the chat is empty and needs no
    // clearing.
    if (!store_->messages().empty()) {
      store_->newConversation();
      settle();
    }
    // Each turn moves the clock on by a second, so the five conversations have a definite order
    // for the list.
    turn(question, answer);
  }
  view->historyAction()->trigger();
  settle();
  ASSERT_TRUE(view->showingHistory());
  ASSERT_EQ(view->historySheet()->conversations().size(), 5u);
  EXPECT_TRUE(testkit::saveScreenshot(*view->historySheet(), dir, "history-five-conversations"));
  view->historySheet()->reject();

  store_->newConversation();
  settle();
  ask("What's my home insurance policy number?");
  const std::string note =
      "This answer draws on none of your documents: it comes from the model alone, so check anything it says "
      "about your own things.";
  // The note is played before Done, as part of the answer; its row shows once the answer has
  // stopped streaming, which is what the wait is for.
  play({events::Token{"Your policy number is probably something like 3001."}, events::Note{note}, events::Done{}}, true,
       [](const ChatMessage& m) { return !m.isStreaming; });
  settle();
  MessageRow* row = view->row(store_->messages().back().id);
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->noteRow()->isVisible());
  EXPECT_EQ(row->noteLine()->text().toStdString(), note);
  EXPECT_TRUE(testkit::saveScreenshot(*view, dir, "answer-not-from-documents"));
}

}  // namespace
}  // namespace halyard

namespace halyard {
namespace {

// An index source whose status the test sets.
class SettableSource final : public IndexSource {
 public:
  // May run on a worker while the test writes status, so both sides take the mutex. The copy
  // returned is made before the guard lets go. The cancel flag is not read, as there is nothing
  // long to interrupt.
  IndexStatus fetch(const common::CancelFlag*) override {
    std::lock_guard lock(mutex);
    return status;
  }
  // Guards status. It is public so that a test can hold it while writing.
  std::mutex mutex;
  IndexStatus status;
};

class MonitoredChatViewTest : public ChatViewTest {
 protected:
  // Declared before monitor_, which is built from it: the source is constructed first and
  // destroyed last.
  SettableSource source_;
  IndexMonitor monitor_{IndexMonitor::Services{source_, workers_, main_, clock_}, std::chrono::seconds(30),
                        std::chrono::seconds(3)};
};

TEST_F(MonitoredChatViewTest, HeaderPillAndIndexedSuggestionsFollowTheMonitor) {
  ChatView view(ChatView::Services{.store = *store_, .monitor = &monitor_, .main = main_,
                                   .prompts = {[](QWidget*) { return false; },
                                               [](QWidget*, const QString&) { return std::nullopt; }}});
  EXPECT_FALSE(view.header()->isHidden());  // a monitor shows the header without messages
  // The monitor alone brings the header up; with no message in the chat, the sprite inside it
  // stays hidden.
  EXPECT_EQ(view.headerSprite().mode, Mode::hidden);
  ASSERT_NE(view.suggestions(), nullptr);
  // No status has been fetched yet, so the list holds the suggestions that need no documents.
  EXPECT_EQ(view.suggestions()->suggestions(), Suggestions::fallback());

  {
    // The enclosing block releases the lock before refresh(). The fetch takes the same mutex, so
    // holding it during the wait below would keep the refresh from finishing.
    std::lock_guard lock(source_.mutex);
    IndexStatus::Item item;
    item.name = "Lease.pdf";
    item.path = "Home/Lease.pdf";
    item.kind = "lease";
    source_.status.recentDocuments = {item};
  }
  bool refreshed = false;
  // The fetch goes through the workers, so the suggestions are read after the completion has been
  // called and not right after refresh().
  monitor_.refresh([&] { refreshed = true; });
  ASSERT_TRUE(pumpUntil([&] { return refreshed; }));
  ASSERT_FALSE(view.suggestions()->suggestions().empty());
  // Checks that the list has left the fallback and keeps to its limit, without fixing the wording
  // of a suggestion.
  EXPECT_NE(view.suggestions()->suggestions(), Suggestions::fallback());
  EXPECT_LE(view.suggestions()->suggestions().size(), IndexedSuggestions::kLimit);
}

}  // namespace
}  // namespace halyard
