/*
 * Runs the launch sequence of HalyardApp over fakes and checks which steps run, in which order,
 * and how the app then answers quit, bus notifications, handed-over questions and the tour. The
 * recorders and the service lambdas append to one shared log, so a test can compare a whole
 * sequence as a list of strings. launch() builds the app and runs the queued worker and main tasks
 * until none are left. Work a test starts after that waits until the test runs the queues itself,
 * which lets it look at the app in the middle of a turn.
 */
#include <gtest/gtest.h>

#include "halyard/app/launch/halyard_app.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/manual_executor.h"
#include "testkit/halyard/queued_workers.h"

namespace halyard {
namespace {

using Log = std::vector<std::string>;

struct RecordingHelpers final : LaunchHelpers {
  explicit RecordingHelpers(Log& log) : log(log) {}
  void prepare() override { log.push_back("prepare helpers"); }
  void start() override { log.push_back("start helpers"); }
  void stop() override { log.push_back("stop helpers"); }
  Log& log;
};

struct RecordingModel final : LaunchModel {
  explicit RecordingModel(Log& log) : log(log) {}
  void start() override { log.push_back("start model"); }
  Log& log;
};

struct RecordingServer final : PhoneLinkServer {
  explicit RecordingServer(Log& log) : log(log) {}
  void start() override { log.push_back("start server"); }
  Log& log;
};

// A test may flip the flag at any time, before launch or between two posts, because isPaired()
// reads it afresh at each call.
struct Pairing final : PairedPhone {
  bool paired = false;
  bool isPaired() override { return paired; }
};

// The tour's rule as the first-run tour will apply it.
struct ArgumentTour final : FirstRunTour {
  // A self-test switch wins over the onboarding one: with --onboarding and --selftest-index
  // together the first condition is already false, so no tour is shown.
  bool needsOnboarding(const LaunchArguments& arguments) override {
    return !arguments.hasPrefix(kSelfTestPrefix) && arguments.has(kOnboarding);
  }
};

class HalyardAppTest : public ::testing::Test {
 protected:
  // Entries logged before the "-- launched" mark come from the constructor; those after it come
  // from queued tasks, since nothing but the drain loop runs past that point. The app belongs to
  // the test body and so is destroyed before the fixture members that its service lambdas reach
  // through this.
  std::unique_ptr<HalyardApp> launch(std::vector<std::string> args, BackendFactory makeBackend = nullptr) {
    // The program path takes the argv[0] place, so the cases list their switches only.
    args.insert(args.begin(), "/usr/bin/halyard");
    // A factory passed in by a test replaces this one, and then no "make backend" line appears in
    // the log.
    if (!makeBackend) {
      makeBackend = [this]() -> AgentResult<std::shared_ptr<AgentBackend>> {
        log_.push_back("make backend");
        return std::shared_ptr<AgentBackend>(std::make_shared<UnavailableBackend>("stand-in for the local one"));
      };
    }
    HalyardApp::Services services{main_,
                                  workers_,
                                  helpers_,
                                  model_,
                                  server_,
                                  pairing_,
                                  tour_,
                                  nullptr,
                                  [] { return ModelState(model_state::Ready{}); },
                                  makeBackend,
                                  [this](std::function<void()> fn) {
                                    log_.push_back("observe quit");
                                    // Keeping the callback lets a test play the quit by calling
                                    // quit_() without an event loop.
                                    quit_ = std::move(fn);
                                  },
                                  [this] { log_.push_back("punch selftest"); },
                                  [this] { log_.push_back("phonelink selftest"); },
                                  [this] { log_.push_back("model selftest"); }};
    auto app = std::make_unique<HalyardApp>(std::move(services), LaunchArguments{std::move(args)});
    log_.push_back("-- launched");
    // A task on one queue may post to the other, so the loop ends only after a round in which
    // neither ran anything. The sum calls both each time, where || would skip the second after a
    // nonzero first.
    while (workers_.drain() + main_.runPending() > 0) {
    }
    return app;
  }

