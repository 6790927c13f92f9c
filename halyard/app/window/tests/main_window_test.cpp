/*
 * Drives MainWindow and SettingsWindow with a real HalyardApp and EventBus, over fakes for the
 * launch work, the updater and the backend. Work queued on the executor or the workers waits until
 * a test calls settle(), so the usual path is to post or trigger, settle, then look at the
 * widgets. The quit test also runs the real event loop, through runAppLoopWhile. The fixture's
 * window gets no view factories, so these tests see the built-in views; the tour test puts a
 * window with a tour factory in its place.
 */
#include "halyard/app/window/main_window.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTextBrowser>
#include <QToolBar>
#include <QMenuBar>
#include <QPointer>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include "halyard/base/foundation/app_quit.h"

#include "halyard/app/window/chat_stand_in.h"
#include "halyard/app/window/settings_window.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/fake_updater.h"
#include "testkit/halyard/manual_executor.h"
#include "testkit/halyard/queued_workers.h"
#include "testkit/halyard/screenshot.h"
#include "testkit/halyard/widget_app.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

// The calls do nothing, so a HalyardApp can be built and used without launching a helper.
struct CountingHelpers final : LaunchHelpers {
  void prepare() override {}
  void start() override {}
  void stop() override {}
};
struct CountingModel final : LaunchModel {
  void start() override {}
};

using testkit::FakeUpdater;

class MainWindowTest : public ::testing::Test {
 protected:
  MainWindowTest() {
    // Comes first because Qt needs its application object before a widget is made; this is also
    // why the window is created in the body.
    testkit::widgetApp();
    HalyardApp::Services services{main,
                                  workers,
                                  helpers,
                                  model,
                                  server,
                                  pairing,
                                  tour,
                                  nullptr,
                                  [] { return ModelState(model_state::Ready{}); },
                                  [] {
                                    // The backend offered is one that cannot answer. Its text,
                                    // "Not yet.", is what the blocker and the failed message are
                                    // checked for below.
                                    return AgentResult<std::shared_ptr<AgentBackend>>(
                                        std::shared_ptr<AgentBackend>(std::make_shared<UnavailableBackend>("Not yet.")));
                                  },
                                  {},
                                  {},
                                  {},
                                  {}};
    app = std::make_unique<HalyardApp>(std::move(services), LaunchArguments{{"halyard"}});
    // Lets a startConversation posted on the bus reach the app.
    app->observeNotifications(bus);
    // Parts is filled by position: the eighth value is the tour's view, the ninth opens the
    // settings, the tenth runs the chat tasks and the eleventh runs at the first showing. A new
    // field in the middle shifts the rest.
    window = std::make_unique<MainWindow>(MainWindow::Parts{*app, bus, updaterModel, {}, {}, {}, {}, {},
                                                            [this] { ++settingsOpened; }, [this] { ++chatTasks; }, {}});
  }

  // Repeats because finished work can queue more on the other side. The sum makes both queues run
  // in each round, where || could skip the second. Qt's own posted events are handled last, and
  // work they queue waits for the next call.
  void settle() {
    while (workers.drain() + main.runPending() > 0) {
    }
    QCoreApplication::processEvents();
  }

  // The title is compared as set, mnemonic included, so ask for "&File" and not "File". Gives null
  // when no menu matches.
  QMenu* menu(const QString& title) {
    for (QAction* action : window->menuBar()->actions()) {
      if (action->text() == title) return action->menu();
    }
    return nullptr;
  }

  // Declaration order matters: members are destroyed in reverse, so the window goes first, then
  // the app, then the services and bus they refer to. updaterModel must likewise follow updater
  // and main.
  testkit::FakeClock clock;
  testkit::ManualExecutor main{clock};
  testkit::QueuedWorkers workers;
  CountingHelpers helpers;
  CountingModel model;
  RecordedServerStart server;
  NoPairedPhone pairing;
  NoFirstRunTour tour;
  EventBus bus;
  FakeUpdater updater;
  UpdaterModel updaterModel{updater, main};
  std::unique_ptr<HalyardApp> app;
  std::unique_ptr<MainWindow> window;
  int settingsOpened = 0, chatTasks = 0;
};

