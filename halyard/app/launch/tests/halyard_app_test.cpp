#include <gtest/gtest.h>

#include "halyard/launch/halyard_app.h"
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

struct Pairing final : PairedPhone {
  bool paired = false;
  bool isPaired() override { return paired; }
};

// The tour's rule as the first-run tour will apply it.
struct ArgumentTour final : FirstRunTour {
  bool needsOnboarding(const LaunchArguments& arguments) override {
    return !arguments.hasPrefix(kSelfTestPrefix) && arguments.has(kOnboarding);
  }
};

class HalyardAppTest : public ::testing::Test {
 protected:
  std::unique_ptr<HalyardApp> launch(std::vector<std::string> args, BackendFactory makeBackend = nullptr) {
    args.insert(args.begin(), "/usr/bin/halyard");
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
                                    quit_ = std::move(fn);
                                  },
                                  [this] { log_.push_back("punch selftest"); },
                                  [this] { log_.push_back("phonelink selftest"); },
                                  [this] { log_.push_back("model selftest"); }};
    auto app = std::make_unique<HalyardApp>(std::move(services), LaunchArguments{std::move(args)});
    log_.push_back("-- launched");
    while (workers_.drain() + main_.runPending() > 0) {
    }
    return app;
  }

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
  const Log normal{"prepare helpers", "observe quit", "make backend", "-- launched", "start helpers", "start model"};
  const Log normalWithServer{"prepare helpers", "observe quit", "make backend", "start server", "-- launched",
                             "start helpers",   "start model"};
  struct Case {
    std::vector<std::string> args;
    Log steps;
    bool tour;
  };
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
    log_.clear();
    auto app = launch(c.args);
    EXPECT_EQ(log_, c.steps) << ::testing::PrintToString(c.args);
    EXPECT_EQ(app->showOnboarding(), c.tour) << ::testing::PrintToString(c.args);
    EXPECT_EQ(app->tab, AppTab::chat);
  }
}

TEST_F(HalyardAppTest, APairedPhoneStartsTheServerAndQuitStopsTheHelpers) {
  pairing_.paired = true;
  auto app = launch({});
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "start server"), 1);
  ASSERT_TRUE(quit_);
  log_.clear();
  quit_();
  EXPECT_EQ(log_, Log{"stop helpers"});
}

TEST_F(HalyardAppTest, DiagnosticChatCannotAnswer) {
  auto app = launch({"--selftest-punch"});
  EXPECT_TRUE(app->isDiagnosticRun());
  EXPECT_EQ(app->store().blocker(), "Diagnostic instance.");
}

TEST_F(HalyardAppTest, ABackendThatCannotBeBuiltFailsEveryTurnWithItsReason) {
  auto app = launch({}, [] {
    return AgentResult<std::shared_ptr<AgentBackend>>(common::fail(AgentError::config("bad inference url: ::nope")));
  });
  EXPECT_EQ(app->store().blocker(), "bad inference url: ::nope");
  const auto events = app->store().backend()->stream({ChatMessage(ChatMessage::Role::user, "hi")}).collect();
  EXPECT_EQ(events, (std::vector<AgentEvent>{events::Failed{"bad inference url: ::nope"}, events::Done{}}));

  app->store().setDraft("hi");
  app->store().send();
  while (workers_.drain() + main_.runPending() > 0) {
  }
  EXPECT_EQ(app->store().messages().at(1).failure, "bad inference url: ::nope");
}

TEST_F(HalyardAppTest, AHandedOverQuestionStartsAFreshConversationUnsent) {
  auto app = launch({});
  app->store().setDraft("half typed");
  app->tab = AppTab::library;
  EXPECT_FALSE(app->startConversation(std::nullopt));
  EXPECT_EQ(app->tab, AppTab::library);
  EXPECT_EQ(app->store().draft(), "half typed");

  EXPECT_TRUE(app->startConversation("What's due this week?"));
  EXPECT_EQ(app->tab, AppTab::chat);
  EXPECT_EQ(app->store().draft(), "What's due this week?");
  EXPECT_TRUE(app->store().messages().empty());
  EXPECT_FALSE(app->store().isWorking());
}

TEST(RecordedServerStartTest, OnlyCounts) {
  RecordedServerStart server;
  server.start();
  EXPECT_EQ(server.starts(), 1);
  NoPairedPhone phone;
  EXPECT_FALSE(phone.isPaired());
  NoFirstRunTour tour;
  EXPECT_FALSE(tour.needsOnboarding(LaunchArguments{{"halyard", "--onboarding"}}));
}

}  // namespace
}  // namespace halyard
