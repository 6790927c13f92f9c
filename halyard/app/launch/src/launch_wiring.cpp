#include "halyard/app/launch/launch_wiring.h"

#include "halyard/base/settings/app_files.h"

namespace halyard {

void onAboutToQuit(std::function<void()> fn) {
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, std::move(fn));
}

void followModelState(ModelManager& manager, ChatStore& store) {
  QObject::connect(&manager, &ModelManager::changed, &store, [&manager, &store] { store.modelStateChanged(manager.state()); });
}

BackendFactory localBackendFactory(const AppPaths& paths, SecretStore& secrets, const HardwareProbe& hardware,
                                   LocalAgentBackend::Services services) {
  return [&paths, &secrets, &hardware, services]() -> AgentResult<std::shared_ptr<AgentBackend>> {
    auto made = LocalAgentBackend::make(AppConfig::load(paths, secrets, hardware), services);
    if (!made.ok()) return common::fail(std::move(made).error());
    return std::shared_ptr<AgentBackend>(std::move(made).value());
  };
}

HelperManager::Options appHelperOptions(const AppPaths& paths, const std::filesystem::path& appExecutable,
                                        const InferenceActivity& activity) {
  HelperManager::Options options = HelperManager::appOptions(paths, appExecutable);
  options.busyRecently = [&activity] { return activity.busyRecently(); };
  return options;
}

}  // namespace halyard
