// Launching children, answering their ends with a relaunch after the back-off, and ending them.

#include <signal.h>

#include <algorithm>

#include "core.h"
#include "halyard/base/foundation/log.h"
#include "halyard/helpers/processes/helper_tools.h"

namespace halyard {
namespace {

// The first launch has count 0, so counts 0 to 4 allow five launches. When the fifth also ends
// early the count becomes 5 and the engine is marked as given up instead.
constexpr int kHighestLaunchedCount = 4;
constexpr auto kLifeThatResetsTheCount = std::chrono::seconds(60);

// Doubles from one second and stops at 30: count 0 waits 1 s, count 3 waits 8 s, and count 5 would
// be 32 s but is cut to 30 s. The inner limit keeps the shift within 64 bits.
std::chrono::seconds backOff(int restartCount) {
  return std::chrono::seconds(std::min<int64_t>(int64_t{1} << std::min(restartCount, 30), 30));
}

}  // namespace

// The caller holds the mutex. A stopped manager or a disabled engine makes this a silent no-op,
// which is what lets a relaunch that was waiting out its back-off arrive late without harm.
void HelperManager::Core::spawnLocked(const HelperLaunchDescription& launch, int restartCount) {
  if (stopped || shuttingDown) return;
  if (disabledEngines.count(launch.engine) > 0) return;
  if (restartCount > kHighestLaunchedCount) {
    gaveUpEngines.insert(launch.engine);
    return;
  }
  const auto log = openHelperLog(services.paths.logsDir(), launch.logName);
  const auto started = services.clock.wallNow();
  // A weak pointer, so a callback kept by the host does not keep the Core alive; an end reported
  // after the Core is gone is ignored.
  std::weak_ptr<Core> weak = weak_from_this();
  auto pid = host->launch({launch.binary, launch.args, log.get()}, [weak, launch, started, restartCount](pid_t p, int) {
    // On the host's thread, which must not wait for the manager's lock: hand it to a worker.
    if (auto core = weak.lock()) {
      core->runTask([p, launch, started, restartCount](Core& c, const common::CancelFlag&) {
        c.childExited(p, launch, started, restartCount);
      });
    }
  });
  // A launch that fails is only logged: no child is listed and no relaunch follows, since
  // relaunches come from childExited.
  if (!pid.ok()) {
    logError(LogCategory::general, "helper " + launch.logName + " failed to start: " + pid.error().message());
    return;
  }
  // The mutex is held from the launch to here and childExited needs it too, so even a child that
  // ends at once is listed before it is removed.
  children.push_back({launch.engine, launch.role, *pid});
  writePidsLocked();
}

void HelperManager::Core::writePidsLocked() const {
  if (stopped || shuttingDown) return;  // stop() deleted the file; ends after it leave it gone
  std::vector<pid_t> pids;
  for (const auto& child : children) pids.push_back(child.pid);
  services.paths.ensureAppData();
  writePidFile(services.paths.helpersPidFile(), pids);
}

void HelperManager::Core::terminateLocked(pid_t pid) const {
  if (host) host->signal(pid, SIGTERM);
}

// Runs as a task of its own, because it sleeps through the back-off. The first lock covers the
// bookkeeping and is released before the sleep; the second covers the decision to launch again.
void HelperManager::Core::childExited(pid_t pid, const HelperLaunchDescription& launch, Clock::WallTime started,
                                      int restartCount) {
  int next = 0;
  {
    std::lock_guard lock(mutex);
    std::erase_if(children, [&](const HelperChild& c) { return c.pid == pid; });
    writePidsLocked();
    // The mark is used up here, so a later process that gets the same pid is not affected. The pid
    // file has already been rewritten without this child.
    if (noRelaunch.erase(pid) > 0) return;
    const bool livedLong = services.clock.wallNow() - started > kLifeThatResetsTheCount;
    // A child ended on purpose keeps its count: a settings change never pushes it towards
    // giving up.
    const bool onPurpose = keepRestartCount.erase(pid) > 0;
    // For a child launched with count 3: after more than 60 s of life the next count is 0, after
    // an early end on purpose it stays 3, and after any other early end it is 4.
    next = livedLong ? 0 : onPurpose ? restartCount : restartCount + 1;
  }
  // The wait follows the count the ended child was launched with, not the next one, so the first
  // end waits 1 s.
  services.clock.sleepFor(backOff(restartCount), life);
  if (life.cancelled()) return;
  std::lock_guard lock(mutex);
  // Switching the engine off and on again during the back-off has started a new one already.
  for (const auto& child : children)
    if (child.engine == launch.engine && child.role == launch.role) return;
  spawnLocked(launch, next);
}

void HelperManager::spawnChild(const HelperLaunchDescription& launch, int restartCount) {
  std::lock_guard lock(core_->mutex);
  core_->spawnLocked(launch, restartCount);
}

// The name goes into disabledEngines before any child is signalled, so the relaunches that follow
// their ends are refused by spawnLocked while the engine stays off.
void HelperManager::disableEngine(std::string_view name) {
  std::lock_guard lock(core_->mutex);
  core_->disabledEngines.insert(std::string(name));
  if (auto loop = core_->etlLoops.find(name); loop != core_->etlLoops.end()) {
    loop->second.cancel();
    core_->etlLoops.erase(loop);
  }
  for (const auto& child : core_->children)
    if (child.engine == name) core_->terminateLocked(child.pid);
  // Dropped now rather than when the processes end, so switching the engine on again does not
  // mistake a dying child for a running one.
  std::erase_if(core_->children, [&](const HelperChild& c) { return c.engine == name; });
  core_->writePidsLocked();
}

// Only asks the servers to end and returns at once, true if there was one;
// awaitInferenceServerExit does the waiting.
bool HelperManager::stopInferenceServer() {
  std::lock_guard lock(core_->mutex);
  bool any = false;
  for (const auto& child : core_->children) {
    if (child.engine != "tessel" || child.role != "serve") continue;
    // Marked under the same lock and before the signal, so childExited is sure to find the mark
    // and does not relaunch. stoppingServers keeps the pid for the wait, since the child leaves
    // the list below.
    core_->noRelaunch.insert(child.pid);
    core_->stoppingServers.insert(child.pid);
    core_->terminateLocked(child.pid);
    any = true;
  }
  // helpers.pid follows as each of them ends.
  std::erase_if(core_->children, [](const HelperChild& c) { return c.engine == "tessel" && c.role == "serve"; });
  return any;
}

// Waits for the pids that stopInferenceServer recorded, and returns true at once if there are
// none. It can block for the grace period plus 2 s after SIGKILL, and the caller must not hold the
// mutex.
bool HelperManager::awaitInferenceServerExit(std::chrono::milliseconds grace) {
  // Signal 0 only asks whether the process is still there (not yet reaped by the host).
  auto alive = [this] {
    // Prunes the pids that are gone and returns a copy, so the callers loop over it without the
    // lock and childExited can proceed meanwhile.
    std::lock_guard lock(core_->mutex);
    std::erase_if(core_->stoppingServers, [&](pid_t pid) { return !core_->host->signal(pid, 0); });
    return core_->stoppingServers;
  };
  auto waitUntilGone = [&](std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!alive().empty()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      // A fresh flag that nothing can cancel makes this a plain 20 ms sleep, so cancelling
      // core_->life does not cut the wait short.
      common::CancelFlag().wait_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  if (waitUntilGone(grace)) return true;
  for (const pid_t pid : alive()) core_->host->signal(pid, SIGKILL);
  return waitUntilGone(std::chrono::seconds(2));
}

// Setting stopped first, under the lock, means ends that arrive later neither relaunch a child nor
// bring the pid file back. The children get SIGTERM and are not waited for.
void HelperManager::stop() {
  std::lock_guard lock(core_->mutex);
  core_->stopped = true;
  for (const auto& child : core_->children) core_->terminateLocked(child.pid);
  core_->children.clear();
  std::error_code ec;
  std::filesystem::remove(services_.paths.helpersPidFile(), ec);
}

std::vector<HelperChild> HelperManager::children() const {
  std::lock_guard lock(core_->mutex);
  return core_->children;
}

std::set<std::string> HelperManager::gaveUpEngines() const {
  std::lock_guard lock(core_->mutex);
  return core_->gaveUpEngines;
}

std::set<std::string> HelperManager::disabledEngines() const {
  std::lock_guard lock(core_->mutex);
  return core_->disabledEngines;
}

}  // namespace halyard