TEST_F(MainWindowTest, IsTheBrambleWindowWithItsTabsAndRefusesToShrink) {
  EXPECT_EQ(window->objectName(), "main");
  EXPECT_EQ(window->windowTitle(), "Bramble");
  EXPECT_EQ(window->size(), QSize(700, 600));
  ASSERT_EQ(window->tabs()->count(), 2);
  EXPECT_EQ(window->tabs()->tabText(0), "Chat");
  EXPECT_EQ(window->tabs()->tabText(1), "Library");
  EXPECT_EQ(window->settingsAction()->toolTip(), "Choose what the assistant can see");

  window->show();
  // Both sides are under the minimum of 560 by 520, so Qt raises each to it.
  window->resize(300, 200);
  EXPECT_EQ(window->size(), QSize(560, 520));
  // Closing hides the window; it stays to be brought back.
  window->close();
  EXPECT_FALSE(window->isVisible());
  window->show();
  EXPECT_TRUE(window->isVisible());
}

// The window drawn (into HALYARD_SCREENSHOT_DIR when set, for a person).
TEST_F(MainWindowTest, DrawsItsChatAndLibraryTabs) {
  testkit::TempDir shots("main-window-shots");
  window->show();
  for (const auto& [tab, name] : {std::pair{0, "main-window-chat"}, std::pair{1, "main-window-library"}}) {
    window->tabs()->setCurrentIndex(tab);
    // Lets the newly chosen tab be laid out and painted before it is captured.
    QCoreApplication::processEvents();
    EXPECT_TRUE(testkit::saveScreenshot(*window, QString::fromStdString(shots.path().string()), name));
  }
}

// What the secret store tells the user (that Bramble asks the keyring, and why) shows at the
// window's foot; nothing shows before.
TEST_F(MainWindowTest, TheSecretStoresWordShowsAtTheWindowsFoot) {
  window->show();
  EXPECT_EQ(window->secretsNotice(), QString());
  // There is no settle() before the check: the handler is expected to have run when post()
  // returns.
  bus.post(notifications::secretsNotice, {{"text", QStringLiteral("Bramble is asking your keyring to keep a secret.")}});
  EXPECT_EQ(window->secretsNotice(), QStringLiteral("Bramble is asking your keyring to keep a secret."));
}

TEST_F(MainWindowTest, TheChatTasksRunOnceWhenTheChatTabFirstShows) {
  // With Library chosen before the first showing, the window becomes visible without the chat
  // being seen, so the count stays 0. Choosing tab 0 meets the last condition and gives 1; leaving
  // and coming back finds the tasks already run.
  app->setTab(AppTab::library);
  window->show();
  EXPECT_EQ(chatTasks, 0);
  EXPECT_EQ(window->tabs()->currentIndex(), 1);
  window->tabs()->setCurrentIndex(0);
  EXPECT_EQ(app->tab(), AppTab::chat);
  EXPECT_EQ(chatTasks, 1);
  window->tabs()->setCurrentIndex(1);
  window->tabs()->setCurrentIndex(0);
  EXPECT_EQ(chatTasks, 1);
}

TEST_F(MainWindowTest, StartConversationFillsTheDraftInTheChatTabAndFocusesTheComposer) {
  window->show();
  // A widget reports hasFocus() only inside the active window, so the focus check below depends on
  // this.
  QApplication::setActiveWindow(window.get());
  app->setTab(AppTab::library);
  settle();
  ASSERT_EQ(window->tabs()->currentIndex(), 1);

  bus.post(notifications::startConversation, {{"prompt", QStringLiteral("What does the lease say about pets?")}});
  settle();
  EXPECT_EQ(window->tabs()->currentIndex(), 0);
  auto* composer = window->findChild<QLineEdit*>("composer");
  ASSERT_NE(composer, nullptr);
  EXPECT_EQ(composer->text(), "What does the lease say about pets?");
  EXPECT_TRUE(composer->hasFocus());
  // The prompt is put in the draft and not sent.
  EXPECT_TRUE(app->store().messages().empty());

  // Without a "prompt" key the notification leaves the draft as it was.
  bus.post(notifications::startConversation, {{"question", QStringLiteral("ignored")}});
  settle();
  EXPECT_EQ(composer->text(), "What does the lease say about pets?");
}

