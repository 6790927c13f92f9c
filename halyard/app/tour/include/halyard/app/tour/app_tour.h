#pragma once
// The tour as the app shows it: each time the tour takes the main window a fresh host is made
// over the app's objects, a replay when the user asked for it from the Help menu, and the user's
// way out of it goes back to the app (the tabs return, a picked question becomes the draft).
// Also the chat tab's Messages-access banner over the app's one monitor.

#include <functional>

#include <QWidget>

#include "halyard/base/foundation/app_paths.h"
#include "halyard/base/foundation/defaults.h"
#include "halyard/base/foundation/event_bus.h"
#include "halyard/base/foundation/workers.h"
#include "halyard/app/launch/halyard_app.h"
#include "halyard/library/index_monitor/index_monitor.h"
#include "halyard/onboarding/tour/app_tour_effects.h"
#include "halyard/onboarding/tour_views/onboarding_view.h"
#include "halyard/onboarding/permissions/permission_monitor.h"
#include "halyard/onboarding/tour/tour_model.h"
#include "halyard/base/settings/settings_store.h"

namespace halyard {

class AppTour {
 public:
  struct Services {
    HalyardApp& app;
    EventBus& bus;
    Defaults& defaults;
    const AppPaths& paths;
    TourModel& model;
    SettingsStore& settings;
    PermissionMonitor& permissions;
    IndexMonitor& index;
    Workers& workers;
    // Starts the helper processes and returns when they run (HelperManager::start); the tour's
    // indexing step runs it on a worker.
    std::function<void()> startHelpers;
    std::function<void()> openDatabaseFolder;  // none: the desktop's file manager
    // The shortcut that works on this desktop, or nothing (the wrap-up's tip); none: Alt+Space.
    std::function<std::optional<std::string>()> hotKey;
    // Whether this computer has the message engine (courier); none: it has. Without it the tour
    // passes over the messages step.
    std::function<bool()> messageEngine = {};
  };

  explicit AppTour(Services services);

  // The main window's tour host, for the tour as the app stands now (a replay or a first run).
  QWidget* makeHost(QWidget* parent);
  // The chat tab's banner: shown while the message database cannot be read.
  QWidget* makeBanner(QWidget* parent);

 private:
  void startHelpersOnWorker();
  std::function<void()> openFolder() const;

  Services services_;
  AppTourEffects effects_;
};

}  // namespace halyard
