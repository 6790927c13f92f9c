#include <gtest/gtest.h>

#include "halyard/chat/session/chat_store.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/manual_executor.h"
#include "testkit/halyard/scripted_backend.h"
#include "testkit/halyard/queued_workers.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

using testkit::ScriptedBackend;

class ChatStoreTest : public ::testing::Test {
 protected:
  ChatStoreTest() {
    auto opened = ConversationStore::open(dir_.path() / "conversations.sqlite", clock_);
    history_.emplace(std::move(opened).value());
    store_ = std::make_unique<ChatStore>(
        ChatStore::Services{main_, workers_, &*history_, [this] { return modelState_; }}, backend_);
    settle();
  }

  // Lets the workers and the main thread run until both are idle.
  void settle() {
    while (workers_.drain() + main_.runPending() > 0) {
    }
  }

  void ask(const std::string& text) {
    store_->setDraft(text);
    store_->send();
  }

  // One finished turn that answers `answer`.
  void turn(const std::string& question, const std::string& answer) {
    ask(question);
    backend_->play({events::Token{answer}, events::Done{}});
    settle();
  }

  int savedRows() { return static_cast<int>(history_->load(store_->conversationID().value_or("")).size()); }

  testkit::TempDir dir_;
  testkit::FakeClock clock_;
  testkit::ManualExecutor main_{clock_};
  testkit::QueuedWorkers workers_;
  std::optional<ConversationStore> history_;
  std::shared_ptr<ScriptedBackend> backend_ = std::make_shared<ScriptedBackend>();
  ModelState modelState_ = model_state::Ready{};
  std::unique_ptr<ChatStore> store_;
};

Uuid idOf(int n) {
  Uuid id;
  id.bytes[15] = static_cast<uint8_t>(n);
  return id;
}

