#pragma once
// The launch's seams bound to the real objects: the helper and model managers, the tour's launch
// check, the app's quit, the model state followed by the chat store, and the local backend built
// from config.json.

#include <QCoreApplication>

#include "halyard/agent/backend/local_agent_backend.h"
#include "halyard/helpers/manager/helper_manager.h"
#include "halyard/library/inference_activity/inference_activity.h"
#include "halyard/app/launch/halyard_app.h"
#include "halyard/helpers/model_manager/model_manager.h"
#include "halyard/onboarding/tour/onboarding_controller.h"
#include "halyard/phonelink/server/agent_server.h"
#include "halyard/phonelink/pairing/pairing.h"
#include "halyard/base/secrets/secret_store.h"

namespace halyard {

class HelperManagerLaunch final : public LaunchHelpers {
 public:
  explicit HelperManagerLaunch(HelperManager& manager) : manager_(manager) {}
  void prepare() override { manager_.prepare(); }
  void start() override { manager_.start(); }
  void stop() override { manager_.stop(); }

 private:
  HelperManager& manager_;
};

class ModelManagerLaunch final : public LaunchModel {
 public:
  explicit ModelManagerLaunch(ModelManager& manager) : manager_(manager) {}
  void start() override { manager_.start(); }

 private:
  ModelManager& manager_;
};

class AgentServerLaunch final : public PhoneLinkServer {
 public:
  explicit AgentServerLaunch(AgentServer& server) : server_(server) {}
  void start() override { server_.start(); }

 private:
  AgentServer& server_;
};

// A phone counts as paired while the stored pairing reads.
class StoredPairing final : public PairedPhone {
 public:
  explicit StoredPairing(const PairingStore& store) : store_(store) {}
  bool isPaired() override { return store_.load().has_value(); }

 private:
  const PairingStore& store_;
};

// The tour's own launch check, over the app's user defaults and data folder.
class OnboardingLaunchCheck final : public FirstRunTour {
 public:
  OnboardingLaunchCheck(Defaults& defaults, const AppPaths& paths) : defaults_(defaults), paths_(paths) {}
  bool needsOnboarding(const LaunchArguments& arguments) override {
    return OnboardingController::needsOnboarding(arguments.values, defaults_, paths_);
  }

 private:
  Defaults& defaults_;
  const AppPaths& paths_;
};

// Calls fn when the running QCoreApplication is about to quit.
void onAboutToQuit(std::function<void()> fn);

// Hands every published model state to the store (which drops unchanged repeats).
void followModelState(ModelManager& manager, ChatStore& store);

// The helper manager's options in the app: HelperManager::appOptions, and the model's activity,
// which holds courier's ETL passes back while the model answers or has just answered.
HelperManager::Options appHelperOptions(const AppPaths& paths, const std::filesystem::path& appExecutable,
                                        const InferenceActivity& activity);

// config.json as it stands at each call, made into a local backend.
BackendFactory localBackendFactory(const AppPaths& paths, SecretStore& secrets, const HardwareProbe& hardware,
                                   LocalAgentBackend::Services services);

}  // namespace halyard