  // Members are initialised in the order they are declared, so the log must stay above the
  // recorders that bind to it, and the clock above the executor built from it.
  Log log_;
  testkit::FakeClock clock_;
  testkit::ManualExecutor main_{clock_};
  testkit::QueuedWorkers workers_;
  RecordingHelpers helpers_{log_};
  RecordingModel model_{log_};
  RecordingServer server_{log_};
  Pairing pairing_;
  ArgumentTour tour_;
  std::function<void()> quit_;
};

TEST_F(HalyardAppTest, ArgumentsDecideWhichStepsRunAndInWhichOrder) {
  // The helpers and the model start after the mark, so the constructor only queues them, while the
  // quit observer and the backend are in place before it returns.
  const Log normal{"prepare helpers", "observe quit", "make backend", "-- launched", "start helpers", "start model"};
  const Log normalWithServer{"prepare helpers", "observe quit", "make backend", "start server", "-- launched",
                             "start helpers",   "start model"};
  struct Case {
    std::vector<std::string> args;
    Log steps;
    bool tour;
  };
  // The exact punch and phonelink switches skip the normal steps, and punch wins even when it is
  // given second. The model self-test instead runs at the end of a normal launch. Any argument
  // that begins with --selftest brings the server up, but "x--selftest-punch" does not, as the
  // text must stand at the start. With the tour showing, the model starts but the helpers do not.
  const std::vector<Case> cases{
      {{}, normal, false},
      {{"--selftest-punch"}, {"-- launched", "punch selftest"}, false},
      {{"--selftest-phonelink"}, {"-- launched", "phonelink selftest"}, false},
      {{"--selftest-phonelink", "--selftest-punch"}, {"-- launched", "punch selftest"}, false},
      {{"--selftest-punch=1"}, normalWithServer, false},  // not the exact switch: a prefix only
      {{"--selftest-model"},
       {"prepare helpers", "observe quit", "make backend", "start server", "-- launched", "start helpers",
        "start model", "model selftest"},
       false},
      {{"--selftest-x"}, normalWithServer, false},
      {{"--selftest"}, normalWithServer, false},
      {{"x--selftest-punch", "run--selftest"}, normal, false},
      {{"--onboarding"},
       {"prepare helpers", "observe quit", "make backend", "-- launched", "start model"},
       true},
      {{"--onboarding", "--selftest-index"}, normalWithServer, false},
  };
  for (const auto& c : cases) {
    // All cases share one fixture, so without this the second case would also see the first one's
    // steps.
    log_.clear();
    auto app = launch(c.args);
    EXPECT_EQ(log_, c.steps) << ::testing::PrintToString(c.args);
    EXPECT_EQ(app->showOnboarding(), c.tour) << ::testing::PrintToString(c.args);
    EXPECT_EQ(app->tab(), AppTab::chat);
  }
}

TEST_F(HalyardAppTest, APairedPhoneStartsTheServerAndQuitStopsTheHelpers) {
  pairing_.paired = true;
  auto app = launch({});
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "start server"), 1);
  // Calling an empty std::function throws, so the test stops here if launch registered no quit
  // callback.
  ASSERT_TRUE(quit_);
  log_.clear();
  quit_();
  EXPECT_EQ(log_, Log{"stop helpers"});
}

// A diagnostic run never calls the backend factory, as its rows in the table above show, so the
// store has only this fixed text to give as its blocker.
TEST_F(HalyardAppTest, DiagnosticChatCannotAnswer) {
  auto app = launch({"--selftest-punch"});
  EXPECT_TRUE(app->isDiagnosticRun());
  EXPECT_EQ(app->store().blocker(), "Diagnostic instance.");
}

// The factory's error text must come through unchanged in three places: the store's blocker, the
// events of a direct stream() call and the failure of a message sent through the store.
TEST_F(HalyardAppTest, ABackendThatCannotBeBuiltFailsEveryTurnWithItsReason) {
  auto app = launch({}, [] {
    return AgentResult<std::shared_ptr<AgentBackend>>(common::fail(AgentError::config("bad inference url: ::nope")));
  });
  EXPECT_EQ(app->store().blocker(), "bad inference url: ::nope");
  const auto events = app->store().backend()->stream({ChatMessage(ChatMessage::Role::user, "hi")}).collect();
  // Done follows Failed, so a reader that waits for the end of the turn also gets it after a
  // failure.
  EXPECT_EQ(events, (std::vector<AgentEvent>{events::Failed{"bad inference url: ::nope"}, events::Done{}}));

  app->store().setDraft("hi");
  app->store().send();
  // launch() emptied the queues before this message was sent, so the turn needs a drain of its
  // own.
  while (workers_.drain() + main_.runPending() > 0) {
  }
  EXPECT_EQ(app->store().messages().at(1).failure, "bad inference url: ::nope");
}

