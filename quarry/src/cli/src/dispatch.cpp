/*
 * Turns the command line into one subcommand run and an exit status. `main_entry` parses the
 * arguments and either prints what the parser wants shown or passes the parsed `Cli` to `run`.
 * There the log level is set first, then the config is loaded, and the handler whose table name
 * equals the command's name gets both along with the output stream. Handlers report failure
 * through their `Result`, which `main_entry` prints as a single error line.
 */
#include "quarry/cli/dispatch.h"

#include <cstdlib>
#include <iostream>

#include "common/log.h"

namespace quarry::cli {
namespace {

// In the order of the Command variant.
constexpr CommandEntry kCommands[] = {
    {"setup", run_setup_command},     {"doctor", run_doctor_command}, {"scan", run_scan_command},
    {"enrich", run_enrich_command},   {"search", run_search_command}, {"watch", run_watch_command},
    {"service", run_service_command}, {"serve", run_serve_command},   {"connect", run_connect_command},
    {"config", run_config_command},
};

// Matches are exact and case-sensitive, so "INFO" gives nothing and the caller falls back to the
// verbosity switch.
std::optional<common::LogLevel> level_named(std::string_view name) {
  if (name == "trace") return common::LogLevel::Trace;
  if (name == "debug") return common::LogLevel::Debug;
  if (name == "info") return common::LogLevel::Info;
  if (name == "warn") return common::LogLevel::Warn;
  if (name == "error") return common::LogLevel::Error;
  return std::nullopt;
}

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

// A recognized QUARRY_LOG wins over the switch; otherwise 0 means Warn, 1 means Info, and 2 or
// more means Debug.
void install_logging(uint8_t verbose) {
  if (const char* filter = std::getenv("QUARRY_LOG"); filter != nullptr) {
    if (auto level = level_named(filter)) {
      common::set_min_log_level(*level);
      return;
    }
  }
  common::set_min_log_level(verbose == 0   ? common::LogLevel::Warn
                            : verbose == 1 ? common::LogLevel::Info
                                           : common::LogLevel::Debug);
}

Result<void> run(const Cli& cli, std::ostream& out) {
  install_logging(cli.verbose);
  const LoadedConfig loaded = TRY(config::load(cli.config));
  const std::string_view name = command_name(cli.command);
  for (const auto& entry : kCommands) {
    if (entry.name == name) return entry.run(Invocation{cli, loaded, out});
  }
  return common::fail(Error("the subcommand '" + std::string(name) + "' wasn't recognized"));
}

int main_entry(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    out << exit->out;
    err << exit->err;
    out.flush();
    return exit->status;
  }
  auto result = run(std::get<Cli>(parsed), out);
  // Flushed before the error is written, so on a shared terminal the command's output comes ahead
  // of it.
  out.flush();
  if (!result.ok()) {
    err << "error: " << result.error().display() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace quarry::cli
