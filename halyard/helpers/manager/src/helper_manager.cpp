// The helper manager's launch set-up, config.json, the settings' switches, and quitting.

#include "halyard/helpers/manager/helper_manager.h"

#include <stdlib.h>  // mkstemps
#include <unistd.h>


#include "core.h"
#include "halyard/base/engine_config/engine_files.h"
#include "halyard/helpers/processes/helper_tools.h"
#include "quarry/service/systemctl.h"
#include "quarry/service/unit_file.h"
#include "units.h"

namespace halyard {

// Carries the manager from construction through prepare(), start() and the settings switches to
// destruction. prepare() must come first: it fills the disabled set and engines_, which start(),
// writeAppConfig() and setEngineNow() then read. The disabled set and the children live in the
// core under its mutex, which is released before endpoint checks and config writes. Switching an
// engine updates the disabled set before config.json is rewritten, so the saved services match the
// engines that are on.
HelperManager::Options HelperManager::appOptions(const AppPaths& paths, const std::filesystem::path& appExecutable) {
  Options options;
  options.helperFolders = defaultHelperFolders(appExecutable, paths.home);
  options.skipServiceManager = quarry::service::systemctl_skipped();
  return options;
}

HelperManager::HelperManager(Services services, Options options)
    : services_(services),
      options_(options),
      core_(std::make_shared<Core>(services, std::move(options))) {}

HelperManager::~HelperManager() {
  {
    std::lock_guard lock(core_->mutex);
    core_->shuttingDown = true;
    // A loop sleeps up to 300 s on its own flag, not on `life`, so without this cancel close()
    // could wait out that whole pause.
    for (auto& [name, loop] : core_->etlLoops) loop.cancel();
  }
  core_->life.cancel();  // wakes the tasks' sleeps
  // The mutex must be free here: a finishing ETL pass takes it for its bookkeeping, so waiting
  // with it held would deadlock.
  core_->tasks.close();  // and waits for the tasks that run: they use the services
  std::lock_guard lock(core_->mutex);
  core_->host.reset();  // kills what still runs; no launch can be under way while the lock is held
}

AppConfig HelperManager::loadConfig() const {
  return AppConfig::load(services_.paths, services_.secrets, services_.hardware);
}

void HelperManager::prepare() {
  const AppConfig config = loadConfig();
  const AppSettings settings = AppSettings::load(services_.paths);
  {
    std::lock_guard lock(core_->mutex);
    core_->disabledEngines.clear();
    if (!settings.icloudEnabled) core_->disabledEngines.insert("quarry");
    if (!settings.imessageEnabled) core_->disabledEngines.insert("courier");
  }
  engines_.clear();
  for (std::string_view name : {"quarry", "courier"}) {
    // Switched-off engines are recorded too, so that setEngineNow can start them later without
    // another prepare().
    if (auto engine = makeEngine(name, config)) engines_.push_back(std::move(*engine));
  }
  writeAppConfig(config);

  // Loaded again because writeAppConfig works on a copy and may have set documentRoot there;
  // `config` still holds the earlier value.
  const AppConfig written = loadConfig();
  if (!written.documentRoot || written.documentRoot->empty()) return;
  std::error_code ec;
  const auto instructions = services_.paths.expandTilde(*written.documentRoot) / kInstructionsFileName;
  if (std::filesystem::exists(instructions, ec) && excludeInstructionsFromIndex(services_.paths))
    restartWatcher("icloud");
}

void HelperManager::start() {
  {
    // A second start would end this run's own children as leftovers of an earlier run.
    std::lock_guard lock(core_->mutex);
    if (core_->started) return;
    core_->started = true;
  }
  // helpers.pid still lists the earlier run's children here; the first launch below would replace
  // that list.
  killStaleHelpers(services_.paths.helpersPidFile());
  for (const auto& engine : engines_) {
    {
      // The lock ends with this block because startChildren takes the same non-recursive mutex
      // itself.
      std::lock_guard lock(core_->mutex);
      if (core_->disabledEngines.count(engine.name) > 0) continue;
    }
    startChildren(engine);
  }
}

void HelperManager::writeAppConfig(const AppConfig& config) {
  AppConfig out = config;
  // Clearing both first leaves an engine that is off, not found or without a URL with no entry,
  // whatever `config` held. documentRoot is not cleared, so it survives quarry being switched off.
  out.icloud.reset();
  out.imessage.reset();
  for (const auto& engine : engines_) {
    {
      std::lock_guard lock(core_->mutex);
      if (core_->disabledEngines.count(engine.name) > 0) continue;
    }
    if (!engine.serveURL) continue;
    AppConfig::Service service{*engine.serveURL, engine.token};
    if (engine.nameSpace == "icloud") {
      out.icloud = std::move(service);
      out.documentRoot = indexerDocumentRoot(services_.paths);
    } else {
      out.imessage = std::move(service);
    }
  }
  out.save(services_.paths, services_.secrets);  // logs its own failure
}

void HelperManager::setEngineNow(std::string_view nameSpace, bool enabled) {
  const std::string name = engineForNamespace(nameSpace);
  if (!enabled) {
    // Comes before the write, which consults the disabled set; in the other order the service
    // would be saved once more.
    disableEngine(name);
    writeAppConfig(loadConfig());
    return;
  }
  {
    std::lock_guard lock(core_->mutex);
    core_->disabledEngines.erase(name);
  }
  writeAppConfig(loadConfig());
  for (const auto& engine : engines_) {
    if (engine.name == name) startChildren(engine);
  }
}

void HelperManager::setEngine(std::string_view engine, bool enabled, std::function<void()> done) {
  // The task cannot outlive the manager: its destructor waits for the core's tasks.
  core_->runTask([this, nameSpace = std::string(engine), enabled, done = std::move(done)](Core&,
                                                                                         const common::CancelFlag&) mutable {
    setEngineNow(nameSpace, enabled);
    // Posted only after the switch is complete. A task that finds the gate closed returns before
    // this point, so `done` is then not called.
    if (done) services_.main.post(std::move(done));
  });
}

void HelperManager::setModel(std::string_view modelID) {
  AppConfig config = loadConfig();
  if (config.model == modelID) return;
  config.model = std::string(modelID);
  writeAppConfig(config);
  writeLLMKeys(services_.paths.quarryConfig, config.inferenceURL, modelID);
}

void HelperManager::restartWatcher(std::string_view nameSpace) {
  const std::string name = engineForNamespace(nameSpace);
  const std::string label = units::indexerLabel(name);
  std::error_code ec;
  if (std::filesystem::exists(units::unitFile(services_.paths, label), ec)) {
    if (!options_.skipServiceManager)
      runForOutput(options_.systemctl, {"--user", "restart", quarry::service::unit_name(label)},
                   options_.commandTimeLimit);
    // Returns even when the restart was skipped: the unit owns the indexer, so the app's own
    // children are left alone.
    return;
  }
  std::lock_guard lock(core_->mutex);
  for (const auto& child : core_->children) {
    if (child.engine != name || child.role == "serve") continue;
    // Marked before the signal and under the same lock, so the exit's bookkeeping finds the mark.
    // Keeping the count means repeated restarts do not push the watcher past the limit of 4.
    if (child.role != "etl") core_->keepRestartCount.insert(child.pid);  // a pass is never relaunched
    core_->terminateLocked(child.pid);
  }
}

bool HelperManager::validateEngineConfig(std::string_view configText, const std::filesystem::path& program) {
  if (!services_.paths.ensureAppData()) return false;
  // A private, unpredictable name inside the app's own folder.
  std::string file = (services_.paths.appData() / "engine-probe-XXXXXX.toml").string();
  // The 5 is the length of ".toml", which stays in place while mkstemps fills in the X characters;
  // `file` holds the real name afterwards.
  common::UniqueFd fd(::mkstemps(file.data(), 5));
  if (!fd) return false;
  bool written = true;
  for (size_t at = 0; at < configText.size() && written;) {
    const ssize_t n = ::write(fd.get(), configText.data() + at, configText.size() - at);
    // A write may take fewer bytes than offered: if 4096 of 5000 go out, the next turn offers the
    // remaining 904. Zero or an error ends the loop and leaves `written` false.
    written = n > 0;
    at += written ? static_cast<size_t>(n) : 0;
  }
  fd.reset();
  // After a failed write the program is not run at all, since it would judge a truncated text; the
  // file is removed either way.
  const bool accepted =
      written && runForOutput(program, {"--config", file, "config", "show"}, options_.commandTimeLimit).has_value();
  std::error_code ec;
  std::filesystem::remove(file, ec);
  return accepted;
}

}  // namespace halyard
