/*
 * Checks shortcut parsing, the search for the main window, and the controller's behaviour where
 * neither a tray nor an X11 grab exists. The fixture supplies a store, a bus and actions that only
 * count their calls, so a test can follow a click or a bringToFront call to its effect. Expected
 * log lines are compared word for word, so a change to the controller's messages must be made here
 * too.
 */
#include "halyard/app/quickaccess/quick_access_controller.h"
#include "halyard/app/quickaccess/x11_hot_key.h"

#include <gtest/gtest.h>

#include <QMainWindow>
#include <QMenu>

#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/log_capture.h"
#include "testkit/halyard/manual_executor.h"
#include "testkit/halyard/queued_workers.h"
#include "testkit/halyard/widget_app.h"

namespace halyard {
namespace {

class QuickAccessTest : public ::testing::Test {
 protected:
  // Widgets need an application object first. This body runs before any test body, so make() and
  // the windows in the tests come after it.
  QuickAccessTest() { testkit::widgetApp(); }

  std::unique_ptr<QuickAccessController> make() {
    // hotKey is left out of the braces and keeps its default, Alt+Space. The actions capture the
    // fixture, so the controller must not outlive it.
    return std::make_unique<QuickAccessController>(
        store, bus,
        QuickAccessController::Actions{[this] { ++reopened; }, [this] { ++settingsOpened; }, [this] { ++quits; }});
  }

