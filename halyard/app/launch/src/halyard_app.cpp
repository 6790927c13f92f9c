#include "halyard/app/launch/halyard_app.h"

namespace halyard {

std::shared_ptr<AgentBackend> chooseBackend(const BackendFactory& makeBackend) {
  auto made = makeBackend();
  if (made.ok()) return std::move(made).value();
  return std::make_shared<UnavailableBackend>(made.error().description());
}

HalyardApp::HalyardApp(Services services, LaunchArguments arguments)
    : services_(std::move(services)), arguments_(std::move(arguments)) {
  showOnboarding_ = services_.tour.needsOnboarding(arguments_);
  diagnostic_ = arguments_.has(kSelfTestPunch) || arguments_.has(kSelfTestPhoneLink);
  if (diagnostic_) launchDiagnostic();
  else launchNormally();
}

void HalyardApp::launchDiagnostic() {
  // The diagnostic ends the process itself; helpers and model stay as they are.
  auto run = arguments_.has(kSelfTestPunch) ? services_.runPunchSelfTest : services_.runPhoneLinkSelfTest;
  services_.main.post([run] {
    if (run) run();
  });
  store_ = std::make_unique<ChatStore>(
      ChatStore::Services{services_.main, services_.workers, services_.history, services_.modelState},
      std::make_shared<UnavailableBackend>("Diagnostic instance."));
}

void HalyardApp::launchNormally() {
  // The backend reads config.json, which prepare() rewrites with the indexers' addresses.
  services_.helpers.prepare();
  LaunchHelpers& helpers = services_.helpers;
  if (!showOnboarding_) services_.main.post([&helpers] { helpers.start(); });  // else the tour starts them
  LaunchModel& model = services_.model;
  services_.main.post([&model] { model.start(); });
  if (arguments_.has(kSelfTestModel)) {
    services_.main.post([run = services_.runModelSelfTest] {
      if (run) run();
    });
  }
  if (services_.onQuit) services_.onQuit([&helpers] { helpers.stop(); });
  store_ = std::make_unique<ChatStore>(
      ChatStore::Services{services_.main, services_.workers, services_.history, services_.modelState},
      chooseBackend(services_.makeBackend));
  if (services_.pairing.isPaired() || arguments_.hasPrefix(kSelfTestPrefix)) services_.server.start();
}

HalyardApp::~HalyardApp() {
  subscriptions_.clear();
}

void HalyardApp::setTab(AppTab tab) {
  if (tab_ == tab) return;
  tab_ = tab;
  Q_EMIT tabChanged();
}

bool HalyardApp::startConversation(const std::optional<std::string>& prompt) {
  if (!prompt) return false;
  setTab(AppTab::chat);
  store_->newConversation();
  store_->setDraft(*prompt);
  return true;
}

void HalyardApp::rebuildBackend() { store_->setBackend(chooseBackend(services_.makeBackend)); }

void HalyardApp::startServerIfPaired() {
  if (services_.pairing.isPaired()) services_.server.start();
}

void HalyardApp::observeNotifications(EventBus& bus) {
  // Handlers run on the posting thread; the app's state is touched only on the main thread,
  // and only while the app still exists.
  auto onMain = [this](std::function<void(HalyardApp&)> fn) {
    return [this, main = &services_.main, context = QPointer<QObject>(this), fn](const QVariantMap&) {
      main->post(context, [this, fn] { fn(*this); });
    };
  };
  subscriptions_.push_back(
      bus.subscribe(std::string(notifications::settingsChanged), onMain([](HalyardApp& app) { app.rebuildBackend(); })));
  // A model that became ready may be another one than the backend was built for (a switch, or a
  // server found on the port serving its own model): config.json names it now. A turn running
  // meanwhile is answered by the server that was ready already, so it is left alone.
  subscriptions_.push_back(bus.subscribe(std::string(notifications::modelBecameReady), onMain([](HalyardApp& app) {
                                           if (!app.store().isWorking()) app.rebuildBackend();
                                         })));
  subscriptions_.push_back(bus.subscribe(std::string(notifications::agentServerStartRequested),
                                         onMain([](HalyardApp& app) { app.startServer(); })));
  subscriptions_.push_back(bus.subscribe(std::string(notifications::pairingChanged),
                                         onMain([](HalyardApp& app) { app.startServerIfPaired(); })));
  subscriptions_.push_back(bus.subscribe(
      std::string(notifications::startConversation),
      [this, main = &services_.main, bus = &bus, context = QPointer<QObject>(this)](const QVariantMap& info) {
        // Only a text under "prompt" counts; anything else leaves the window as it is.
        const auto prompt = info.value(QStringLiteral("prompt"));
        if (prompt.typeId() != QMetaType::QString) return;
        main->post(context, [this, bus, text = prompt.toString().toStdString()] {
          if (startConversation(text)) bus->post(notifications::focusComposer);
        });
      }));
}

void HalyardApp::replayTour() {
  replayingTour = true;
  if (showOnboarding_) return;  // a tour already shown goes on as it is
  showOnboarding_ = true;
  Q_EMIT showOnboardingChanged();
}

bool HalyardApp::finishTour(const std::optional<std::string>& suggestion) {
  if (showOnboarding_) {
    showOnboarding_ = false;
    Q_EMIT showOnboardingChanged();
  }
  replayingTour = false;
  services_.main.post(this, [this] { store().refreshBlocker(); });
  return startConversation(suggestion);
}

}  // namespace halyard