// Runs the app's own event loop until it ends, with `act` run once it is running; a loop that
// is still running after a generous bound is ended with status 99 so a broken quit fails the
// test instead of hanging it.
int runAppLoopWhile(const std::function<void()>& act) {
  // A zero timer fires once exec() is running. Called directly, a quit would come before the loop
  // starts and have no effect on it.
  QTimer::singleShot(0, act);
  // A local, so it is gone when the function returns and cannot end a later loop.
  QTimer bound;
  bound.setSingleShot(true);
  QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  bound.start(10000);
  return QApplication::exec();
}

// A window that stays on screen when asked to close, as a window system may leave the main
// window when its close is refused.
class RefusesToClose final : public QWidget {
 protected:
  void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

// The main window refuses every close (it hides), so a quit that asks the windows first can
// leave the app running with its helpers; every Quit the user has must end the loop all the
// same, after the user has used the window.
TEST_F(MainWindowTest, QuitEndsTheAppWhileTheWindowRefusesToClose) {
  RefusesToClose stubborn;
  stubborn.show();
  window->show();
  window->activateWindow();
  // A real click on the Chat tab, so that the quits are tried on a window that has been used.
  QTest::mouseClick(window->tabs()->tabBar(), Qt::LeftButton, {}, window->tabs()->tabBar()->tabRect(0).center());
  settle();

  struct Case {
    const char* what;
    std::function<void()> quit;
  };
  // The menu action, its shortcut and a bare quitApp() are tried separately, as a shortcut can
  // break while its action still works.
  const std::vector<Case> cases{
      {"File › Quit Bramble", [this] { window->quitAction()->trigger(); }},
      {"Ctrl+Q", [this] { QTest::keyClick(window.get(), Qt::Key_Q, Qt::ControlModifier); }},
      {"the status item's quit", [] { quitApp(); }},
  };
  // Each case shows the window again and starts a loop of its own, since the one before has ended.
  // 0 is a normal quit; 99 means the bound ran out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window->show();
    settle();
    EXPECT_EQ(runAppLoopWhile(c.quit), 0);
  }
  QMenu* file = menu("&File");
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->actions().contains(window->quitAction()));
  EXPECT_EQ(window->quitAction()->text(), "Quit Bramble");
  EXPECT_EQ(window->quitAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
}

TEST_F(MainWindowTest, TheMenusAndTheSettingsAction) {
  QMenu* file = menu("&File");
  QMenu* help = menu("&Help");
  ASSERT_TRUE(file && help);
  EXPECT_EQ(window->newConversationAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_N));
  EXPECT_EQ(help->actions().at(0)->text(), "Check for Updates\u2026");
  EXPECT_EQ(help->actions().at(1)->text(), "Welcome Tour");
  EXPECT_TRUE(help->actions().contains(window->aboutAction()));
  EXPECT_EQ(window->aboutAction()->text(), "About Bramble");
  EXPECT_FALSE(window->welcomeTourAction()->isEnabled());  // no tour yet

  // Gives New Conversation something to clear; an empty draft would pass without it doing
  // anything.
  app->store().setDraft("half typed");
  window->newConversationAction()->trigger();
  EXPECT_EQ(app->store().draft(), "");

  window->settingsAction()->trigger();
  EXPECT_EQ(settingsOpened, 1);
}

