// courier's indexing passes, run by the app when no unit of courier's own runs them: one pass,
// a 300 s pause, and no pass while the local model is busy.

#include "core.h"
#include "halyard/helpers/processes/helper_tools.h"

namespace halyard {
namespace {

constexpr auto kPause = std::chrono::seconds(300);
constexpr auto kBusyRecheck = std::chrono::seconds(15);
constexpr auto kWakeCheck = std::chrono::milliseconds(200);

}  // namespace

void HelperManager::launchETLLoop(const HelperEngine& engine) {
  std::lock_guard lock(core_->mutex);
  if (auto old = core_->etlLoops.find(engine.name); old != core_->etlLoops.end()) old->second.cancel();
  core_->etlLoops[engine.name] =
      core_->runTask([name = engine.name, binary = engine.binary](Core& core, const common::CancelFlag& cancel) {
        core.etlLoop(name, binary, cancel);
      });
}

void HelperManager::startETLLoop(std::string_view nameSpace) {
  const std::string name = engineForNamespace(nameSpace);
  {
    std::lock_guard lock(core_->mutex);
    if (core_->disabledEngines.count(name) > 0) return;
  }
  for (const auto& engine : engines_) {
    if (engine.name != name) continue;
    if (engine.launchdIndexer || name != "courier") return;
    launchETLLoop(engine);
  }
}

void HelperManager::Core::etlLoop(const std::string& engine, const std::filesystem::path& binary,
                                  const common::CancelFlag& cancel) {
  auto ending = [&] {
    std::lock_guard lock(mutex);
    return stopped || shuttingDown || disabledEngines.count(engine) > 0;
  };
  while (!cancel.cancelled() && !ending()) {
    while (options.busyRecently && options.busyRecently()) {
      if (cancel.cancelled()) return;
      services.clock.sleepFor(kBusyRecheck, cancel);
    }
    if (cancel.cancelled()) return;
    common::CancelFlag ended;
    pid_t pid = 0;
    while (true) {
      {
        std::lock_guard lock(mutex);
        if (stopped || shuttingDown || disabledEngines.count(engine) > 0) return;
        // The loop this one replaced may still be in a pass: never two passes at once.
        if (!passInProgress) {
          const auto log = openHelperLog(services.paths.logsDir(), "etl");
          // A pass that cannot start is dropped without a word; the pause follows all the same.
          auto launched = host->launch({binary, {"etl"}, log.get()}, [ended](pid_t, int) { ended.cancel(); });
          if (launched.ok()) {
            pid = *launched;
            passInProgress = true;
            children.push_back({engine, "etl", pid});
            writePidsLocked();
          }
          break;
        }
      }
      if (!cancel.wait_for(kWakeCheck)) return;
    }
    if (pid != 0) {
      // `ended` is cancelled by the pass's end; the manager's going ends the wait too.
      while (ended.wait_for(kWakeCheck)) {
        if (life.cancelled()) return;
      }
      std::lock_guard lock(mutex);
      passInProgress = false;
      std::erase_if(children, [&](const HelperChild& c) { return c.pid == pid; });
      writePidsLocked();
    }
    services.clock.sleepFor(kPause, cancel);
  }
}

}  // namespace halyard
