/*
 * Runs a shell command and collects its exit status and both output streams.
 */
#include "testkit/run_command.h"

#include <sys/wait.h>

#include <cstdio>

#include "testkit/temp_dir.h"

namespace testkit {

CommandRun run_command(const std::string& command) {
  TempDir logs("bramble-command");
  const auto err = logs / "err";
  CommandRun run;
  // Sending stderr to a file leaves the pipe to stdout and needs no second reader.
  FILE* pipe = ::popen((command + " 2>'" + err.string() + "'").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  const int status = ::pclose(pipe);
  // A command ended by a signal reports -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = read_file(err);
  return run;
}

}  // namespace testkit
