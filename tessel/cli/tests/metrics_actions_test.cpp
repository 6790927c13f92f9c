/*
 * Drives the tessel metrics command line through parse_cli and checks what comes out: a record for
 * a valid line, a ParseExit with status 2 and a message for a refused one. Records are compared as
 * text through debug_cmd, so one string covers the variant, the field order and the defaults. The
 * last test goes around parse_cli: it compares the table built by attach_metrics_actions with the
 * alternatives of MetricsAction, then calls read_metrics_action on hand-built matches.
 */
#include "tessel/cli/metrics_actions.h"

#include <gtest/gtest.h>

#include "tessel/cli/command.h"

namespace tessel::cli {
namespace {

using common::cli::ParseExit;

// The words are taken by value, so putting the program and command names in front leaves the test
// case unchanged for the failure message.
std::vector<std::string> metrics_argv(std::vector<std::string> words) {
  words.insert(words.begin(), {"tessel", "metrics"});
  return words;
}

std::string line_of(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& w : words) line += w + " ";
  return line;
}

// Each action read back from a minimal line: the variant it lands in, its fields in order and
// the defaults the table gives.
TEST(MetricsActions, EveryActionReadsIntoItsRecord) {
  struct Case {
    std::vector<std::string> args;
    std::string action;  // the record's rendering
  };
  // These five options go to best, history and timeseries. The --ctx-max option is left out, so
  // the 8192 in cell_fields has to come from the table's default.
  const std::string cell = "--backend b --namespace n --model m --weight-quant w --kv-quant k";
  // Splits at single spaces. The text "a b" gives a, then b from position 2 to the end; the next
  // start, 4, is past the length of 3 and ends the loop. A value that holds a space would be split
  // too, so a case like SELECT 1 lists its words directly.
  auto words = [](std::string text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find(' ', at);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  };
  const std::string cell_fields =
      "backend: \"b\", namespace: \"n\", model: \"m\", weight_quant: \"w\", kv_quant: \"k\", ctx_max: 8192, "
      "prompt_id: None, prompt_name: None";
  // Some rows pair up to show a default and its override: exit_code is true unless false is given,
  // attached or as a separate word, and the bucket is day unless month is given. A given --keep 0
  // must stay distinct from no --keep, hence Some(0) against None.
  const Case cases[] = {
      {{"init"}, "Init"},
      {{"doctor", "--fix"}, "Doctor { fix: true }"},
      {{"backup"}, "Backup { out: None, keep: None }"},
      {{"backup", "--keep", "0", "--out", "b.db"}, "Backup { out: Some(\"b.db\"), keep: Some(0) }"},
      {{"restore", "--from", "old.db"}, "Restore { from: \"old.db\" }"},
      {{"record"},
       "Record { inline: None, file: None, stdin: false, dry_run: false, replay_pending: false }"},
      {{"record", "--dry-run", "--replay-pending"},
       "Record { inline: None, file: None, stdin: false, dry_run: true, replay_pending: true }"},
      {{"record", "--inline", "{}"},
       "Record { inline: Some(\"{}\"), file: None, stdin: false, dry_run: false, replay_pending: false }"},
      {{"identity", "--json"}, "Identity { json: true }"},
      {{"validate", "--stdin"}, "Validate { file: None, stdin: true }"},
      {words("best " + cell + " --metric decode_tps"),
       "Best { " + cell_fields + ", metric: \"decode_tps\" }"},
      {{"rank", "--metric", "m"}, "Rank { metric: \"m\", backend: None, limit: 20 }"},
      {{"compare", "--backends", "tessel,mlx_lm", "--metric", "m"},
       "Compare { backends: \"tessel,mlx_lm\", metric: \"m\", namespace: None, model: None, weight_quant: "
       "None, "
       "kv_quant: None }"},
      {words("history " + cell), "History { " + cell_fields + ", metric: None, since: None }"},
      {words("timeseries " + cell + " --metric t --bucket month --ctx-max=-1"),
       "Timeseries { backend: \"b\", namespace: \"n\", model: \"m\", weight_quant: \"w\", kv_quant: \"k\", "
       "ctx_max: -1, prompt_id: None, prompt_name: None, metric: \"t\", since: None, bucket: \"month\" }"},
      {words("timeseries " + cell + " --metric t"),
       "Timeseries { " + cell_fields + ", metric: \"t\", since: None, bucket: \"day\" }"},
      {{"regress", "--model", "m", "--metric", "peak_rss_mb"},
       "Regress { model: \"m\", metric: \"peak_rss_mb\", kv: None, threshold_pct: 1.0 }"},
      {{"deltas", "--since-sha", "abc"},
       "Deltas { since_sha: \"abc\", threshold_pct: 5.0, exit_code: true }"},
      {{"deltas", "--since-sha", "abc", "--exit-code=false"},
       "Deltas { since_sha: \"abc\", threshold_pct: 5.0, exit_code: false }"},
      {{"deltas", "--since-sha", "abc", "--exit-code", "false", "--threshold-pct", "2.5"},
       "Deltas { since_sha: \"abc\", threshold_pct: 2.5, exit_code: false }"},
      {{"describe", "--text", "t"}, "Describe { observation_id: None, run_id: None, text: \"t\" }"},
      {{"query", "SELECT 1"}, "Query { sql: \"SELECT 1\" }"},
      {{"open", "--readonly"}, "Open { readonly: true }"},
      {{"export", "--markdown", "--csv"},
       "Export { markdown: true, json: false, csv: true, jsonl: false, scope: None }"},
      {{"prompts", "list"}, "Prompts { action: List }"},
      {{"prompts", "get", "--name", "p"}, "Prompts { action: Get { name: \"p\" } }"},
      {{"prompts", "add", "--file", "p.json"},
       "Prompts { action: Add { name: None, file: \"p.json\", notes: None } }"},
      {{"prompts", "sync"}, "Prompts { action: Sync }"},
      {{"champions"}, "Champions { backend: None, jsonl: false }"},
      {{"migrate"},
       "Migrate { tessel_glob: None, tgb_csv: None, records_md: None, hardware_tag: \"m5_max_128gb\" }"},
  };
  for (const auto& c : cases) {
    auto result = parse_cli(metrics_argv(c.args), common::cli::empty_env());
    // A refused line is reported and skipped, so the remaining cases still run and std::get below
    // is not called on a variant that holds a ParseExit, where it would throw.
    if (auto* exit = std::get_if<ParseExit>(&result)) {
      ADD_FAILURE() << line_of(c.args) << "\n" << exit->err;
      continue;
    }
    // Each case expects db None because no line passes --db and the environment is empty, which
    // keeps the machine's own variables out of the result.
    EXPECT_EQ(debug_cmd(std::get<Cli>(result).cmd), "Metrics { action: " + c.action + ", db: None }");
  }
}

TEST(MetricsActions, TheTableRefusesWhatItsRulesForbid) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // In the conflict rows the argument given later on the line is named first: --file then --stdin
  // gives '--stdin' cannot be used with '--file'. A limit of -1 is refused as an invalid digit,
  // although timeseries accepts -1 for --ctx-max.
  const Case cases[] = {
      {{"record", "--inline", "{}", "--file", "r.json"},
       "the argument '--file <FILE>' cannot be used with '--inline <INLINE>'"},
      {{"record", "--file", "r.json", "--stdin"},
       "the argument '--stdin' cannot be used with '--file <FILE>'"},
      {{"record", "--replay-pending", "--stdin"},
       "the argument '--stdin' cannot be used with '--replay-pending'"},
      {{"validate", "--stdin", "--file", "r.json"},
       "the argument '--file <FILE>' cannot be used with '--stdin'"},
      {{"describe", "--text", "t", "--observation-id", "1", "--run-id", "r"},
       "the argument '--run-id <RUN_ID>' cannot be used with '--observation-id <OBSERVATION_ID>'"},
      {{"best", "--backend", "b", "--namespace", "n", "--model", "m", "--weight-quant", "w", "--kv-quant",
        "k", "--metric", "x", "--prompt-id", "1", "--prompt-name", "p"},
       "the argument '--prompt-name <PROMPT_NAME>' cannot be used with '--prompt-id <PROMPT_ID>'"},
      {{"prompts", "get"}, "the following required arguments were not provided:\n  --name <NAME>"},
      {{"restore"}, "the following required arguments were not provided:\n  --from <FROM>"},
      {{"query"}, "the following required arguments were not provided:\n  <SQL>"},
      {{"regress", "--model", "m"},
       "the following required arguments were not provided:\n  --metric <METRIC>"},
      {{"rank", "--metric", "m", "--limit=-1"},
       "invalid value '-1' for '--limit <LIMIT>': invalid digit found in string"},
      {{"history", "--backend", "b", "--namespace", "n", "--model", "m", "--weight-quant", "w", "--kv-quant",
        "k", "--ctx-max", "12k"},
       "invalid value '12k' for '--ctx-max <CTX_MAX>': invalid digit found in string"},
      {{"regress", "--model", "m", "--metric", "x", "--threshold-pct", "lots"},
       "invalid value 'lots' for '--threshold-pct <THRESHOLD_PCT>': invalid float literal"},
      {{"deltas", "--since-sha", "a", "--exit-code", "maybe"},
       "invalid value 'maybe' for '--exit-code <EXIT_CODE>'\n  [possible values: true, false]"},
      {{"deltas", "--since-sha", "a", "--exit-code"},
       "a value is required for '--exit-code <EXIT_CODE>' but none was supplied"},
      {{"init", "--db"}, "a value is required for '--db <DB>' but none was supplied"},
      {{"export", "--pdf"}, "unexpected argument '--pdf' found"},
  };
  for (const auto& c : cases) {
    auto result = parse_cli(metrics_argv(c.args), common::cli::empty_env());
    // Ends the whole test at the first accepted line, since std::get below would throw on it.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result)) << line_of(c.args);
    const ParseExit& exit = std::get<ParseExit>(result);
    EXPECT_EQ(exit.status, 2);
    // Only the start is compared: the message must be followed by a line break, and what comes
    // after that is left unchecked. The rows for missing arguments hold a line break of their own,
    // so two lines are checked there.
    EXPECT_TRUE(exit.err.starts_with("error: " + c.message + "\n")) << line_of(c.args) << "\n" << exit.err;
  }
}

