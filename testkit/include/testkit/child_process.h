#pragma once
// A program started by a test as a child of its own (a server under test), its standard output
// and error in one log file. The environment is the test's own with the given entries put in
// place of the same-named ones. Asked to stop with SIGTERM when the value goes, and killed when
// it has not stopped within a few seconds.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

class ChildProcess {
 public:
  // `environment` holds "NAME=value" entries; `log` receives everything the program prints.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment, std::filesystem::path log);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // -1 when the program could not be started.
  pid_t pid() const { return pid_; }
  // The exit status (128 + signal for a signal) once the program has ended; nothing while it runs.
  std::optional<int> exited();
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path log_;
};

}  // namespace testkit
