#pragma once
// Runs a command line through the shell, as a user types it, and collects what it printed.

#include <string>

namespace testkit {

struct CommandRun {
  int status = -1;  // the exit status; -1 when the command did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

// `command` may set variables and redirect standard input; standard error is collected here.
CommandRun run_command(const std::string& command);

}  // namespace testkit
