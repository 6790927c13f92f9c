/*
 * Defines quarry's command grammar and turns parsed arguments into the typed Cli record. build()
 * describes the commands, definition() keeps that tree for the life of the process, and
 * parse_cli() hands it to the common parser and passes the matches on to to_cli(). The two halves
 * are tied by plain strings: to_cli() looks up the same command names and argument ids that
 * build() declares, so a rename must be made in both. Refusals from to_cli() come back as text,
 * which parse_cli() turns into a usage error.
 */
#include "quarry/cli/cli.h"

#include "common/cli/read.h"
#include "common/cli/values.h"

namespace quarry::cli {
namespace {

using common::cli::ArgKind;
using common::cli::ArgDef;
using common::cli::command;
using common::cli::command_group;
using common::cli::flag;
using common::cli::option;
using common::cli::ValueType;

// Shared by enrich and search, so both read their limit under the id "limit" as a 32-bit number
// and differ only in the help text.
ArgDef limit_option(std::string help) {
  return option("limit", "limit", "LIMIT", ValueType::U32, std::move(help));
}

// Builds the tree from the root down. The order of the subcommands here should stay that of the
// Command variant, which is declared to follow the help listing.
CommandDef build() {
  CommandDef root = command_group("quarry", "Local-first ~/Documents document RAG index and MCP server", {});
  root.version = std::string(kVersion);

  ArgDef verbose =
      flag("verbose", "verbose", "Increase log verbosity (-v info, -vv debug); logs go to stderr");
  // Made a count after creation, so that `-vv` yields 2 where a plain flag would only record that
  // it was given.
  verbose.kind = ArgKind::Count;
  verbose.short_name = 'v';
  // Both are global options of the root, and to_cli() reads them from the top-level matches and
  // not from those of the subcommand.
  root.args = {option("config", "config", "CONFIG", ValueType::Path,
                      "Path to a config file (default: ~/.local/share/quarry/config.toml)")
                   .made_global(),
               std::move(verbose).made_global()};

  root.subcommands.push_back(command("setup",
                                     "Interactive onboarding: source folder, LLM backend (LM Studio happy "
                                     "path), privacy exclusions, transcription — "
                                     "writes config.toml"));
  root.subcommands.push_back(command("doctor", "Check the environment: source tree, index, endpoints"));
  root.subcommands.push_back(
      command("scan", "Scan the source tree and index new or changed files",
              {flag("dry_run", "dry-run", "Report what would happen without touching the index"),
               flag("no_embed", "no-embed", "Skip the embedding pass (chunks index for keyword search only)"),
               flag("no_enrich", "no-enrich", "Skip the LLM enrichment pass"),
               flag("force_removals", "force-removals",
                    "Execute removals the mass-removal circuit breaker quarantined")}));
  root.subcommands.push_back(command(
      "enrich", "Run LLM enrichment (summary, doc_type, facts, tags) on indexed documents that lack it",
      {flag("force", "force", "Re-enrich documents that already have an enrichment pass"),
       limit_option("Only process this many documents")}));

  ArgDef query =
      common::cli::positional("query", "QUERY", ValueType::Text, "The query terms").made_required();
  // Switched to the kind that collects several words, so `quarry search tax letter` gives two
  // entries, which the search command later joins with a space.
  query.kind = ArgKind::Positionals;
  // The limit's help text takes its maximum from kSearchLimitMax and so follows a change of it.
  // keyword and semantic exclude each other here; to_cli() copies both without checking again.
  root.subcommands.push_back(
      command("search", "Search the index",
              {std::move(query),
               limit_option("How many results (default: [retrieval] result_limit; 0 counts as 1; at most " +
                            std::to_string(kSearchLimitMax) + ")"),
               flag("keyword", "keyword", "Keyword (FTS5) search only").conflicting_with({"semantic"}),
               flag("semantic", "semantic", "Vector search only")}));

  root.subcommands.push_back(command("watch",
                                     "Watch the source tree and index changes continuously (the daemon entry "
                                     "point; see `service install`)"));

  ArgDef install_http = option("http", "http", "ADDR", ValueType::Text,
                                "Also install the MCP HTTP server agent on this address");
  // The value is optional, giving three cases: without the option no address is recorded, a bare
  // `--http` stands for kDefaultHttpInstallAddr, and an address after it is used as typed.
  install_http.kind = ArgKind::OptionalValue;
  install_http.missing_value = std::string(kDefaultHttpInstallAddr);
  root.subcommands.push_back(command_group(
      "service", "Manage the systemd user units (watch daemon, optional HTTP server)",
      {command("install", "Write systemd user units and load them",
               {flag("no_load", "no-load", "Write units without loading them into systemd"),
                std::move(install_http)}),
       command("start", "Load installed agents"), command("stop", "Unload agents (kept installed)"),
       command("uninstall", "Unload and delete the agents"),
       command("status", "Show install/running state")}));

  // Unlike in `service install`, http is an ordinary value option here, with no default address to
  // stand in. Its absence selects stdio.
  root.subcommands.push_back(command("serve", "Serve MCP over stdio (default) or HTTP",
                                     {option("http", "http", "ADDR", ValueType::Text,
                                             "Bind an HTTP listener (e.g. 127.0.0.1:8787) instead of stdio; "
                                             "requests need `Authorization: Bearer "
                                             "<token>` "
                                             "(see `connect`)")}));
  root.subcommands.push_back(command("connect", "Print copy-pasteable MCP client JSON (stdio and HTTP forms)",
                                     {flag("token_only", "token-only", "Print only the HTTP bearer token")}));
  root.subcommands.push_back(
      command_group("config", "Show or locate the configuration",
                    {command("show", "Print the effective configuration (secrets redacted)"),
                     command("path", "Print the config file path")}));
  return root;
}

// Keeps "not given" apart from a typed zero: no option gives nullopt, so search falls back to the
// configured limit, while `--limit 0` gives 0, which search raises to 1.
std::optional<uint32_t> u32_value(const Matches& m, std::string_view id) {
  auto text = m.value(id);
  if (!text) return std::nullopt;
  return static_cast<uint32_t>(common::cli::unsigned_value(*text).value_or(0));  // checked by the parser
}

// Takes only the text of the common error, because to_cli() reports plain messages and parse_cli()
// adds the usage part.
std::string not_recognized(std::string_view name) {
  return common::cli::unknown_subcommand_error(name).message;
}

std::string no_subcommand() { return common::cli::missing_subcommand_error().message; }

}  // namespace

// Built on the first call and shared afterwards, so the reference stays valid until the process
// ends.
const CommandDef& definition() {
  static const CommandDef spec = build();
  return spec;
}

// Uses the variant's position as an index into the names, so the list must keep the order of
// Command. ServiceCmd is the seventh alternative, index 6, which gives "service". The views point
// at literals and do not expire.
std::string_view command_name(const Command& command) {
  static constexpr std::string_view kNames[] = {"setup", "doctor",  "scan",  "enrich",  "search",
                                                "watch", "service", "serve", "connect", "config"};
  return kNames[command.index()];
}

// Translates string lookups into the typed record and can be called without the parser, so it
// repeats the checks for a missing or unknown subcommand and for an empty query.
std::variant<Cli, std::string> to_cli(const Matches& m) {
  // A fresh Cli already holds SetupCmd, the first alternative of Command. Each branch must
  // therefore assign its command or return a message, or setup would run instead.
  Cli cli;
  if (auto path = m.value("config")) cli.config = std::filesystem::path(*path);
  // Capped before narrowing, since a count of 256 would otherwise wrap to 0 in eight bits.
  cli.verbose = static_cast<uint8_t>(std::min<uint32_t>(m.count("verbose"), 255));
  // Also guards the dereference below, as both the name and its nested matches are needed.
  if (m.subcommand.empty() || !m.sub) return no_subcommand();
  const Matches& s = *m.sub;
  const std::string& name = m.subcommand;
  if (name == "setup") {
    cli.command = SetupCmd{};
  } else if (name == "doctor") {
    cli.command = DoctorCmd{};
  } else if (name == "scan") {
    // The values fill ScanCmd by position, so their order must match the fields; swapped booleans
    // would still compile.
    cli.command =
        ScanCmd{s.flag("dry_run"), s.flag("no_embed"), s.flag("no_enrich"), s.flag("force_removals")};
  } else if (name == "enrich") {
    cli.command = EnrichCmd{s.flag("force"), u32_value(s, "limit")};
  } else if (name == "search") {
    const auto* words = s.all("query");
    // all() gives null when no word was stored, so that is tested before the list is read.
    if (words == nullptr || words->empty()) return common::cli::missing_argument_error("query").message;
    cli.command = SearchCmd{*words, u32_value(s, "limit"), s.flag("keyword"), s.flag("semantic")};
  } else if (name == "watch") {
    cli.command = WatchCmd{};
  } else if (name == "service") {
    // service and config nest one level deeper: the action's name is in s.subcommand, and the
    // action's own options are in s.sub.
    if (s.subcommand.empty() || !s.sub) return no_subcommand();
    const std::string& action = s.subcommand;
    ServiceCmd service;
    if (action == "install") {
      // http stays empty unless the option was given; a default address, where one applies, has
      // already been filled in as its value.
      service.action = ServiceInstall{s.sub->flag("no_load"), s.sub->value("http")};
    } else if (action == "start") {
      service.action = ServiceStart{};
    } else if (action == "stop") {
      service.action = ServiceStop{};
    } else if (action == "uninstall") {
      service.action = ServiceUninstall{};
    } else if (action == "status") {
      service.action = ServiceStatus{};
    } else {
      return not_recognized(action);
    }
    cli.command = std::move(service);
  } else if (name == "serve") {
    cli.command = ServeCmd{s.value("http")};
  } else if (name == "connect") {
    cli.command = ConnectCmd{s.flag("token_only")};
  } else if (name == "config") {
    if (s.subcommand == "show") {
      cli.command = ConfigCmd{ConfigAction::Show};
    } else if (s.subcommand == "path") {
      cli.command = ConfigCmd{ConfigAction::Path};
    } else if (s.subcommand.empty()) {
      return no_subcommand();
    } else {
      return not_recognized(s.subcommand);
    }
  } else {
    // Reached when a subcommand is declared in build() but has no branch here, so a new command
    // needs both.
    return not_recognized(name);
  }
  return cli;
}

// Runs in two stages, each of which can end the process: the parser's own exit is passed on
// unchanged, and a refusal by to_cli() becomes a usage error shown against the root command.
std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args) {
  auto parsed = common::cli::parse(definition(), args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  // mapped owns its strings and paths, so the record returned does not depend on parsed, which
  // ends with this function.
  auto mapped = to_cli(std::get<Matches>(parsed));
  if (auto* message = std::get_if<std::string>(&mapped))
    return common::cli::usage_error(definition(), common::cli::bin_name_of(args, "quarry"), *message);
  return std::get<Cli>(std::move(mapped));
}

}  // namespace quarry::cli
