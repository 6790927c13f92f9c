#pragma once
// The tour on screen: the page of the current step (or, while the machine cannot run the model,
// the unsupported page over every step), rebuilt from the page models whenever the step, the
// model's state, the settings, the access monitor or the index status change. Return presses
// the page's enabled default button. OnboardingHost is what the main window shows: it makes the
// controller for a first run or a replay and hands the user's way out back to the app.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QVBoxLayout>
#include <QWidget>

#include "halyard/library/index_monitor/index_monitor.h"
#include "halyard/onboarding/tour/onboarding_controller.h"
#include "halyard/onboarding/permissions/permission_monitor.h"
#include "halyard/onboarding/tour/tour_model.h"
#include "halyard/onboarding/tour/tour_pages.h"
#include "halyard/onboarding/tour/tour_sources.h"
#include "halyard/base/settings/settings_store.h"

namespace halyard {

struct TourViewServices {
  TourModel& model;
  SettingsStore& settings;
  PermissionMonitor& permissions;
  IndexMonitor& index;
  const AppPaths& paths;
  std::function<void()> quit;                // "Quit Bramble"; none: the application quits
  std::function<void()> openDatabaseFolder;  // none: the desktop's file manager
  std::function<void()> chooseFolders;       // none: the folder dialog
  // The shortcut that works here, or nothing (ReadyPage::tips); none: "Alt+Space".
  std::function<std::optional<std::string>()> hotKey;
};

class OnboardingView final : public QWidget {
  Q_OBJECT

 public:
  OnboardingView(OnboardingController& controller, TourViewServices services, QWidget* parent = nullptr);
  ~OnboardingView() override;

  // The buttons of the page on screen, as its model gave them.
  const std::vector<TourButton>& buttons() const { return buttons_; }
  bool showsUnsupportedPage() const { return unsupported_; }
  QWidget* page() const { return page_; }
  // Builds the page for the present state now (changes are otherwise drawn on the next turn of
  // the event loop, so that no button is destroyed while it is being pressed).
  void rebuild();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void scheduleRebuild();
  // A new step's page comes in with a short fade; other rebuilds show at once.
  static void fadeIn(QWidget* page);
  QWidget* buildPage();
  QWidget* unsupportedPage(const std::string& reason);
  QWidget* stepPage(const PageHeader& header, QWidget* content, std::vector<TourButton> buttons);
  QWidget* howItWorksContent();
  QWidget* modelContent();
  QWidget* documentsContent();
  QWidget* messagesContent();
  QWidget* indexingContent();
  QWidget* readyContent();

  OnboardingController& controller_;
  TourViewServices services_;
  QVBoxLayout* layout_;
  QWidget* page_ = nullptr;
  std::vector<TourButton> buttons_;
  bool unsupported_ = false;
  bool rebuildQueued_ = false;
  std::optional<OnboardingStep> shownStep_;
  // The Messages step's state while it is on screen.
  std::unique_ptr<MessagesPage> messages_;
};

class OnboardingHost final : public QWidget {
  Q_OBJECT

 public:
  struct Services {
    Defaults& defaults;
    EventBus& bus;
    TourEffects& effects;
    TourViewServices views;
  };
  // `finish` gets the question the user picked to leave the tour, or nothing.
  OnboardingHost(Services services, bool replay, std::function<void(std::optional<std::string>)> finish,
                 QWidget* parent = nullptr);
  ~OnboardingHost() override;

  OnboardingController& controller() { return *controller_; }
  OnboardingView& view() { return *view_; }

 private:
  std::unique_ptr<OnboardingController> controller_;
  OnboardingView* view_;
};

}  // namespace halyard
