#pragma once
// The thread that starts the helper programs and hears them end. A child dies with the thread
// that forked it (the system's parent-death signal is tied to a thread), so every helper is
// forked here, on one thread that lives as long as the host; a child's end is noticed through
// its pidfd, and the child is reaped here too, so nothing else waits for these processes.
//
// A helper starts without a shell, in a process group of its own, with standard input from
// /dev/null, standard output and standard error both on the descriptor it is given (its log),
// the app's environment plus NO_COLOR=1, and SIGTERM as its parent-death signal.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/fd.h"
#include "common/result.h"

namespace halyard {

struct HelperLaunch {
  std::filesystem::path binary;  // an absolute path: no search through PATH
  std::vector<std::string> args;
  int output = -1;  // standard output and error; the host duplicates it, the caller keeps it
};

class ProcessHost {
 public:
  // Called on the host's thread once the process has ended and been reaped, with its wait
  // status. It must not wait for anything that may itself be waiting for the host (a launch):
  // hand longer work to another thread.
  using ExitHandler = std::function<void(pid_t pid, int waitStatus)>;

  ProcessHost();
  // Ends the thread; children still running get SIGTERM and up to 2 s to end, then SIGKILL to
  // their process groups, and are reaped.
  ~ProcessHost();
  ProcessHost(const ProcessHost&) = delete;
  ProcessHost& operator=(const ProcessHost&) = delete;

  // Starts the program on the host's thread and returns its pid once it runs (exec done); the
  // system's error when it could not be started (not found, not executable, ...).
  common::Result<pid_t, std::error_code> launch(const HelperLaunch& launch, ExitHandler onExit);

  // Sends the signal to a process started here that has not been reaped yet (through its
  // pidfd, so a recycled pid is never hit); false when it is gone.
  bool signal(pid_t pid, int signalNumber) const;

  // Processes started here that have not ended yet.
  size_t running() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The log of a helper: <logsDir>/<name>.log, its folder created, opened for appending (created
// empty when missing). When it cannot be opened, the null device instead, so the helper still
// runs with its output dropped.
common::UniqueFd openHelperLog(const std::filesystem::path& logsDir, std::string_view name);

}  // namespace halyard
