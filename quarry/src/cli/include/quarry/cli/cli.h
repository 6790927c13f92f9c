#pragma once
// quarry's command line: ten subcommands, two of which take an action, and two global
// options. Parsing ends the process itself for help, version and usage errors (status 2);
// everything else becomes one `Cli` record for the dispatcher.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/cli/parse.h"
#include "common/cli/definition.h"

namespace quarry::cli {

using common::cli::CommandDef;
using common::cli::Matches;
using common::cli::ParseExit;

inline constexpr std::string_view kVersion = "0.1.3";
inline constexpr std::string_view kDefaultHttpInstallAddr = "127.0.0.1:8788";

struct SetupCmd {};
struct DoctorCmd {};
struct ScanCmd {
  bool dry_run = false;
  bool no_embed = false;
  bool no_enrich = false;
  bool force_removals = false;
};
struct EnrichCmd {
  bool force = false;
  std::optional<uint32_t> limit;
};
// `search --limit` takes at most this many results; larger values give this many.
inline constexpr uint32_t kSearchLimitMax = 100;

struct SearchCmd {
  std::vector<std::string> query;  // one or more words
  std::optional<uint32_t> limit;
  bool keyword = false;
  bool semantic = false;
};
struct WatchCmd {};

struct ServiceInstall {
  bool no_load = false;
  std::optional<std::string> http;
};
struct ServiceStart {};
struct ServiceStop {};
struct ServiceUninstall {};
struct ServiceStatus {};
using ServiceAction =
    std::variant<ServiceInstall, ServiceStart, ServiceStop, ServiceUninstall, ServiceStatus>;
struct ServiceCmd {
  ServiceAction action;
};

struct ServeCmd {
  std::optional<std::string> http;
};
struct ConnectCmd {
  bool token_only = false;
};

enum class ConfigAction : uint8_t { Show, Path };
struct ConfigCmd {
  ConfigAction action = ConfigAction::Show;
};

// In the order of the help listing.
using Command = std::variant<SetupCmd, DoctorCmd, ScanCmd, EnrichCmd, SearchCmd, WatchCmd, ServiceCmd,
                             ServeCmd, ConnectCmd, ConfigCmd>;

struct Cli {
  std::optional<std::filesystem::path> config;  // exactly as typed
  uint8_t verbose = 0;
  Command command;
};

// The subcommand name of a command ("scan", "service", ...).
std::string_view command_name(const Command& command);

// The whole grammar, for the parser and for help texts.
const CommandDef& definition();

// Parses the process arguments (program path first).
std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args);

// Maps a parse result into the record; refuses what the parser would normally stop first.
std::variant<Cli, std::string> to_cli(const Matches& matches);

}  // namespace quarry::cli
