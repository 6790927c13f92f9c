#pragma once
// The helper manager's shared state and supervision: what the worker tasks (relaunches, ETL
// loops) reach through a weak reference, so that none of them outlives its use.

#include <mutex>

#include "halyard/helper_manager/helper_manager.h"
#include "halyard/processes/process_host.h"

namespace halyard {

struct HelperManager::Core : std::enable_shared_from_this<HelperManager::Core> {
  Core(Services s, Options o) : services(s), options(std::move(o)), host(std::make_unique<ProcessHost>()) {}

  Services services;
  Options options;

  // Guards everything below. Held only for short bookkeeping and for forking (the host's
  // thread never takes it).
  mutable std::mutex mutex;
  std::vector<HelperChild> children;
  bool stopped = false;
  bool shuttingDown = false;  // the manager is being destroyed
  std::map<std::string, CancelFlag, std::less<>> etlLoops;
  std::set<std::string> gaveUpEngines;
  std::set<std::string> disabledEngines;
  std::set<pid_t> keepRestartCount;  // ended on purpose to be relaunched (restartWatcher)
  std::set<pid_t> noRelaunch;        // ended by stopInferenceServer
  std::unique_ptr<ProcessHost> host;

  // Held by a loop while its pass runs, so that a loop replacing it waits for that pass.
  std::timed_mutex passRunning;
  // Cancelled when the manager goes: wakes every sleep of its tasks.
  CancelFlag life;

  // With `mutex` held.
  void spawnLocked(const HelperLaunchDescription& launch, int restartCount);
  void writePidsLocked() const;
  void terminateLocked(pid_t pid) const;

  // On a worker: the bookkeeping of an ended child, then its relaunch after the back-off.
  void childExited(pid_t pid, const HelperLaunchDescription& launch, Clock::WallTime started, int restartCount);

  // The body of courier's ETL loop, on a worker.
  void etlLoop(const std::string& engine, const std::filesystem::path& binary, const CancelFlag& cancel);
};

}  // namespace halyard
