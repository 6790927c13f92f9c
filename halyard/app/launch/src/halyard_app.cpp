#include "halyard/launch/halyard_app.h"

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

bool HalyardApp::startConversation(const std::optional<std::string>& prompt) {
  if (!prompt) return false;
  tab = AppTab::chat;
  store_->newConversation();
  store_->setDraft(*prompt);
  return true;
}

void HalyardApp::rebuildBackend() { store_->setBackend(chooseBackend(services_.makeBackend)); }

}  // namespace halyard
