#pragma once
// The helper manager's shared state and supervision: what the worker tasks (relaunches, ETL
// loops) reach through a weak reference, so that none of them outlives its use.

#include <condition_variable>
#include <mutex>

#include "halyard/helpers/manager/helper_manager.h"
#include "halyard/helpers/processes/process_host.h"

namespace halyard {

// The worker tasks in flight: the manager waits for them before it goes, and none starts after.
class TaskGate {
 public:
  bool enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++running_;
    return true;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }
  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    idle_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
  bool closed_ = false;
};

struct HelperManager::Core : std::enable_shared_from_this<HelperManager::Core> {
  Core(Services s, Options o) : services(s), options(std::move(o)), host(std::make_unique<ProcessHost>()) {}

  Services services;
  Options options;

  // Guards everything below. Held only for short bookkeeping and for forking (the host's
  // thread never takes it).
  mutable std::mutex mutex;
  std::vector<HelperChild> children;
  bool stopped = false;
  bool started = false;       // start() ran
  bool shuttingDown = false;  // the manager is being destroyed
  std::map<std::string, common::CancelFlag, std::less<>> etlLoops;
  std::set<std::string> gaveUpEngines;
  std::set<std::string> disabledEngines;
  std::set<pid_t> keepRestartCount;  // ended on purpose to be relaunched (restartWatcher)
  std::set<pid_t> noRelaunch;        // ended by stopInferenceServer
  std::set<pid_t> stoppingServers;   // ended by stopInferenceServer and maybe not exited yet
  std::unique_ptr<ProcessHost> host;

  // A loop's pass runs: a loop that replaced it waits for that pass to end.
  bool passInProgress = false;
  // Cancelled when the manager goes: wakes every sleep of its tasks.
  common::CancelFlag life;
  TaskGate tasks;

  // Runs `work` on a worker with the core, unless the manager is gone by then.
  template <class Work>
  common::CancelFlag runTask(Work work) {
    std::weak_ptr<Core> weak = weak_from_this();
    return services.workers.run([weak, work = std::move(work)](const common::CancelFlag& cancel) mutable {
      auto core = weak.lock();
      if (!core || !core->tasks.enter()) return;
      work(*core, cancel);
      core->tasks.leave();
    });
  }

  // With `mutex` held.
  void spawnLocked(const HelperLaunchDescription& launch, int restartCount);
  void writePidsLocked() const;
  void terminateLocked(pid_t pid) const;

  // On a worker: the bookkeeping of an ended child, then its relaunch after the back-off.
  void childExited(pid_t pid, const HelperLaunchDescription& launch, Clock::WallTime started, int restartCount);

  // The body of courier's ETL loop, on a worker.
  void etlLoop(const std::string& engine, const std::filesystem::path& binary, const common::CancelFlag& cancel);
};

}  // namespace halyard