TEST(MetricsActions, DefinitionAndRecordsAgree) {
  // The table lists the actions in the order of the record's alternatives.
  common::cli::CommandDef metrics;
  attach_metrics_actions(metrics);
  // Has to be fatal: the loop below indexes subcommands up to the number of alternatives and would
  // read past the end of a shorter table.
  ASSERT_EQ(metrics.subcommands.size(), std::variant_size_v<MetricsAction>);
  std::vector<std::string_view> names;
  // Called at once with the indices 0 to N-1 of the variant. The comma fold runs left to right, so
  // names receives each alternative's kName in declaration order.
  [&]<size_t... I>(std::index_sequence<I...>) {
    (names.push_back(std::variant_alternative_t<I, MetricsAction>::kName), ...);
  }
  (std::make_index_sequence<std::variant_size_v<MetricsAction>>{});
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(metrics.subcommands[i].name, names[i]);

  // Built by hand so that read_metrics_action itself meets the unknown name, with no parser in
  // front to refuse it first.
  common::cli::Matches unknown;
  unknown.subcommand = "graph";
  unknown.sub = std::make_unique<common::cli::Matches>();
  EXPECT_EQ(read_metrics_action(unknown).error().message, "the subcommand 'graph' wasn't recognized");
  // An untouched Matches names no subcommand and must give an error, not a default action.
  common::cli::Matches none;
  EXPECT_EQ(read_metrics_action(none).error().message, "a subcommand is required but one was not provided");
}

}  // namespace
}  // namespace tessel::cli