TEST_F(MainWindowTest, EachShowingOfTheTourGetsAHostOfItsOwn) {
  int hosts = 0, firstShown = 0;
  // The new window is complete before the assignment destroys the fixture's, so for a moment both
  // follow the same app.
  window = std::make_unique<MainWindow>(MainWindow::Parts{*app, bus, updaterModel, {}, {}, {}, {},
                                                          [&](QWidget* parent) {
                                                            ++hosts;
                                                            return new QLabel(QStringLiteral("tour"), parent);
                                                          },
                                                          {}, {}, [&] { ++firstShown; }});
  EXPECT_TRUE(window->welcomeTourAction()->isEnabled());
  EXPECT_EQ(hosts, 0);  // no tour at this launch
  EXPECT_EQ(window->onboardingHost(), nullptr);
  // Shown twice, to see that firstShown does not repeat.
  window->show();
  window->hide();
  window->show();
  EXPECT_EQ(firstShown, 1);

  // Two rounds, because one could not tell a fresh host from a reused one: the factory count must
  // go to 1 and then 2.
  for (int showing = 1; showing <= 2; ++showing) {
    window->welcomeTourAction()->trigger();
    EXPECT_EQ(hosts, showing);
    // A QPointer turns null when its widget is destroyed, which lets the last check of the round
    // see the deletion itself.
    QPointer<QWidget> host = window->onboardingHost();
    ASSERT_TRUE(host);
    EXPECT_TRUE(host->isVisible());
    EXPECT_FALSE(window->tabs()->isVisible());
    EXPECT_FALSE(window->findChild<QToolBar*>("mainToolbar")->isVisible());
    app->finishTour(std::nullopt);
    EXPECT_EQ(window->onboardingHost(), nullptr);
    EXPECT_TRUE(window->tabs()->isVisible());
    EXPECT_TRUE(window->findChild<QToolBar*>("mainToolbar")->isVisible());
    // deleteLater() waits for an event loop, and none is running here, so the pending deletions
    // are delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(host);
  }
}

TEST_F(MainWindowTest, CheckForUpdatesFollowsTheUpdater) {
  QAction* check = window->checkForUpdatesAction();
  EXPECT_FALSE(check->isEnabled());
  // The updater's word passes through the executor on its way to the action, so it shows after
  // settle().
  updater.handler(true);
  settle();
  EXPECT_TRUE(check->isEnabled());
  check->trigger();
  EXPECT_EQ(updater.checks, 1);
  updater.handler(false);
  settle();
  EXPECT_FALSE(check->isEnabled());
}

TEST_F(MainWindowTest, TheStandInShowsTheBlockerAndSendsTheDraft) {
  auto* chat = window->findChild<ChatStandIn*>();
  ASSERT_NE(chat, nullptr);
  app->store().refreshBlocker();
  settle();
  EXPECT_EQ(chat->blocker()->text(), "Not yet.");
  QTest::keyClicks(chat->composer(), "Hello?");
  QTest::keyClick(chat->composer(), Qt::Key_Return);
  settle();
  // Sending still adds two messages when the backend is unavailable; the second carries the
  // failure.
  ASSERT_EQ(app->store().messages().size(), 2u);
  EXPECT_EQ(app->store().messages()[1].failure, "Not yet.");
  EXPECT_TRUE(chat->transcript()->toPlainText().contains("Not yet."));
}

TEST(SettingsWindowTest, ShowsItsContentOrANote) {
  testkit::widgetApp();
  // An empty factory leads to the note. The one below must be called exactly once, by the
  // constructor, before the window is ever presented.
  SettingsWindow empty({});
  EXPECT_EQ(empty.windowTitle(), "Settings");
  int made = 0;
  SettingsWindow withPane([&](QWidget* parent) {
    ++made;
    return new QWidget(parent);
  });
  EXPECT_EQ(made, 1);
}

// The first showing is centred on the window it was opened from, not left at the corner.
TEST_F(MainWindowTest, SettingsOpenCentredOverTheMainWindow) {
  // Away from the corner, so a centred window and one left at the origin end up in different
  // places.
  window->move(200, 150);
  window->show();
  window->activateWindow();
  // present() asks QApplication::activeWindow(), and activateWindow() is just a request to the
  // window system, so the active window is set outright.
  QApplication::setActiveWindow(window.get());
  SettingsWindow settings({});
  settings.present();
  const QPoint offset = settings.frameGeometry().center() - window->frameGeometry().center();
  // Leaves room for integer halving and frames. With no frame, a 560 wide window at x has its
  // centre at x + 279 while present() subtracts 280, so it lands one pixel off on each axis, a
  // length of 2.
  EXPECT_LE(offset.manhattanLength(), 4) << offset.x() << "," << offset.y();
  EXPECT_NE(settings.pos(), QPoint(0, 0));
}

}  // namespace
}  // namespace halyard
