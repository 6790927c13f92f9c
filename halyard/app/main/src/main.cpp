// The Halyard desktop app: builds the running app's objects (which runs the launch sequence),
// then its windows, and runs the event loop until the user quits or the session ends it.

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QSocketNotifier>
#include <QVBoxLayout>

#include "app_views.h"
#include "halyard/app/tour/app_tour.h"
#include "halyard/base/foundation/app_quit.h"
#include "halyard/base/foundation/log.h"
#include "halyard/base/instance/single_instance.h"
#include "halyard/onboarding/access_views/messages_access_views.h"
#include "halyard/onboarding/settings_window/phone_link_views.h"
#include "halyard/onboarding/settings_window/settings_view.h"
#include "halyard/app/quickaccess/quick_access_controller.h"
#include "halyard/app/quickaccess/x11_hot_key.h"
#include "halyard/app/runtime/app_runtime.h"
#include "halyard/app/selftest/app_self_tests.h"
#include "halyard/app/selftest/link_self_tests.h"
#include "halyard/app/selftest/notes_self_tests.h"
#include "halyard/base/settings/settings_control.h"
#include "halyard/app/updates/updater_model.h"
#include "halyard/app/window/main_window.h"
#include "halyard/app/window/settings_window.h"

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

// The first SIGTERM or SIGINT ends the event loop like a quit, so the helpers are stopped on the
// way out; a second one ends the process at once, should that stop hang.
void quitOnSignals(QObject* parent) {
  if (::pipe(signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, parent);
  QObject::connect(notifier, &QSocketNotifier::activated, [] {
    char byte;
    [[maybe_unused]] auto read = ::read(signalPipe[0], &byte, 1);
    halyard::quitApp();
  });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace halyard;
  QApplication qt(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Bramble"));
  // Matches the installed bramble.desktop, so desktops show its name and icon for the windows.
  QGuiApplication::setDesktopFileName(QStringLiteral("bramble"));
  QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("bramble"), QuickAccessController::appIcon()));
  // The window hides when closed; the app runs on behind the status item and the hot key.
  QApplication::setQuitOnLastWindowClosed(false);
  quitOnSignals(&qt);

  const std::vector<std::string> arguments(argv, argv + argc);
  auto found = AppPaths::fromEnvironment();
  if (!found.ok()) {
    std::cerr << "halyard: " << found.error() << "\n";
    return 1;
  }
  const AppPaths paths = std::move(found).value();
  paths.ensureAppData();
  // Before anything else starts: a second app would take over the first one's helpers.
  const auto instance = SingleInstance::claim(paths.appData());
  if (!instance) {
    std::cerr << "halyard: Bramble is already running; its window was brought forward\n";
    return 0;
  }
  installAppLog(paths);

  AppRuntime runtime(paths, arguments, QCoreApplication::applicationFilePath().toStdString());
  auto exitWith = [](int code) { QCoreApplication::exit(code); };
  MonitorLinkEvents linkEvents(runtime.linkMonitor);
  ManagerModelWatch modelWatch(runtime.model);
  HalyardApp& app = runtime.launch(AppRuntime::Diagnostics{
      [&] {
        PunchSelfTest{runtime.pairingCloud, runtime.workers, runtime.main, runtime.clock,
                      [&] { return runtime.pairing.load(); }, exitWith}
            .run();
      },
      [&] { LinkSelfTest{linkEvents, runtime.main, exitWith}.run(); },
      [&] { ModelSelfTest{modelWatch, runtime.main, {}}.run(); },
  });
  installSettingsHandler(runtime.settings, runtime.main);

  PackageManagerUpdater updater;
  UpdaterModel updaterModel(updater, runtime.main);
  AppViews views(runtime);
  RendezvousSettings rendezvous(runtime.paths.appData(), *runtime.secrets);
  SettingsRouter& router = SettingsRouter::shared();
  auto openMessagesFolder = [&runtime] { openMessagesDatabaseFolder(runtime.paths); };
  SettingsWindow settingsWindow([&](QWidget* parent) {
    return new SettingsView(
        SettingsView::Services{
            {runtime.settings, runtime.permissions, runtime.paths, runtime.place, runtime.defaults, openMessagesFolder, {},
             // No message engine on this computer: no Messages section to switch on.
             [&runtime] { return runtime.helpers.findHelperBinary("courier").has_value(); }},
            router,
            [&views](QWidget* pane) { return views.modelPane(pane); },
            {{runtime.pairing,
              runtime.linkMonitor,
              runtime.bus,
              runtime.clock,
              {runtime.pairingCloud, runtime.identity, runtime.pairing, runtime.clock, runtime.main, runtime.workers}},
             PairingPhaseView::Account{rendezvous, runtime.peerCloud}}},
        parent);
  });
  auto openSettings = [&settingsWindow] { settingsWindow.present(); };
  auto phoneIndicator = [&](QWidget* parent) {
    return new PhoneLinkIndicator({runtime.linkMonitor, runtime.clock, router, openSettings}, parent);
  };

  AppSelfTests selfTests({runtime.main, runtime.clock, app.store(), runtime.monitor, [&views] { return views.browser(); },
                          [] {
                            NotesSelfTest{std::filesystem::temp_directory_path(), static_cast<long>(::getpid())}.run();
                          },
                          [&] {
                            MemorySelfTest{runtime.paths, runtime.helpers, runtime.clock,
                                           AppConfig::load(runtime.paths, *runtime.secrets, runtime.hardware)}
                                .run();
                          }});

  auto configuredHotKey = [&runtime] {
    return runtime.defaults.string(defaults_keys::quickAccessHotKey).value_or(std::string(kDefaultHotKey));
  };
  // The tour's tip names the shortcut only when this desktop lets Bramble have it.
  auto workingHotKey = [&app, &configuredHotKey]() -> std::optional<std::string> {
    if (const auto* running = qobject_cast<QuickAccessController*>(app.quickAccess.get())) return running->registeredHotKey();
    return QuickAccessController::availableHotKey(configuredHotKey());
  };
  ModelManagerTourModel tourModel(runtime.model, runtime.hardware, runtime.paths);
  AppTour tour(AppTour::Services{app, runtime.bus, runtime.defaults, runtime.paths, tourModel, runtime.settings,
                                 runtime.permissions, runtime.monitor, runtime.workers,
                                 [&runtime] { runtime.helpers.start(); }, openMessagesFolder, workingHotKey,
                                 [&runtime] { return runtime.helpers.findHelperBinary("courier").has_value(); }});

  auto chatBanners = [&](QWidget* parent) {
    auto* banners = new QWidget(parent);
    auto* column = new QVBoxLayout(banners);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(tour.makeBanner(banners));
    column->addWidget(new PhoneWorkBanner(runtime.linkMonitor, banners));
    return banners;
  };

  std::unique_ptr<MainWindow> window;
  std::function<void()> openWindow;
  auto chatTabShown = [&] {
    selfTests.run(arguments);
    // The status displays' polling starts after the self-tests' own refresh, which would
    // otherwise find the first poll in flight and report an empty status.
    runtime.monitor.start();
    if (!app.quickAccess) {
      app.quickAccess = std::make_unique<QuickAccessController>(
          app.store(), runtime.bus, QuickAccessController::Actions{openWindow, openSettings, [] { quitApp(); }, configuredHotKey()});
    }
  };
  openWindow = [&] {
    if (!window) {
      window = std::make_unique<MainWindow>(
          MainWindow::Parts{app,
                            runtime.bus,
                            updaterModel,
                            [&views](QWidget* parent) { return views.chat(parent); },
                            [&views](QWidget* parent) { return views.library(parent); },
                            phoneIndicator,
                            chatBanners,
                            [&tour](QWidget* parent) { return tour.makeHost(parent); },
                            openSettings,
                            chatTabShown,
                            [&runtime] { runtime.permissions.start(); }});
    }
    window->show();
    window->raise();
    window->activateWindow();
  };
  openWindow();
  QObject::connect(instance.get(), &SingleInstance::raiseRequested, [&openWindow] { openWindow(); });

  const int status = QApplication::exec();
  // The windows and the quick access go before the objects they show.
  app.quickAccess.reset();
  window.reset();
  return status;
}
