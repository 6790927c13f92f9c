#pragma once
// Running an outside program as a child process: no shell, standard input empty, standard
// output and standard error read while it runs (capped, or handed over piece by piece), and a
// time limit after which the child and everything it started are killed. The child also dies
// with the thread that started it, so no child outlives a killed parent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.h"

namespace common {

struct ChildOptions {
  // Wall-clock limit from the start; none waits for as long as the child runs.
  std::optional<std::chrono::milliseconds> time_limit;
  // Standard output beyond this many bytes ends the child (ending OutputTooLarge).
  size_t max_stdout = size_t{64} << 20;
  // Standard error is kept up to this many bytes; the rest is read and dropped.
  size_t max_stderr = size_t{64} << 10;
  // When set, standard output is handed over piece by piece, in order, instead of being
  // collected (max_stdout does not apply); returning false ends the child (ending Stopped).
  std::function<bool(std::string_view)> on_stdout;
  // The time on_stdout takes is left out of the time limit: a reader that works through each
  // piece before taking the next (the child waits on a full pipe meanwhile) times the child's
  // own work, not its own.
  bool limit_excludes_on_stdout = false;
};

enum class ChildEnding : uint8_t {
  Exited,          // ended by itself with exit_code
  Signalled,       // killed by a signal it was not sent by us
  TimedOut,        // killed when the time limit passed
  OutputTooLarge,  // killed when its standard output passed max_stdout
  Stopped,         // killed because on_stdout asked for it
};

struct ChildRun {
  ChildEnding ending = ChildEnding::Exited;
  int exit_code = -1;  // with Exited
  int signal = 0;      // with Signalled
  std::string out;     // unless on_stdout took it
  std::string err;     // at most max_stderr bytes
  bool err_truncated = false;

  bool succeeded() const { return ending == ChildEnding::Exited && exit_code == 0; }
};

// Starts `program` with `args` after its name, in a process group of its own, with the
// caller's environment and working folder, and waits for it within the limits. A program
// without "/" in its name is looked up in PATH. Fails only when the program cannot be
// started, with the system's error (not found, not executable, ...).
Result<ChildRun, std::error_code> run_child(const std::filesystem::path& program, std::span<const std::string> args,
                                            const ChildOptions& options = {});

}  // namespace common
