#pragma once
// The main window: "Bramble", the Chat and Library tabs over the app's state, a toolbar with
// the phone-link indicator and the Settings action, and the File and Help menus. Closing it
// hides it (the status item and the hot key bring it back); File › Quit Bramble (Ctrl+Q) ends
// the app. The tab widgets come from the
// chat and library views; until those exist, stand-ins fill their slots.

#include <functional>

#include <QMainWindow>

#include "halyard/base/foundation/event_bus.h"
#include "halyard/app/launch/halyard_app.h"
#include "halyard/app/updates/updater_model.h"

class QAction;
class QLabel;
class QStackedWidget;
class QTabWidget;
class QToolBar;

namespace halyard {

class MainWindow final : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr int kWidth = 700, kHeight = 600;
  static constexpr int kMinimumWidth = 560, kMinimumHeight = 520;

  using ViewFactory = std::function<QWidget*(QWidget* parent)>;
  struct Parts {
    HalyardApp& app;
    EventBus& bus;
    UpdaterModel& updater;
    ViewFactory chatView;          // nothing: the stand-in chat
    ViewFactory libraryView;       // nothing: a placeholder
    ViewFactory phoneIndicator;    // nothing: an empty slot
    ViewFactory chatBanners;       // the Messages-access and phone-work banners; nothing: none
    // The tour host, made anew each time the tour takes the window (so a replay gets a host of
    // its own) and dropped when it ends; nothing: a placeholder, and no "Welcome Tour".
    ViewFactory onboardingView;
    std::function<void()> openSettings;
    // The chat tab's start-up work (self-tests, quick access, permission monitor), run the
    // first time the chat tab shows.
    std::function<void()> chatTabShown;
    // Run once, the first time the window shows (the Messages-access monitor starts here).
    std::function<void()> firstShown;
  };

  explicit MainWindow(Parts parts, QWidget* parent = nullptr);
  ~MainWindow() override;

  QTabWidget* tabs() const { return tabs_; }
  QAction* newConversationAction() const { return newConversation_; }
  QAction* quitAction() const { return quit_; }
  QAction* checkForUpdatesAction() const { return checkForUpdates_; }
  QAction* welcomeTourAction() const { return welcomeTour_; }
  QAction* aboutAction() const { return about_; }
  QAction* settingsAction() const { return settings_; }
  // The tour host on screen, or nothing while the tabs show.
  QWidget* onboardingHost() const { return parts_.app.showOnboarding() ? onboarding_ : nullptr; }
  // The secret store's latest word to the user at the window's foot; empty when none shows.
  QString secretsNotice() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void buildMenus();
  void buildToolbar();
  void followTab();
  void followOnboarding();
  void maybeRunChatTasks();

  Parts parts_;
  EventBus::Subscription secretsNotices_;
  QLabel* secretsNotice_ = nullptr;
  QStackedWidget* root_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QToolBar* toolbar_ = nullptr;
  QWidget* onboarding_ = nullptr;
  QAction* newConversation_ = nullptr;
  QAction* quit_ = nullptr;
  QAction* checkForUpdates_ = nullptr;
  QAction* welcomeTour_ = nullptr;
  QAction* about_ = nullptr;
  QAction* settings_ = nullptr;
  bool chatTasksRan_ = false;
  bool shownBefore_ = false;
};

}  // namespace halyard
