/*
 * Checks how the tour takes over the main window and gives it back. `launch()` builds the app,
 * then the tour, then the window; a test then steers the host's controller, lets queued work
 * settle, and reads the outcome from the app, the stored defaults and the window. Two counters
 * show who started the helpers: `launchHelpers.starts` for the app's launch and `tourHelperStarts`
 * for the tour's indexing step.
 */
#include "halyard/app/tour/app_tour.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <QAction>
#include <QTabWidget>

#include "halyard/app/launch/launch_wiring.h"
#include "halyard/onboarding/access_views/messages_access_views.h"
#include "halyard/app/window/main_window.h"
#include "sources_fixture.h"
#include "testkit/halyard/fake_updater.h"
#include "testkit/halyard/widget_app.h"

namespace halyard {
namespace {

using namespace std::chrono_literals;
using Step = OnboardingStep;

struct CountingHelpers final : LaunchHelpers {
  void prepare() override {}
  void start() override { ++starts; }
  void stop() override {}
  int starts = 0;
};
struct IdleModel final : LaunchModel {
  void start() override {}
};
struct NoSource final : IndexSource {
  IndexStatus fetch(const common::CancelFlag*) override { return {}; }
};

// The app on fakes with the real tour, launch check, access monitor and main window.
class AppTourTest : public ::testing::Test, protected SourcesFixture {
 protected:
  AppTourTest() { testkit::widgetApp(); }

  ~AppTourTest() override {
    // Users go before what they use: the window calls into the tour and the app, and the tour
    // refers to the app.
    window.reset();
    tour.reset();
    app.reset();
  }

  // A test may launch again once the three pointers are reset in the destructor's order. Defaults
  // and home folder carry over, so the second launch sees what the first one stored.
  void launch(std::vector<std::string> arguments = {"halyard"}) {
    HalyardApp::Services services{main_,
                                  workers_,
                                  launchHelpers,
                                  model,
                                  server,
                                  pairing,
                                  launchCheck,
                                  nullptr,
                                  [] { return ModelState(model_state::Ready{}); },
                                  [] {
                                    return AgentResult<std::shared_ptr<AgentBackend>>(
                                        std::shared_ptr<AgentBackend>(std::make_shared<UnavailableBackend>("Not yet.")));
                                  },
                                  {},
                                  {},
                                  {},
                                  {},
                                  &index,
                                  &store(),
                                  &permissions()};
    app = std::make_unique<HalyardApp>(std::move(services), LaunchArguments{std::move(arguments)});
    app->observeNotifications(bus_);
    tour = std::make_unique<AppTour>(AppTour::Services{*app, bus_, defaults_, home_.paths(), tourModel, store(),
                                                       permissions(), index, workers_, [this] { ++tourHelperStarts; },
                                                       [this] { ++foldersOpened; }, {}});
    // The factories look `tour` up through the fixture when called, so it has to exist before the
    // window is built and shown.
    window = std::make_unique<MainWindow>(
        MainWindow::Parts{*app, bus_, updaterModel, {}, {}, {},
                          [this](QWidget* parent) { return tour->makeBanner(parent); },
                          [this](QWidget* parent) { return tour->makeHost(parent); }, {}, {},
                          [this] { permissions().start(); }});
    focusPosts = bus_.subscribe(std::string(notifications::focusComposer), [this](const QVariantMap&) { ++focused; });
    window->show();
    settle();
  }

  // Null while the tabs show, so it doubles as the test for whether the tour is up.
  OnboardingHost* host() const { return qobject_cast<OnboardingHost*>(window->onboardingHost()); }

  // Walks the tour on screen from its step to the last one.
  void walkToReady() {
    // A failed assertion here leaves only this helper, not the calling test; it keeps the loop
    // below from using a null host.
    ASSERT_NE(host(), nullptr);
    while (host()->controller().step() != Step::ready) host()->controller().advance();
    settle();
  }

