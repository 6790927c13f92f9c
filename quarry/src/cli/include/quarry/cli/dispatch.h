#pragma once
// quarry's process entry and command dispatcher: parse, set up logging, load the
// configuration once, run the chosen command, and turn a failure into one "error: " line.

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarry/cli/cli.h"
#include "quarry/config/config.h"
#include "quarry/core/error.h"

namespace quarry::cli {

// What a command gets: the parsed line, the loaded configuration and where to print results.
struct Invocation {
  const Cli& cli;
  const LoadedConfig& loaded;
  std::ostream& out;
};

using CommandHandler = Result<void> (*)(const Invocation&);

struct CommandEntry {
  std::string_view name;  // the subcommand
  CommandHandler run;
};

// Every subcommand with the function that runs it.
std::span<const CommandEntry> command_table();

// Log level from the -v count ("warn", "info", "debug"), unless QUARRY_LOG names a level.
void install_logging(uint8_t verbose);

// Loads the configuration and runs the command.
Result<void> run(const Cli& cli, std::ostream& out);

// The whole process: parse (help, version and usage errors end here with their status), run,
// and print a failure as "error: <chain joined by ': '>" with status 1. Returns the status.
int main_entry(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The commands this module implements.
Result<void> run_search_command(const Invocation& inv);
Result<void> run_config_command(const Invocation& inv);
Result<void> run_connect_command(const Invocation& inv);
Result<void> run_scan_command(const Invocation& inv);
Result<void> run_enrich_command(const Invocation& inv);
Result<void> run_watch_command(const Invocation& inv);
Result<void> run_serve_command(const Invocation& inv);
Result<void> run_setup_command(const Invocation& inv);
Result<void> run_doctor_command(const Invocation& inv);
Result<void> run_service_command(const Invocation& inv);

}  // namespace quarry::cli