  testkit::FakeClock clock;
  // Members are built in declaration order: the executor needs the clock, and the store needs both
  // executors.
  testkit::ManualExecutor main{clock};
  testkit::QueuedWorkers workers;
  ChatStore store{{main, workers, nullptr, {}}, std::make_shared<UnavailableBackend>("none")};
  EventBus bus;
  int reopened = 0, settingsOpened = 0, quits = 0;
};

// The shortcut is a setting, since window managers keep Alt+Space for themselves.
TEST(KeyCombinationTest, ReadsWhatTheUserWrites) {
  struct Case {
    const char* text;
    std::optional<KeyCombination> expected;
  };
  // Equality also covers the text, so each row checks the normalized spelling as well as the bits.
  // " ctrl + alt + b " must give 4 | 8 = 12 and "Ctrl+Alt+B". "Alt+F1" fails because a key other
  // than Space must be a single character.
  const Case cases[] = {
      {"Alt+Space", KeyCombination{8, 0x20, "Alt+Space"}},
      {" ctrl + alt + b ", KeyCombination{4 | 8, 'b', "Ctrl+Alt+B"}},
      {"Super+Space", KeyCombination{64, 0x20, "Super+Space"}},
      {"Shift+Meta+7", KeyCombination{1 | 64, '7', "Shift+Super+7"}},
      {"Control+K", KeyCombination{4, 'k', "Ctrl+K"}},
      {"off", KeyCombination{0, 0, "off"}},
      {"NONE", KeyCombination{0, 0, "off"}},
      {"Space", std::nullopt},  // no modifier: it would take the key from every program
      {"Alt+", std::nullopt},
      {"Hyper+Space", std::nullopt},
      {"Alt+F1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseHotKey(c.text), c.expected) << c.text;
}

// Under the offscreen platform no grab is possible: the probe says so instead of naming the key.
TEST_F(QuickAccessTest, WithoutAGrabTheShortcutIsReportedMissing) {
  EXPECT_EQ(QuickAccessController::availableHotKey("Alt+Space"), std::nullopt);
  // This one fails in the parser, before a grab is tried; the line above parses and fails at the
  // platform check.
  EXPECT_EQ(QuickAccessController::availableHotKey("not a key"), std::nullopt);
}

TEST_F(QuickAccessTest, FindsTheMainWindowByNameThenByTitle) {
  struct Window {
    const char* name;
    const char* title;
    Qt::WindowType type;
  };
  struct Case {
    std::vector<Window> windows;
    int expected;  // index into windows, -1 for none
  };
  // The second case has the title on both windows, and the name decides for the later one. The
  // fourth has matching names and titles, but a pop-up and a tool window are skipped before either
  // is compared.
  const std::vector<Case> cases{
      {{{"settings", "Settings", Qt::Window}, {"main", "Something", Qt::Window}}, 1},
      {{{"other", "Bramble", Qt::Window}, {"main-2", "Bramble", Qt::Window}}, 1},
      {{{"other", "Bramble", Qt::Window}, {"x", "Other", Qt::Window}}, 0},
      {{{"main-popup", "Bramble", Qt::Popup}, {"main-tool", "Bramble", Qt::Tool}}, -1},
      {{{"mainly", "Settings", Qt::Window}}, 0},
      {{}, -1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Owned by the loop body, so each case's windows are gone before the next search of the
    // top-level widgets. They are never shown: the search finds hidden windows too.
    std::vector<std::unique_ptr<QWidget>> made;
    for (const auto& w : cases[i].windows) {
      made.push_back(std::make_unique<QWidget>(nullptr, w.type));
      made.back()->setObjectName(QString::fromLatin1(w.name));
      made.back()->setWindowTitle(QString::fromLatin1(w.title));
    }
    QWidget* expected = cases[i].expected < 0 ? nullptr : made[cases[i].expected].get();
    EXPECT_EQ(QuickAccessController::mainWindow(), expected) << "case " << i;
  }
}

TEST_F(QuickAccessTest, BringsAHiddenWindowBackOrReopensAGoneOneAndFocusesTheComposer) {
  // Must exist before make(), because the constructor writes the lines checked at the end.
  testkit::HalyardLogCapture log;
  auto controller = make();
  int focus = 0;
  auto counting = bus.subscribe(std::string(notifications::focusComposer), [&](const QVariantMap&) { ++focus; });

  // No main window exists yet, so this takes the reopen path; the focus request is still posted.
  controller->bringToFront();
  EXPECT_EQ(reopened, 1);
  EXPECT_EQ(focus, 1);

  QMainWindow window;
  window.setObjectName("main");
  // Minimized and then hidden, so bringToFront has both states to undo. The reopen count must stay
  // at 1.
  window.showMinimized();
  window.hide();
  controller->bringToFront();
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.isMinimized());
  EXPECT_EQ(reopened, 1);
  EXPECT_EQ(focus, 2);

  // Offscreen there is no tray host and no X11 grab: the controller says so and goes on. A hot
  // key the desktop keeps is how many desktops are, not an error to log at every launch.
  EXPECT_FALSE(controller->hasStatusItem());
  EXPECT_FALSE(controller->hotKeyRegistered());
  // Status -1 is the value registerKey starts with, kept because the platform is not xcb. The zero
  // frame comes from the empty QRect used when there is no icon.
  EXPECT_EQ(log.lines(LogCategory::quickaccess),
            (std::vector<std::string>{"Alt+Space belongs to the desktop here (grab status -1); the status icon brings "
                                      "Bramble forward, and another shortcut can be set as quickAccess.hotKey",
                                      "ready: statusItem=0 at={{0, 0}, {0, 0}} hotkey=0"}));
  EXPECT_EQ(log.errors(), std::vector<std::string>{});
}

TEST_F(QuickAccessTest, TheMenuStartsAConversationOpensSettingsAndQuits) {
  auto controller = make();
  QStringList titles;
  for (QAction* action : controller->menu()->actions()) titles << (action->isSeparator() ? "-" : action->text());
  EXPECT_EQ(titles, (QStringList{"New Conversation", "Settings\u2026", "-", "Quit Bramble"}));

  store.setDraft("half typed");
  controller->menu()->actions()[0]->trigger();
  // The draft is emptied by the store's newConversation, which shows that the menu entry reached
  // the store.
  EXPECT_EQ(store.draft(), "");
  // The controller's own menu is a top-level widget too, but mainWindow skips menus, so nothing is
  // found.
  EXPECT_EQ(reopened, 1);  // brought forward: no window here, so reopened
  controller->menu()->actions()[1]->trigger();
  // Index 3, since the separator takes index 2.
  controller->menu()->actions()[3]->trigger();
  EXPECT_EQ(settingsOpened, 1);
  EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace halyard