// Without a question the call returns false and leaves the tab and the half-typed draft alone.
// With one it replaces the draft and switches to the chat, but sends nothing, so there are no
// messages and no running turn.
TEST_F(HalyardAppTest, AHandedOverQuestionStartsAFreshConversationUnsent) {
  auto app = launch({});
  app->store().setDraft("half typed");
  app->setTab(AppTab::library);
  EXPECT_FALSE(app->startConversation(std::nullopt));
  EXPECT_EQ(app->tab(), AppTab::library);
  EXPECT_EQ(app->store().draft(), "half typed");

  EXPECT_TRUE(app->startConversation("What's due this week?"));
  EXPECT_EQ(app->tab(), AppTab::chat);
  EXPECT_EQ(app->store().draft(), "What's due this week?");
  EXPECT_TRUE(app->store().messages().empty());
  EXPECT_FALSE(app->store().isWorking());
}

// A backend whose turns stay open until the test ends them.
class OpenBackend final : public AgentBackend {
 public:
  // stream() returns a copy of this member, and within the class only cancel() finishes it, so a
  // turn has no end until someone cancels.
  AgentEventStream events;
  int cancels = 0;
  AgentEventStream stream(std::vector<ChatMessage>) override { return events; }
  void setAsker(std::optional<Asker>) override {}
  void cancel() override {
    ++cancels;
    events.finish();
  }
  std::optional<std::string> availability(const common::CancelFlag&) override { return std::nullopt; }
};

class NotificationsTest : public HalyardAppTest {
 protected:
  void settle() {
    while (workers_.drain() + main_.runPending() > 0) {
    }
  }
  EventBus bus_;
};

TEST_F(NotificationsTest, SettingsChangedRebuildsTheBackendAndCancelsTheRunningTurn) {
  auto open = std::make_shared<OpenBackend>();
  auto app = launch({}, [open] { return AgentResult<std::shared_ptr<AgentBackend>>(std::shared_ptr<AgentBackend>(open)); });
  app->observeNotifications(bus_);
  app->store().setDraft("Where is the lease?");
  app->store().send();
  // Only the main queue runs while the turn is open; settle() waits until the stream has been
  // finished.
  main_.runPending();
  ASSERT_TRUE(app->store().isWorking());

  bus_.post(notifications::settingsChanged);
  main_.runPending();
  EXPECT_EQ(open->cancels, 1);
  EXPECT_FALSE(app->store().isWorking());
  // The work still queued must not bring the cancelled turn back, hence the same check again
  // afterwards.
  settle();
  EXPECT_FALSE(app->store().isWorking());
}

// The served model changed (a switch, or a server found serving its own model): the next turn
// goes to a backend built anew from config.json, not the one built at launch for the old id.
TEST_F(NotificationsTest, AModelBecomingReadyRebuildsTheBackendUnlessATurnRuns) {
  int builds = 0;
  auto open = std::make_shared<OpenBackend>();
  auto app = launch({}, [&builds, open] {
    ++builds;
    return AgentResult<std::shared_ptr<AgentBackend>>(std::shared_ptr<AgentBackend>(open));
  });
  app->observeNotifications(bus_);
  settle();
  // The count is taken once launch has settled, so the checks below measure only what each
  // notification adds.
  const int atLaunch = builds;
  bus_.post(notifications::modelBecameReady);
  settle();
  EXPECT_EQ(builds, atLaunch + 1);

  app->store().setDraft("Where is the lease?");
  app->store().send();
  main_.runPending();
  ASSERT_TRUE(app->store().isWorking());
  // Unlike a settings change, a model becoming ready leaves a running turn alone: no new build and
  // no cancel.
  bus_.post(notifications::modelBecameReady);
  main_.runPending();
  EXPECT_EQ(builds, atLaunch + 1);
  EXPECT_EQ(open->cancels, 0);
  EXPECT_TRUE(app->store().isWorking());
  // Ends the open turn by hand, so that the queues can run dry before the app goes away.
  open->cancel();
  settle();
}

