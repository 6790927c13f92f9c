#pragma once
// tessel's process entry: parse the command line, fix the process-wide settings in their
// order (run id, metrics mode, build identity, backtraces, logging, kernel switches, panic
// hook), log the start and hand control to exactly one subcommand.

#include <string>
#include <vector>

namespace tessel::entry {

// Runs tessel with the process arguments (program path first); returns the exit status.
// Everything up to the dispatch runs on the calling thread before any other thread but the
// log writer exists.
int run(const std::vector<std::string>& args);

}  // namespace tessel::entry
