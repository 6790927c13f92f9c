/*
 * Defines the tessel command line and turns an argument list into a typed Cli value. command()
 * builds the tree of subcommands and global options, and parse_cli runs the parser over it. A
 * finished parse goes to read_cli, which takes the global options first and then the chosen
 * subcommand from the same matches. The read methods at the end do this for commands with actions
 * of their own. Errors pass up as ReadError until parse_cli turns them into a usage error.
 */
#include "tessel/cli/command.h"

#include "options.h"

namespace tessel::cli {
namespace {

using common::cli::ArgDef;
using common::cli::ValueType;

// The enum type is deduced from default_value, so callers do not spell it out. An option without a
// long help passes an empty string on.
template <class E>
ArgDef global_choice(std::string id, std::string long_name, std::string placeholder, E default_value,
                      std::string help, std::string long_help = {}) {
  return options::enum_option(std::move(id), std::move(long_name), std::move(placeholder), default_value,
                              std::move(help), std::move(long_help))
      .made_global();
}

// The help strings state the defaults as plain text, while the working defaults are the values
// passed beside them. Changing a default therefore means editing the value, the short help and,
// where there is one, the long help.
std::vector<ArgDef> global_options() {
  // log_cap_mb is built directly because it takes a number and not an enum choice. It is also the
  // only option in this list bound to an environment variable by with_env; the variables named in
  // the other help texts are not read here.
  return {
      global_choice("log", "log", "LOG", LogLevel::Info,
                    "Log verbosity preset; the log filter variable, when set, overrides it. Default `info`"),
      global_choice(
          "metrics_mode", "metrics", "METRICS_MODE", MetricsArg::Full,
          "Metrics recording level. Default `full`",
          "Metrics recording level. Default `full`.\n\n"
          "off writes nothing: the metrics drainer is never started and runs.db is never opened or "
          "created. events keeps the runtime event stream but records no benchmark observations. full "
          "records everything. Reading the database (`tessel metrics best|export|query`) works in every "
          "mode."),
      common::cli::option(
          "log_cap_mb", "log-cap-mb", "MB", ValueType::U64,
          "Total size cap of <TESSEL_HOME>/logs/ in megabytes; 0 turns rotation off. Default 100")
          .with_long_help(
              "Total size cap, in megabytes, of <TESSEL_HOME>/logs/. When the folder exceeds it at "
              "start-up, the oldest .jsonl files are deleted until the total is within the cap; 0 turns "
              "rotation off. Default 100.\n\n"
              "Env: `TESSEL_LOG_CAP_MB`.")
          .with_env("TESSEL_LOG_CAP_MB")
          .with_default(options::rendered_defaults().log_cap_mb)
          .made_global(),
      global_choice(
          "rotor_qjl", "rotor-qjl", "ROTOR_QJL", RotorQjlArg::Off,
          "K-side 1-bit QJL residual of the rotor3_sym, rotor4_sym, k_rotor3 and k_rotor4 codecs (on "
          "runs the rotor K path on the CPU). Default `off`; TESSEL_ROTOR_QJL=1 is honoured when the flag "
          "is absent"),
      global_choice(
          "planar_fused_qk", "planar-fused-qk", "PLANAR_FUSED_QK", PlanarFusedQkArg::On,
          "Fused Q·K kernel over PlanarQuant-packed K; affects only caches whose storage is the planar K "
          "variant. Default `on`; command line only, no environment fallback"),
      global_choice(
          "fused_qk", "fused-qk", "FUSED_QK", FusedQkMode::Auto,
          "Generalized fused-QK kernels for the q8, turbo3, turbo4, iso and rotor K-packed caches. Default "
          "`auto`",
          "Generalized fused-QK kernels for the q8, turbo3, turbo4, iso and rotor K-packed caches. Default "
          "`auto`.\n\n"
          "auto resolves to off on every host; on sets TESSEL_FUSED_QK=1 before the first inference; off "
          "removes TESSEL_FUSED_QK from the environment so that a value left in the shell cannot switch "
          "the kernels on."),
      global_choice(
          "sparse_attn", "sparse-attn", "SPARSE_ATTN", SparseAttnMode::Auto,
          "Two-phase sparse-attention dispatch (score phase, then sparse attend). Default `auto`",
          "Two-phase sparse-attention dispatch (score phase, then sparse attend). Default `auto`.\n\n"
          "auto resolves to off on every host; on sets TESSEL_SPARSE_ATTN=1 before the first inference; "
          "off removes TESSEL_SPARSE_ATTN from the environment so that a value left in the shell cannot "
          "switch it on."),
  };
}

}  // namespace

common::cli::CommandDef command() {
  // A new subcommand needs an entry in this list to be parsed, and a matching alternative in Cmd
  // for read_cmd to return it.
  common::cli::CommandDef root = common::cli::command_group(
      "tessel", "Native MLX inference server: OpenAI + Anthropic chat-completion APIs and model tools",
      {options::serve_command(), options::chat_command(), options::transcribe_command(),
       options::info_command(), options::metrics_command(), options::healthcheck_command(),
       options::baseline_command(), options::profile_command(), options::eval_command(),
       options::kv_calibrate_command()});
  root.version = std::string(kVersion);
  // Set on the root, and each option is marked global as well.
  root.args = global_options();
  return root;
}

common::Result<Cmd, common::cli::ReadError> read_cmd(common::cli::Matches& top) {
  return common::cli::read_subcommand<Cmd>(top);
}

// Fills a local Cli and hands it out only when both parts were read, so a caller never sees a
// half-filled one. If globals and subcommand are both bad, the error for the globals is the one
// reported.
common::Result<Cli, common::cli::ReadError> read_cli(common::cli::Matches& top) {
  Cli cli;
  common::cli::Reader reader(top);
  auto globals = reader.take_all(cli, Cli::globals());
  if (!globals.ok()) return common::fail(std::move(globals).error());
  auto cmd = read_cmd(top);
  if (!cmd.ok()) return common::fail(std::move(cmd).error());
  cli.cmd = std::move(cmd).value();
  return cli;
}

// Returns either a complete Cli or a ParseExit, so the caller has one variant to inspect for both
// outcomes.
std::variant<Cli, common::cli::ParseExit> parse_cli(const std::vector<std::string>& args,
                                                    const common::cli::EnvLookup& env) {
  // The environment comes in as a lookup passed by the caller, so a test can supply its own
  // values.
  auto parsed = common::cli::parse(command(), args, env);
  // An exit requested by the parser is passed on as it is, before any typed reading. The std::get
  // below relies on this check, since it would throw if the variant held a ParseExit.
  if (auto* exit = std::get_if<common::cli::ParseExit>(&parsed)) return std::move(*exit);
  // Arguments can parse and still fail to convert; such a failure gets the same usage-error form,
  // with the program name taken from args and "tessel" handed over beside it.
  auto cli = read_cli(std::get<common::cli::Matches>(parsed));
  if (!cli.ok())
    return common::cli::usage_error(command(), common::cli::bin_name_of(args, "tessel"), cli.error().message);
  return std::move(cli).value();
}

std::string debug_cmd(const Cmd& cmd) { return common::cli::debug_value(cmd); }

// Reads the action first and the db option second, both from the same matches; a failure in either
// one discards the whole command.
common::Result<MetricsCmd, common::cli::ReadError> MetricsCmd::read(common::cli::Matches& matches) {
  auto action = read_metrics_action(matches);
  if (!action.ok()) return common::fail(std::move(action).error());
  // db starts as nullopt and is then passed to take as the place to store the option.
  MetricsCmd cmd{std::move(action).value(), std::nullopt};
  auto db = common::cli::Reader(matches).take("db", cmd.db);
  if (!db.ok()) return common::fail(std::move(db).error());
  return cmd;
}

// Profile only wraps its subcommand, so an error from reading that is returned unchanged.
common::Result<Profile, common::cli::ReadError> Profile::read(common::cli::Matches& matches) {
  auto cmd = common::cli::read_subcommand<ProfileCmd>(matches);
  if (!cmd.ok()) return common::fail(std::move(cmd).error());
  return Profile{std::move(cmd).value()};
}

// Works as Profile::read does, with EvalCmd as the set of subcommands.
common::Result<Eval, common::cli::ReadError> Eval::read(common::cli::Matches& matches) {
  auto cmd = common::cli::read_subcommand<EvalCmd>(matches);
  if (!cmd.ok()) return common::fail(std::move(cmd).error());
  return Eval{std::move(cmd).value()};
}

}  // namespace tessel::cli
