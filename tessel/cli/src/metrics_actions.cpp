/*
 * Declares the subcommands of `metrics` with their options, and reads the chosen one back as a
 * typed MetricsAction. Small helpers derive an option's spelling from its field name, action_table
 * builds the definitions from them, and attach_metrics_actions moves these into the parent command
 * before parsing. After parsing, read_metrics_action picks the action out of the matches, and
 * Prompts::read does the same one level further down. The field name is the link between the two
 * halves, so renaming a field changes its command-line option as well.
 */
#include "tessel/cli/metrics_actions.h"

#include "common/cli/values.h"

namespace tessel::cli {
namespace {

using common::cli::ArgDef;
using common::cli::CommandDef;
using common::cli::ValueType;

// Every action option is named after its field: "--dry-run <DRY_RUN>" fills `dry_run`.
std::string dashed(std::string_view field) {
  // Produces the long option name without its leading dashes: "weight_quant" becomes
  // "weight-quant".
  std::string out(field);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

// Converts ASCII letters alone and leaves the underscore, so "ctx_max" becomes the placeholder
// "CTX_MAX" whatever the locale.
std::string upper(std::string_view field) {
  std::string out(field);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Builds an option that takes a value, with all three of its names made from the field: "ctx_max"
// is stored under that id, typed as --ctx-max and shown as CTX_MAX. An omitted help text is passed
// on as an empty string. The option is not required unless the caller adds made_required().
ArgDef valued(std::string_view field, ValueType type, std::string help = {}) {
  return common::cli::option(std::string(field), dashed(field), upper(field), type, std::move(help));
}

ArgDef text(std::string_view field, std::string help = {}) {
  return valued(field, ValueType::Text, std::move(help));
}

ArgDef required_text(std::string_view field, std::string help = {}) {
  return text(field, std::move(help)).made_required();
}

// A switch takes no value, so it has no placeholder and no value type.
ArgDef switch_of(std::string_view field, std::string help = {}) {
  return common::cli::flag(std::string(field), dashed(field), std::move(help));
}

// Typed defaults, rendered once per process.
struct ActionDefaults {
  // The numbers are written here as typed values and rendered to text, since with_default takes
  // the text form. The help strings repeat them by hand ("default 8192", "default 20"), so a
  // change here must be made there too.
  std::string ctx_max = common::cli::integer_text(8192);
  std::string limit = common::cli::integer_text(20);
  // Two separate thresholds, in percent: `regress` starts from 1.0 and `deltas` from 5.0, though
  // both options are called --threshold-pct.
  std::string regress_threshold = common::cli::float_text(1.0);
  std::string deltas_threshold = common::cli::float_text(5.0);
  std::string exit_code = common::cli::bool_text(true);
};

// The static is built on the first call, so it does not depend on the order in which other files'
// globals are initialised, and the returned reference stays valid for the rest of the process.
const ActionDefaults& defaults() {
  static const ActionDefaults rendered;
  return rendered;
}

// The options that name one cell of the `bests` view (best, history, timeseries); only `best`
// has help texts for the last three.
std::vector<ArgDef> cell_options(bool with_help) {
  // With with_help false the options keep their names, types, defaults and conflicts, and lose
  // just the help text.
  auto help = [&](const char* text) { return with_help ? std::string(text) : std::string(); };
  // Five options are required and three are not. prompt_id and prompt_name each name the other as
  // a conflict, and neither is required, so a cell may be given with one of them or with none.
  // Conflicts are written with field names, underscores included, not with the dashed spelling.
  return {required_text("backend"),
          required_text("namespace"),
          required_text("model"),
          required_text("weight_quant"),
          required_text("kv_quant"),
          valued("ctx_max", ValueType::I64, help("Server max-ctx at run time (default 8192)"))
              .with_default(defaults().ctx_max),
          valued("prompt_id", ValueType::I64,
                 help("Prompt id (FK into prompts table). Mutually exclusive with --prompt-name"))
              .conflicting_with({"prompt_name"}),
          text("prompt_name",
               help("Resolve prompt id by name (latest revision). Mutually exclusive with --prompt-id"))
              .conflicting_with({"prompt_id"})};
}

// Appends the extra options to a shared list. The comma fold runs from left to right, so they keep
// the order of the call: for `history`, metric and then since follow the eight cell options.
template <class... A>
std::vector<ArgDef> concat(std::vector<ArgDef> head, A... tail) {
  (head.push_back(std::move(tail)), ...);
  return head;
}

std::vector<CommandDef> action_table() {
  using common::cli::command;
  // Kept in a variable because long_about is set after command() has built the definition; the
  // finished value goes into the table below. The threshold default is the regress one, not the
  // deltas one.
  CommandDef regress = command(
      "regress", "Champion-scoped regression gate for one model + metric",
      {required_text("model",
                     "Model name substring to match (e.g. \"vedade\" matches any model whose name "
                     "contains \"vedade\")"),
       required_text(
           "metric",
           "Metric name (must be a canonical metric from the registry, e.g. decode_tps_warm, peak_rss_mb)"),
       text("kv", "Optional kv_quant filter (e.g. k8v8). When omitted, matches all"),
       valued("threshold_pct", ValueType::F64, "Regression threshold percentage (default 1.0)")
           .with_default(defaults().regress_threshold)});
  // The status 125 is the one `git bisect run` reads as "skip this commit", so a commit without
  // observations is passed over instead of being marked bad. The statuses are plain text here and
  // must be kept in step with what the action returns.
  regress.long_about =
      "Champion-scoped regression gate for one model + metric.\n\n"
      "Compares the LATEST observation for the given (model, metric) scope against the all-time champion in "
      "the "
      "`bests` VIEW.\n\n"
      "Exit codes: 0   — within tolerance (or improvement) 1   — regressed beyond `--threshold-pct` 125 — no "
      "champion or no observations found (skip, bisect-safe)";

  // A group has subcommands of its own, which is why reading it takes the second step in
  // Prompts::read. For `add` the file is required while name and notes may be left out.
  CommandDef prompts = common::cli::command_group(
      "prompts", "Prompt registry subcommands",
      {command("list", "List all registered prompts"),
       command("get", "Print the body of the latest prompt with the given name to stdout",
               {required_text("name")}),
       command("add", "Register a prompt from a JSON file",
               {text("name"), valued("file", ValueType::Path).made_required(), text("notes")}),
       command("sync", "Sync all *.json files in tessel/prompts/ into the registry")});

  // Conflicts are declared on both sides. In `record`, inline, file, stdin and replay_pending each
  // list the other three, so a new input source must be added to every one of those lists; dry_run
  // is in none and combines with any source. In `deltas`, exit_code is a Bool option that takes a
  // value, not a switch, because it starts as true and a switch could not turn it off:
  // --exit-code=false does. Text defaults such as "day" are given directly, without a place in
  // ActionDefaults.
  return {
      command("init", "Create schema, seed schema_meta. Refuses if file exists"),
      command("doctor", "Verify schema version, integrity, FKs, whitelists, units/directions",
              {switch_of("fix")}),
      command("backup", "WAL-checkpointed copy of the DB to the given path or default backups dir",
              {valued("out", ValueType::Path), valued("keep", ValueType::U64)}),
      command("restore", "Replace the DB from a backup, snapshotting current first",
              {valued("from", ValueType::Path).made_required()}),
      command(
          "record", "Ingest one §8.5 RunRecord JSON into observations",
          {text("inline", "Inline JSON object (mutually exclusive with --file/--stdin)")
               .conflicting_with({"file", "stdin", "replay_pending"}),
           valued("file", ValueType::Path, "Read JSON from path (preferred — see §8.4 buffer pattern)")
               .conflicting_with({"inline", "stdin", "replay_pending"}),
           switch_of("stdin", "Read JSON from stdin").conflicting_with({"inline", "file", "replay_pending"}),
           switch_of("dry_run", "Validate and show what WOULD be written; do not commit"),
           switch_of("replay_pending", "Walk metrics/buffer/pending/, attempt each, move failures to failed/")
               .conflicting_with({"inline", "file", "stdin"})}),
      command("identity",
              "Print this binary's §8.5 run-identity block (backend, version, git sha, build profile, "
              "hardware tag). "
              "Shell emitters merge this instead of hand-rolling or hard-coding the fields",
              {switch_of("json", "Emit as a single JSON object (the form bench scripts consume)")}),
      command("validate",
              "Validate a §8.5 record without writing it. Same validator the recorder runs — not a second "
              "copy of "
              "the contract",
              {valued("file", ValueType::Path, "Read JSON from path").conflicting_with({"stdin"}),
               switch_of("stdin", "Read JSON from stdin").conflicting_with({"file"})}),
      command(
          "best",
          "Champion row for one (cell, metric). Resolves --prompt-name via PromptStore if --prompt-id absent",
          concat(cell_options(true), required_text("metric"))),
      command("rank", "Top-N champions for one metric across all cells",
              {required_text("metric"), text("backend"),
               valued("limit", ValueType::U64, "Number of rows to return (default 20)")
                   .with_default(defaults().limit)}),
      command(
          "compare", "Side-by-side champions per cell for two or more backends (comma-separated)",
          {required_text("backends", "Comma-separated backends, e.g. tessel,mlx_lm"), required_text("metric"),
           text("namespace"), text("model"), text("weight_quant"), text("kv_quant")}),
      command("history", "All observations for one cell, ordered oldest-first",
              concat(cell_options(false), text("metric", "Filter to one metric (optional)"),
                     text("since", "ISO-8601 date lower bound (inclusive), e.g. 2026-01-01"))),
      command("timeseries", "Bucketed mean per period for one (cell, metric)",
              concat(cell_options(false), required_text("metric"), text("since"),
                     text("bucket", "Bucket granularity: day or week (default day)").with_default("day"))),
      regress,
      command(
          "deltas", "Regressions/improvements since a git SHA (per cell, per metric)",
          {required_text("since_sha"),
           valued("threshold_pct", ValueType::F64, "Delta threshold percentage (default 5.0)")
               .with_default(defaults().deltas_threshold),
           valued(
               "exit_code", ValueType::Bool,
               "Exit 1 when any regression is found (default true). Pass --exit-code=false to suppress the "
               "non-zero exit (always exit 0)")
               .with_default(defaults().exit_code)}),
      command("describe", "Set/update the description field on one observation or all observations in a run",
              {valued("observation_id", ValueType::I64,
                      "Observation id to annotate. Mutually exclusive with --run-id")
                   .conflicting_with({"run_id"}),
               text("run_id",
                    "Run id: annotates every observation with this run_id. Mutually exclusive with "
                    "--observation-id")
                   .conflicting_with({"observation_id"}),
               required_text("text")}),
      command("query", "Run a raw SELECT against the DB (TSV output). Refuses non-SELECT",
              {common::cli::positional("sql", "SQL", ValueType::Text, "").made_required()}),
      command("open", "Open the DB in an interactive sqlite3 shell",
              {switch_of("readonly", "Open read-only (passes -readonly to sqlite3)")}),
      command(
          "export", "Export the bests view to a specified format",
          {switch_of("markdown", "Emit BENCHMARK_CHAMPIONS.md markdown"),
           switch_of("json", "Emit compact JSON array"), switch_of("csv", "Emit CSV with header row"),
           switch_of("jsonl", "Emit JSONL (one row per line)"),
           valued(
               "scope", ValueType::Path,
               "Optional `config/scope.toml` path. Filters and orders the markdown output. Only applies to "
               "`--markdown`")}),
      prompts,
      command("champions",
              "One row per (model_namespace, model, weight_quant, kv_quant) with each canonical metric as a "
              "column",
              {text("backend", "Filter to one backend (e.g. `--backend tessel`)"),
               switch_of("jsonl", "Output as JSONL instead of Markdown")}),
      command("migrate", "Ingest legacy JSONL/CSV/MD into the DB (one-shot, idempotent)",
              {text("tessel_glob", "Glob for tessel JSONL files, e.g. \"metrics/**/*.jsonl\""),
               valued("tgb_csv", ValueType::Path, "Path to Tollgate/metrics/summary.csv"),
               valued("records_md", ValueType::Path, "Path to BENCHMARK_CHAMPIONS.md fallback"),
               text("hardware_tag", "Hardware tag stamped on every migrated observation")
                   .with_default("m5_max_128gb")}),
  };
}

}  // namespace

// The table is built afresh on each call, so its entries can be moved out. They are appended in
// table order after whatever subcommands the command already has, and a second call on the same
// command would add them all again.
void attach_metrics_actions(CommandDef& metrics) {
  for (auto& action : action_table()) metrics.subcommands.push_back(std::move(action));
}

// The matches must come from a command that went through attach_metrics_actions, since the action
// is looked up among its subcommands. A read failure is returned to the caller as a ReadError.
common::Result<MetricsAction, common::cli::ReadError> read_metrics_action(common::cli::Matches& metrics) {
  return common::cli::read_subcommand<MetricsAction>(metrics);
}

namespace metrics_action {

// `metrics prompts list` passes through here: the outer read selects Prompts, and this one reads
// `list` from the nested matches. An error from the inner read is handed on unchanged; otherwise
// the inner action is wrapped in Prompts.
common::Result<Prompts, common::cli::ReadError> Prompts::read(common::cli::Matches& matches) {
  auto action = common::cli::read_subcommand<PromptsAction>(matches);
  if (!action.ok()) return common::fail(std::move(action).error());
  return Prompts{std::move(action).value()};
}

}  // namespace metrics_action

}  // namespace tessel::cli