TEST_F(ChatStoreTest, EventsFoldIntoTheAnswer) {
  struct Case {
    const char* name;
    std::vector<AgentEvent> events;
    std::function<void(const ChatMessage&)> check;
  };
  const Citation photo{"IMG_2.jpg", "imessage-attachment:7", std::nullopt, std::nullopt, std::nullopt};
  const Citation doc{"a.pdf", "docs/a.pdf", std::nullopt, std::nullopt, std::nullopt};
  const std::vector<Case> cases{
      {"tokens and thinking append",
       {events::Thinking{"hm"}, events::Token{"Hel"}, events::Thinking{"m"}, events::Token{"lo"}, events::Done{}},
       [](const ChatMessage& m) {
         EXPECT_EQ(m.text, "Hello");
         EXPECT_EQ(m.thinking, "hmm");
         EXPECT_EQ(m.failure, std::nullopt);
       }},
      {"tool rows by id; unknown ids change nothing",
       {events::ToolStarted{idOf(1), "web_search", "{}"}, events::ToolStarted{idOf(2), "fetch_page", "{}"},
        events::ToolFinished{idOf(9), "nope"}, events::ToolFailed{idOf(2), "timed out"},
        events::ToolFinished{idOf(1), "3 results"}, events::Token{"ok"}, events::Done{}},
       [](const ChatMessage& m) {
         ASSERT_EQ(m.activity.size(), 2u);
         EXPECT_EQ(m.activity[0].state, ToolActivity::State::done("3 results"));
         EXPECT_EQ(m.activity[1].state, ToolActivity::State::failed("timed out"));
       }},
      {"citations replace the list and drop pictures' names from the text",
       {events::Token{"See (IMG_2.jpg) and (a.pdf), also(IMG_2.jpg)."}, events::Citations{{doc}},
        events::Citations{{photo, doc}}, events::Done{}},
       [&](const ChatMessage& m) {
         EXPECT_EQ(m.citations, (std::vector<Citation>{photo, doc}));
         EXPECT_EQ(m.text, "See and (a.pdf), also.");
       }},
      {"a second failure replaces the first and no text is added",
       {events::Failed{"first"}, events::Failed{"second"}, events::Done{}},
       [](const ChatMessage& m) {
         EXPECT_EQ(m.failure, "second");
         EXPECT_EQ(m.text, "");
       }},
      {"an empty answer says so", {events::Done{}},
       [](const ChatMessage& m) { EXPECT_EQ(m.failure, "No answer was produced."); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_->newConversation();
    ask("question");
    ASSERT_TRUE(store_->isWorking());
    backend_->play(c.events);
    settle();
    EXPECT_FALSE(store_->isWorking());
    ASSERT_EQ(store_->messages().size(), 2u);
    const ChatMessage& answer = store_->messages()[1];
    EXPECT_TRUE(answer.hasHeardBack);
    EXPECT_FALSE(answer.isStreaming);
    c.check(answer);
    EXPECT_EQ(history_->load(*store_->conversationID()).at(1).text, answer.text);  // saved after the turn
  }
}

TEST_F(ChatStoreTest, SendIsRefusedForABlankDraftOrWhileWorking) {
  ask(" \n\t ");
  EXPECT_TRUE(store_->messages().empty());
  EXPECT_EQ(store_->draft(), " \n\t ");
  EXPECT_TRUE(backend_->histories.empty());

  ask("  first  \n");
  ASSERT_EQ(store_->messages().size(), 2u);
  EXPECT_EQ(store_->messages()[0].text, "first");
  EXPECT_TRUE(store_->messages()[1].isStreaming);
  EXPECT_EQ(store_->draft(), "");
  ask("second");
  EXPECT_EQ(store_->draft(), "second");
  EXPECT_EQ(store_->messages().size(), 2u);
  ASSERT_EQ(backend_->histories.size(), 1u);
  ASSERT_EQ(backend_->histories[0].size(), 1u);  // the placeholder is not sent
  EXPECT_EQ(backend_->histories[0][0].text, "first");

  // Pictures alone make a question.
  backend_->play({events::Done{}});
  settle();
  store_->setDraft("");
  store_->setDraftAttachments({ChatAttachment{Uuid::random(), "p.jpg", std::string("x")}});
  store_->send();
  ASSERT_EQ(store_->messages().size(), 4u);
  EXPECT_EQ(store_->messages()[2].attachments.size(), 1u);
  EXPECT_TRUE(store_->draftAttachments().empty());
}

TEST_F(ChatStoreTest, StopSavesAtOnceAndAgainWhenTheStreamEnds) {
  int revisions = 0;
  QObject::connect(store_.get(), &ChatStore::historyRevisionChanged, [&] { ++revisions; });
  backend_->modelTitle = std::nullopt;  // saves only
  ask("question");
  backend_->play({events::Token{"partial"}}, false);
  store_->stop();
  EXPECT_FALSE(store_->isWorking());
  EXPECT_EQ(backend_->cancels, 1);
  EXPECT_EQ(revisions, 1);
  backend_->play({events::Done{}});
  settle();
  EXPECT_EQ(revisions, 2);
  EXPECT_EQ(store_->messages()[1].text, "partial");
  EXPECT_EQ(store_->messages()[1].failure, std::nullopt);  // cancelling is not a failure
}

TEST_F(ChatStoreTest, AStoppedTurnsLateEventsTouchNothingOnceItsConversationIsLeft) {
  turn("stored question", "stored answer");
  const std::string stored = *store_->conversationID();

  for (int leaveBy = 0; leaveBy < 2; ++leaveBy) {
    store_->newConversation();
    ask("left behind");
    AgentEventStream lateStream = backend_->streams.back();
    if (leaveBy == 0) store_->newConversation();
    else store_->open(stored);
    const auto shown = store_->messages();
    const int revision = store_->historyRevision();
    lateStream.yield(events::Token{"late"});
    lateStream.yield(events::Failed{"late failure"});
    lateStream.yield(events::Done{});
    lateStream.finish();
    settle();
    EXPECT_EQ(store_->messages(), shown) << leaveBy;
    EXPECT_EQ(store_->historyRevision(), revision) << leaveBy;
    EXPECT_FALSE(store_->isWorking());
  }
  EXPECT_EQ(history_->load(stored).size(), 2u);
  EXPECT_EQ(history_->load(stored)[1].text, "stored answer");
}

TEST_F(ChatStoreTest, ProvisionalTitles) {
  struct Case {
    std::string question;
    std::string title;
  };
  const std::string sixty(60, 'x');
  const std::vector<Case> cases{
      {"\n  First line  \nsecond line", "First line"},
      {sixty, sixty},
      {sixty + "y", sixty + "…"},
      {std::string(59, 'e') + "é€", std::string(59, 'e') + "é…"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::vector<ChatMessage> messages{ChatMessage(ChatMessage::Role::user, c.question)};
    EXPECT_EQ(ChatStore::provisionalTitle(messages), c.title) << c.question;
  }
  EXPECT_EQ(ChatStore::provisionalTitle({}), "New conversation");

  // The first save stores the provisional title; the model's replaces it.
  backend_->modelTitle = std::nullopt;
  turn("Boiler manual\nwhere is it?", "In the cellar.");
  EXPECT_EQ(history_->title(*store_->conversationID()), "Boiler manual");
  EXPECT_EQ(store_->conversationTitle(), "");
}

TEST_F(ChatStoreTest, TitleIsAskedOncePerConversationAndOnlyWithAnAnswer) {
  ask("question");
  backend_->play({events::Failed{"no model"}, events::Done{}});
  settle();
  EXPECT_TRUE(backend_->titleRequests.empty());  // no answer text yet

  turn("again", "an answer");
  turn("more", "more answer");
  EXPECT_EQ(backend_->titleRequests, std::vector<std::string>{"question|an answer"});
  EXPECT_EQ(store_->conversationTitle(), "Model title");
  EXPECT_EQ(history_->title(*store_->conversationID()), "Model title");
}

TEST_F(ChatStoreTest, AUsersRenameBeatsALateTitle) {
  ask("question");
  backend_->play({events::Token{"answer"}, events::Done{}});
  workers_.drain();      // the turn's events
  main_.runPending();    // fold, close, save, and queue the title request
  const std::string id = *store_->conversationID();
  store_->rename(id, "  Mine \n");
  settle();              // the model's title arrives now
  EXPECT_EQ(backend_->titleRequests.size(), 1u);
  EXPECT_EQ(store_->conversationTitle(), "Mine");
  EXPECT_EQ(history_->title(id), "Mine");
}

TEST_F(ChatStoreTest, HistoryRevisionCountsEveryStoredChange) {
  turn("q", "a");  // save, then the model's title renames
  const std::string id = *store_->conversationID();
  EXPECT_EQ(store_->historyRevision(), 2);
  store_->rename(id, "   ");
  EXPECT_EQ(store_->historyRevision(), 2);
  store_->open(id);  // already open: nothing, not even a save
  EXPECT_EQ(store_->historyRevision(), 2);
  store_->remove("unknown");
  EXPECT_EQ(store_->historyRevision(), 3);
  store_->remove(id);
  EXPECT_EQ(store_->historyRevision(), 4);
  EXPECT_TRUE(store_->messages().empty());
  EXPECT_EQ(store_->conversationID(), std::nullopt);
  store_->removeAll();
  EXPECT_EQ(store_->historyRevision(), 5);
  EXPECT_TRUE(store_->recentConversations().empty());
}

TEST_F(ChatStoreTest, OpenLoadsAStoredConversation) {
  turn("old question", "old answer");
  const std::string id = *store_->conversationID();
  store_->newConversation();
  EXPECT_FALSE(store_->hasContent());
  store_->open(id);
  ASSERT_EQ(store_->messages().size(), 2u);
  EXPECT_EQ(store_->messages()[1].text, "old answer");
  EXPECT_EQ(store_->conversationTitle(), "Model title");
  EXPECT_EQ(store_->recentConversations().size(), 1u);
}

// Looking at a saved conversation and leaving it does not save it again: the history stays in the
// order the conversations were last changed, not last viewed.
TEST_F(ChatStoreTest, LeavingAnOpenedConversationUnchangedKeepsTheHistoryOrder) {
  turn("older", "a");
  const std::string older = *store_->conversationID();
  store_->newConversation();
  clock_.advance(std::chrono::seconds(10));
  turn("newer", "b");
  const std::string newer = *store_->conversationID();
  store_->newConversation();
  settle();
  clock_.advance(std::chrono::seconds(10));
  store_->open(older);
  clock_.advance(std::chrono::seconds(10));
  store_->newConversation();
  settle();
  auto recent = store_->recentConversations();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].id, newer);
  EXPECT_EQ(recent[1].id, older);

  // A new turn in it is a change: then it moves up.
  store_->open(older);
  clock_.advance(std::chrono::seconds(10));
  turn("again", "c");
  store_->newConversation();
  settle();
  recent = store_->recentConversations();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].id, older);
}