TEST_F(NotificationsTest, ServerRequestsStartItAndAPairingOnlyWhenAPhoneIsPaired) {
  auto app = launch({});
  app->observeNotifications(bus_);
  log_.clear();
  struct Case {
    std::string_view name;
    bool paired;
    int starts;
  };
  // An explicit request starts the server with no phone paired, while a pairing change needs one.
  // The same app serves all rows, so the third expects start() to be called again although the
  // first already did so. The last row shows that an unrelated notification starts nothing even
  // with a phone paired.
  for (const Case c : {Case{notifications::agentServerStartRequested, false, 1},
                       Case{notifications::pairingChanged, false, 0}, Case{notifications::pairingChanged, true, 1},
                       Case{notifications::focusComposer, true, 0}}) {
    pairing_.paired = c.paired;
    log_.clear();
    bus_.post(c.name);
    settle();
    EXPECT_EQ(std::count(log_.begin(), log_.end(), "start server"), c.starts) << c.name << " paired=" << c.paired;
  }
}

TEST_F(NotificationsTest, StartConversationNeedsATextPrompt) {
  auto app = launch({});
  app->observeNotifications(bus_);
  int focus = 0;
  auto counting = bus_.subscribe(std::string(notifications::focusComposer), [&](const QVariantMap&) { ++focus; });
  app->store().setDraft("half typed");
  app->setTab(AppTab::library);

  // No data, a wrong key and a prompt that is not text. QVariant could convert 42 to "42", so the
  // last one shows that the stored type counts, not whether it converts.
  const std::vector<QVariantMap> ignored{{}, {{"question", QStringLiteral("x")}}, {{"prompt", 42}}};
  for (const auto& info : ignored) {
    bus_.post(notifications::startConversation, info);
    settle();
  }
  EXPECT_EQ(app->store().draft(), "half typed");
  EXPECT_EQ(app->tab(), AppTab::library);
  EXPECT_EQ(focus, 0);

  bus_.post(notifications::startConversation, {{"prompt", QStringLiteral("Summarise the lease")}});
  settle();
  EXPECT_EQ(app->store().draft(), "Summarise the lease");
  EXPECT_EQ(app->tab(), AppTab::chat);
  // An accepted prompt also asks for the composer's focus, exactly once.
  EXPECT_EQ(focus, 1);
}

TEST_F(HalyardAppTest, TheWelcomeTourReplaysAndFinishingWithASuggestionFillsTheDraft) {
  auto app = launch({});
  app->setTab(AppTab::library);
  app->replayTour();
  EXPECT_TRUE(app->showOnboarding());
  EXPECT_TRUE(app->replayingTour);

  // Finishing without a suggestion ends the replay and keeps the library tab; finishing with one
  // acts like a handed-over question and moves to the chat.
  EXPECT_FALSE(app->finishTour(std::nullopt));
  EXPECT_FALSE(app->showOnboarding());
  EXPECT_FALSE(app->replayingTour);
  EXPECT_EQ(app->tab(), AppTab::library);

  app->replayTour();
  EXPECT_TRUE(app->finishTour("Did I pay the vet invoice?"));
  EXPECT_EQ(app->tab(), AppTab::chat);
  EXPECT_EQ(app->store().draft(), "Did I pay the vet invoice?");
}

TEST(RecordedServerStartTest, OnlyCounts) {
  RecordedServerStart server;
  server.start();
  EXPECT_EQ(server.starts(), 1);
  NoPairedPhone phone;
  EXPECT_FALSE(phone.isPaired());
  NoFirstRunTour tour;
  // The answer is no even with the onboarding switch, which ArgumentTour above would accept.
  EXPECT_FALSE(tour.needsOnboarding(LaunchArguments{{"halyard", "--onboarding"}}));
}

}  // namespace
}  // namespace halyard
