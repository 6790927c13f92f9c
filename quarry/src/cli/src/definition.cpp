#include "quarry/cli/cli.h"

namespace quarry::cli {
namespace {

ArgSpec flag(std::string id, std::string long_name, std::string help) {
  ArgSpec a;
  a.id = std::move(id);
  a.kind = ArgKind::Flag;
  a.long_name = std::move(long_name);
  a.help = std::move(help);
  return a;
}

ArgSpec limit_option(std::string help) {
  ArgSpec a;
  a.id = "limit";
  a.kind = ArgKind::Value;
  a.long_name = "limit";
  a.value_name = "LIMIT";
  a.value_type = ValueType::U32;
  a.help = std::move(help);
  return a;
}

CommandSpec command(std::string name, std::string about, std::vector<ArgSpec> args = {}) {
  CommandSpec c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.args = std::move(args);
  return c;
}

CommandSpec build() {
  CommandSpec root = command("quarry", "Local-first ~/Documents document RAG index and MCP server");
  root.version = std::string(kVersion);
  root.subcommand_required = true;
  root.help_when_bare = true;

  ArgSpec config;
  config.id = "config";
  config.kind = ArgKind::Value;
  config.long_name = "config";
  config.value_name = "CONFIG";
  config.value_type = ValueType::Path;
  config.global = true;
  config.help = "Path to a config file (default: ~/.local/share/quarry/config.toml)";
  ArgSpec verbose;
  verbose.id = "verbose";
  verbose.kind = ArgKind::Count;
  verbose.long_name = "verbose";
  verbose.short_name = 'v';
  verbose.global = true;
  verbose.help = "Increase log verbosity (-v info, -vv debug); logs go to stderr";
  root.args = {config, verbose};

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

  ArgSpec query;
  query.id = "query";
  query.kind = ArgKind::Positionals;
  query.value_name = "QUERY";
  query.required = true;
  query.help = "The query terms";
  ArgSpec keyword = flag("keyword", "keyword", "Keyword (FTS5) search only");
  keyword.conflicts_with = {"semantic"};
  root.subcommands.push_back(
      command("search", "Search the index",
              {query,
               limit_option("How many results (default: [retrieval] result_limit; 0 counts as 1; at most " +
                            std::to_string(kSearchLimitMax) + ")"),
               keyword, flag("semantic", "semantic", "Vector search only")}));

  root.subcommands.push_back(command("watch",
                                     "Watch the source tree and index changes continuously (the daemon entry "
                                     "point; see `service install`)"));

  CommandSpec service =
      command("service", "Manage the systemd user units (watch daemon, optional HTTP server)");
  service.subcommand_required = true;
  service.help_when_bare = true;
  ArgSpec install_http;
  install_http.id = "http";
  install_http.kind = ArgKind::OptionalValue;
  install_http.long_name = "http";
  install_http.value_name = "ADDR";
  install_http.missing_value = std::string(kDefaultHttpInstallAddr);
  install_http.help = "Also install the MCP HTTP server agent on this address";
  service.subcommands.push_back(
      command("install", "Write systemd user units and load them",
              {flag("no_load", "no-load", "Write units without loading them into systemd"), install_http}));
  service.subcommands.push_back(command("start", "Load installed agents"));
  service.subcommands.push_back(command("stop", "Unload agents (kept installed)"));
  service.subcommands.push_back(command("uninstall", "Unload and delete the agents"));
  service.subcommands.push_back(command("status", "Show install/running state"));
  root.subcommands.push_back(std::move(service));

  ArgSpec serve_http;
  serve_http.id = "http";
  serve_http.kind = ArgKind::Value;
  serve_http.long_name = "http";
  serve_http.value_name = "ADDR";
  serve_http.help =
      "Bind an HTTP listener (e.g. 127.0.0.1:8787) instead of stdio; requests need `Authorization: Bearer "
      "<token>` "
      "(see `connect`)";
  root.subcommands.push_back(command("serve", "Serve MCP over stdio (default) or HTTP", {serve_http}));
  root.subcommands.push_back(command("connect", "Print copy-pasteable MCP client JSON (stdio and HTTP forms)",
                                     {flag("token_only", "token-only", "Print only the HTTP bearer token")}));

  CommandSpec config_cmd = command("config", "Show or locate the configuration");
  config_cmd.subcommand_required = true;
  config_cmd.help_when_bare = true;
  config_cmd.subcommands.push_back(command("show", "Print the effective configuration (secrets redacted)"));
  config_cmd.subcommands.push_back(command("path", "Print the config file path"));
  root.subcommands.push_back(std::move(config_cmd));
  return root;
}

std::optional<uint32_t> u32_value(const Matches& m, std::string_view id) {
  auto text = m.value(id);
  if (!text) return std::nullopt;
  return static_cast<uint32_t>(std::stoul(*text));  // checked by the parser
}

std::string not_recognized(std::string_view name) {
  return "the subcommand '" + std::string(name) + "' wasn't recognized";
}

}  // namespace

const CommandSpec& definition() {
  static const CommandSpec spec = build();
  return spec;
}

std::string_view command_name(const Command& command) {
  static constexpr std::string_view kNames[] = {"setup", "doctor",  "scan",  "enrich",  "search",
                                                "watch", "service", "serve", "connect", "config"};
  return kNames[command.index()];
}

std::variant<Cli, std::string> to_cli(const Matches& m) {
  Cli cli;
  if (auto path = m.value("config")) cli.config = std::filesystem::path(*path);
  cli.verbose = static_cast<uint8_t>(std::min<uint32_t>(m.count("verbose"), 255));
  if (m.subcommand.empty() || !m.sub) return std::string("a subcommand is required but one was not provided");
  const Matches& s = *m.sub;
  const std::string& name = m.subcommand;
  if (name == "setup") {
    cli.command = SetupCmd{};
  } else if (name == "doctor") {
    cli.command = DoctorCmd{};
  } else if (name == "scan") {
    cli.command =
        ScanCmd{s.flag("dry_run"), s.flag("no_embed"), s.flag("no_enrich"), s.flag("force_removals")};
  } else if (name == "enrich") {
    cli.command = EnrichCmd{s.flag("force"), u32_value(s, "limit")};
  } else if (name == "search") {
    const auto* words = s.all("query");
    if (words == nullptr || words->empty())
      return std::string("the following required argument was not provided: query");
    cli.command = SearchCmd{*words, u32_value(s, "limit"), s.flag("keyword"), s.flag("semantic")};
  } else if (name == "watch") {
    cli.command = WatchCmd{};
  } else if (name == "service") {
    if (s.subcommand.empty() || !s.sub)
      return std::string("a subcommand is required but one was not provided");
    const std::string& action = s.subcommand;
    ServiceCmd service;
    if (action == "install") {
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
      return std::string("a subcommand is required but one was not provided");
    } else {
      return not_recognized(s.subcommand);
    }
  } else {
    return not_recognized(name);
  }
  return cli;
}

std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args) {
  auto parsed = parse(definition(), args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  auto mapped = to_cli(std::get<Matches>(parsed));
  if (auto* message = std::get_if<std::string>(&mapped)) {
    std::string_view program = args.empty() ? "quarry" : std::string_view(args[0]);
    auto slash = program.rfind('/');
    return usage_error(definition(), slash == std::string_view::npos ? program : program.substr(slash + 1),
                       *message);
  }
  return std::get<Cli>(std::move(mapped));
}

}  // namespace quarry::cli