// A turn that fails asks the backend again whether it can answer: a model server that died
// while the state still reads "Ready" then shows as the blocker instead of more failed turns.
TEST_F(ChatStoreTest, AFailedTurnChecksWhetherTheBackendCanStillAnswer) {
  turn("first", "fine");
  EXPECT_EQ(store_->blocker(), std::nullopt);
  backend_->reason = "The local model stopped responding — restarting it.";
  settle();
  EXPECT_EQ(store_->blocker(), std::nullopt);  // nothing asked it yet
  ask("second");
  backend_->play({events::Failed{"The assistant's model isn't answering."}, events::Done{}});
  settle();
  EXPECT_EQ(store_->blocker(), backend_->reason);
}

TEST_F(ChatStoreTest, BlockerIsProgressFollowsTheModelState) {
  struct Case {
    ModelState state;
    bool progress;
  };
  const std::vector<Case> cases{
      {model_state::Idle{}, true},
      {model_state::CheckingHardware{}, true},
      {model_state::Downloading{}, true},
      {model_state::Verifying{}, true},
      {model_state::StartingServer{}, true},
      {model_state::Ready{}, false},
      {model_state::UnsupportedHardware{"old"}, false},
      {model_state::NeedsDownload{1}, false},
      {model_state::InsufficientDisk{1, 0}, false},
      {model_state::Paused{}, false},
      {model_state::Failed{"x", true}, false},
  };
  backend_->reason = "The model is getting ready.";
  for (const auto& c : cases) {
    modelState_ = c.state;
    store_->modelStateChanged(c.state);
    settle();
    EXPECT_EQ(store_->blocker(), backend_->reason);
    EXPECT_EQ(store_->blockerIsProgress(), c.progress) << c.state.index();
  }
  EXPECT_EQ(backend_->warmUps, 1);  // only when the first (unblocked) check said it can answer

  backend_->reason = std::nullopt;
  modelState_ = model_state::Idle{};
  store_->modelStateChanged(model_state::Idle{});
  settle();
  EXPECT_EQ(store_->blocker(), std::nullopt);
  EXPECT_FALSE(store_->blockerIsProgress());
  EXPECT_EQ(backend_->warmUps, 2);

  // An unchanged state is not checked again.
  backend_->reason = "later";
  store_->modelStateChanged(model_state::Idle{});
  settle();
  EXPECT_EQ(store_->blocker(), std::nullopt);
}

TEST(ChatStoreWithoutHistory, WorksInMemory) {
  testkit::FakeClock clock;
  testkit::ManualExecutor main{clock};
  testkit::QueuedWorkers workers;
  auto backend = std::make_shared<ScriptedBackend>();
  ChatStore store({main, workers, nullptr, nullptr}, backend);
  store.setDraft("q");
  store.send();
  backend->play({events::Token{"a"}, events::Done{}});
  while (workers.drain() + main.runPending() > 0) {
  }
  EXPECT_EQ(store.messages().size(), 2u);
  EXPECT_EQ(store.conversationID(), std::nullopt);
  EXPECT_EQ(store.historyRevision(), 0);
  EXPECT_FALSE(store.historyAvailable());
  store.open("anything");
  EXPECT_TRUE(store.messages().empty());
}

}  // namespace
}  // namespace halyard