  // Qt keeps `deleteLater` objects until an event loop takes them up, and `processEvents` alone
  // may not; sending those events by hand removes a dropped host before the window's children are
  // searched.
  void settleAll() {
    settle();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    settle();
  }

  // Raw text, so a change to whichever key shows. A missing file reads as an empty string.
  std::string defaultsFileText() const {
    std::ifstream in(home_.paths().defaultsFile());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  CountingHelpers launchHelpers;
  IdleModel model;
  RecordedServerStart server;
  NoPairedPhone pairing;
  OnboardingLaunchCheck launchCheck{defaults_, home_.paths()};
  FakeTourModel tourModel;
  NoSource source;
  IndexMonitor index{{source, workers_, main_, clock_}, 30s, 3s};
  testkit::FakeUpdater updater;
  UpdaterModel updaterModel{updater, main_};
  std::unique_ptr<HalyardApp> app;
  std::unique_ptr<AppTour> tour;
  std::unique_ptr<MainWindow> window;
  EventBus::Subscription focusPosts;
  int tourHelperStarts = 0;
  int foldersOpened = 0;
  int focused = 0;
};

TEST_F(AppTourTest, TheLaunchCheckDecidesBetweenTheTourAndTheTabs) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool completed;   // "onboarding.completedVersion" stored before the launch
    bool configFile;  // config.json left by an earlier run
    bool tour;
  };
  // The self-test argument outranks `--onboarding`, which outranks a finished tour; either stored
  // trace of an earlier run is enough to skip an unforced tour. The last case stores nothing, so
  // without its self-test argument it would be a first launch as well as a forced one.
  const std::vector<Case> cases{
      {"first launch", {"halyard"}, false, false, true},
      {"finished tour", {"halyard"}, true, false, false},
      {"earlier run's config.json", {"halyard"}, false, true, false},
      {"forced", {"halyard", "--onboarding"}, true, false, true},
      {"self-test beats forced", {"halyard", "--onboarding", "--selftest-index"}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's app is taken down before the stored state is wiped, as all cases share
    // one home.
    window.reset();
    tour.reset();
    app.reset();
    launchHelpers.starts = 0;
    defaults_.remove(defaults_keys::onboardingCompletedVersion);
    std::filesystem::remove(home_.paths().configFile());
    if (c.completed) defaults_.setInteger(defaults_keys::onboardingCompletedVersion, 1);
    if (c.configFile) home_.write(".local/share/vellmar/config.json", "{}");

    launch(c.arguments);
    EXPECT_EQ(app->showOnboarding(), c.tour);
    EXPECT_EQ(host() != nullptr, c.tour);
    EXPECT_EQ(window->centralWidget()->findChild<QTabWidget*>()->isVisible(), !c.tour);
    // Under the tour the helpers wait for its indexing step.
    EXPECT_EQ(launchHelpers.starts, c.tour ? 0 : 1);
    EXPECT_TRUE(window->welcomeTourAction()->isEnabled());
  }
}

TEST_F(AppTourTest, AFirstRunEndsInTheTabsWithTheTourRecordedAndTheHelpersStartedOnce) {
  messageDatabase();
  readable_ = true;
  launch();
  ASSERT_NE(host(), nullptr);
  EXPECT_FALSE(host()->controller().replay());
  walkToReady();
  EXPECT_EQ(tourHelperStarts, 1);  // the indexing step, on a worker
  // Taken after the walk, so the later comparison counts only probes made from the finish on.
  const int probes = probes_;

  host()->controller().finishWithQuestion("What did I save about the lease?");
  settleAll();
  EXPECT_FALSE(app->showOnboarding());
  EXPECT_EQ(window->onboardingHost(), nullptr);
  EXPECT_TRUE(window->findChildren<OnboardingHost*>().isEmpty());
  EXPECT_EQ(completed(), 1);
  EXPECT_EQ(farthest(), "ready");
  EXPECT_EQ(app->store().draft(), "What did I save about the lease?");
  EXPECT_EQ(focused, 1);
  EXPECT_EQ(tourHelperStarts, 1);
  // The tour already started the helpers, so the app must not start them again on the way to the
  // tabs.
  EXPECT_EQ(launchHelpers.starts, 0);
  // The finished tour's "SettingsStore.changed" has the monitor look again.
  EXPECT_GT(probes_, probes);

  // The next launch goes straight to the tabs.
  window.reset();
  tour.reset();
  app.reset();
  // Nothing is stored in between: the version recorded by the finished tour is what decides this
  // launch. The launch count below goes from 0 to 1.
  launch();
  EXPECT_EQ(host(), nullptr);
  EXPECT_EQ(launchHelpers.starts, 1);
}

TEST_F(AppTourTest, AReplayFromTheHelpMenuWritesNothingAndStartsNothing) {
  defaults_.setInteger(defaults_keys::onboardingCompletedVersion, 1);
  // A step short of the last, so a replay that recorded its progress would change the defaults
  // file.
  defaults_.setString(defaults_keys::onboardingFarthestStep, "messages");
  launch();
  ASSERT_EQ(host(), nullptr);
  app->store().setDraft("half typed");
  app->setTab(AppTab::library);
  settle();
  // These baselines follow the test's own edits, leaving only the replay to alter them.
  const std::string before = defaultsFileText();
  const int posted = posted_;
  const int starts = launchHelpers.starts;

  window->welcomeTourAction()->trigger();
  settle();
  ASSERT_NE(host(), nullptr);
  EXPECT_TRUE(host()->controller().replay());
  EXPECT_EQ(host()->controller().step(), Step::welcome);
  walkToReady();
  host()->controller().finish();
  settleAll();

  EXPECT_FALSE(app->showOnboarding());
  EXPECT_FALSE(app->replayingTour);
  EXPECT_EQ(defaultsFileText(), before);
  EXPECT_EQ(posted_, posted);
  EXPECT_EQ(tourHelperStarts, 0);
  EXPECT_EQ(launchHelpers.starts, starts);
  // The window comes back as it was left.
  EXPECT_EQ(app->tab(), AppTab::library);
  EXPECT_EQ(app->store().draft(), "half typed");
  // The replay ended without a question, so the draft stays and nothing asks for the keyboard.
  EXPECT_EQ(focused, 0);

  // A second replay gets a host of its own, again from the start.
  window->welcomeTourAction()->trigger();
  settle();
  ASSERT_NE(host(), nullptr);
  EXPECT_TRUE(host()->controller().replay());
  EXPECT_EQ(host()->controller().step(), Step::welcome);
}

TEST_F(AppTourTest, TheChatBannerFollowsTheMonitorStartedWhenTheWindowFirstShows) {
  defaults_.setInteger(defaults_keys::onboardingCompletedVersion, 1);
  messageDatabase();
  readable_ = false;
  launch();
  auto* banner = window->findChild<MessagesAccessBanner*>();
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(permissions().messagesAccess(), MessagesAccess::blocked);
  EXPECT_TRUE(banner->isVisible());
  EXPECT_TRUE(permissions().isPolling());

  // A second showing does not start the monitor again.
  const int probes = probes_;
  window->hide();
  window->show();
  settle();
  EXPECT_EQ(probes_, probes);

  readable_ = true;
  // The fixture's executor is moved on by one poll interval, so the monitor looks again without
  // real waiting.
  main_.advance(PermissionMonitor::kPollInterval);
  settle();
  EXPECT_EQ(permissions().messagesAccess(), MessagesAccess::granted);
  EXPECT_FALSE(banner->isVisible());
  // Comparing the whole list also rules out a second start.
  EXPECT_EQ(etlStarts_, std::vector<std::string>{"imessage"});
}

}  // namespace
}  // namespace halyard
