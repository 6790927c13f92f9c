// The query and report actions of `metrics`: one JSON line per row of the store's reads, the
// exit statuses scripts rely on, the description update and the exports.

#include <cctype>
#include <limits>

#include "common/trim.h"
#include "metrics_shared.h"
#include "tessel/cli/commands/metrics.h"
#include "tessel/metrics/compare.h"
#include "tessel/metrics/export.h"
#include "tessel/metrics/query.h"
#include "tessel/metrics/scope.h"

namespace tessel::commands::metrics_cmd {
namespace {

// Answers questions about stored runs, edits their descriptions and exports them. An action opens
// the database, builds a cell where the query needs one, calls the metrics library and passes the
// result through or_store_error, which turns library errors into command errors. Query results go
// to stdout as JSON, one object per line. Some results also set the exit status, which is returned
// as an error only after the rows are printed.
template <class T>
CommandResult<T> or_store_error(metrics::Result<T> result) {
  if (!result.ok()) return common::fail(store_error(result.error()));
  return std::move(result).value();
}

template <class Row>
void print_json_lines(const std::vector<Row>& rows) {
  // No rows print nothing at all, and the callers still succeed, so scripts have to test for empty
  // output.
  for (const Row& row : rows) print_out(metrics::to_json(row) + "\n");
}

CommandResult<metrics::Cell> cell_of(metrics::Connection& conn, const cli::metrics_action::Cell& options) {
  // Looking up a prompt by name reads the database, which is why callers open the connection
  // before building the cell.
  const int64_t prompt_id = TRY(resolve_prompt_id(conn, options.prompt_id, options.prompt_name));
  // The values are matched to the fields of Cell by position, so swapping two of the same type
  // would compile and query the wrong cell.
  return metrics::Cell{options.backend,  options.model_namespace, options.model, options.weight_quant,
                       options.kv_quant, options.ctx_max,         prompt_id};
}

// Every comma separates; an empty part is a backend name too.
std::vector<std::string> split_backends(std::string_view list) {
  std::vector<std::string> names;
  size_t at = 0;
  for (;;) {
    const size_t comma = list.find(',', at);
    // The list "a,b,,c" gives a, b, an empty name and c, and an empty list gives one empty name.
    // After a final comma the start equals the size, which substr accepts, so "a," gives a and an
    // empty name.
    names.push_back(
        std::string(common::trim(list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at))));
    if (comma == std::string_view::npos) return names;
    at = comma + 1;
  }
}

bool matches(const std::optional<std::string>& wanted, const std::string& value) {
  // A filter that was not given lets every value through; one that was given must match exactly,
  // case included.
  return !wanted || *wanted == value;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is required, as tolower is undefined for the negative values a plain
  // char can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The statement must take the text as ?1 and the key as ?2. The key is a template parameter
// because one caller passes a numeric id and the other a run id.
CommandResult<int> describe_rows(metrics::Connection& conn, std::string_view sql, std::string_view text,
                                 const auto& key, std::string context) {
  // The inner lambda gives TRY a function that returns SqlResult, so a failure in prepare, bind or
  // run comes out at one place, where the context is added.
  auto run = [&]() -> common::sqlite::SqlResult<void> {
    auto stmt = TRY(conn.prepare(sql));
    TRY_VOID(stmt.bind(1, text));
    TRY_VOID(stmt.bind(2, key));
    return stmt.run();
  };
  if (auto done = run(); !done.ok())
    return common::fail(CommandError::caused(std::move(context), done.error().message));
  // SQLite reports the changes of the last completed write on this connection, so no other write
  // may come between. A key that matches nothing prints 0 rows and is still a success.
  print_out("updated " + std::to_string(sqlite3_changes64(conn.handle())) + " row(s)\n");
  return 0;
}

}  // namespace

CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Best& best) {
  metrics::Connection conn = TRY(open_db(db));
  const metrics::Cell cell = TRY(cell_of(conn, best));
  const auto row = TRY(or_store_error(metrics::best(conn, cell, best.metric)));
  // Finding nothing is not a store error: it ends with status 1 and a message of its own.
  if (!row) return common::fail(CommandError::exit(1, "no champion found for the given cell + metric\n"));
  print_out(metrics::to_json(*row) + "\n");
  return 0;
}

CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Rank& rank) {
  metrics::Connection conn = TRY(open_db(db));
  const auto limit =
      static_cast<int64_t>(std::min<uint64_t>(rank.limit, std::numeric_limits<int64_t>::max()));
  print_json_lines(TRY(or_store_error(metrics::rank(conn, rank.metric, rank.backend, limit))));
  return 0;
}

CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Compare& compare) {
  metrics::Connection conn = TRY(open_db(db));
  auto rows = TRY(or_store_error(metrics::compare(conn, split_backends(compare.backends), compare.metric)));
  // These filters work on the rows already returned, not in the query. With only a model given,
  // rows of other models go and the namespace and quantisation are not looked at.
  std::erase_if(rows, [&](const metrics::CompareRow& row) {
    return !(matches(compare.model_namespace, row.model_namespace) && matches(compare.model, row.model) &&
             matches(compare.weight_quant, row.weight_quant) && matches(compare.kv_quant, row.kv_quant));
  });
  print_json_lines(rows);
  return 0;
}

CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::History& history) {
  metrics::Connection conn = TRY(open_db(db));
  const metrics::Cell cell = TRY(cell_of(conn, history));
  print_json_lines(TRY(or_store_error(metrics::history(conn, cell, history.metric, history.since))));
  return 0;
}

CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Timeseries& series) {
  // Week and WEEK both count; any other word selects the non-weekly form without an error here.
  const bool weekly = lower(series.bucket) == "week";
  metrics::Connection conn = TRY(open_db(db));
  const metrics::Cell cell = TRY(cell_of(conn, series));
  print_json_lines(TRY(or_store_error(metrics::timeseries(conn, cell, series.metric, series.since, weekly))));
  return 0;
}

CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Regress& regress) {
  metrics::Connection conn = TRY(open_db(db));
  const auto result = TRY(or_store_error(
      metrics::regress(conn, regress.model, regress.metric, regress.kv, regress.threshold_pct)));
  // The JSON goes to stdout and the readable message to stderr, so a script can parse the one
  // while a person reads the other.
  print_out(metrics::to_json(result) + "\n");
  print_err(result.message + "\n");
  if (const int status = metrics::regress_exit_status(result); status != 0)
    return common::fail(exit_status(status));
  return 0;
}

CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Deltas& deltas) {
  metrics::Connection conn = TRY(open_db(db));
  const auto rows = TRY(or_store_error(metrics::deltas(conn, deltas.since_sha, deltas.threshold_pct)));
  print_json_lines(rows);
  // Without the flag, deltas above the threshold are shown but do not affect the status, unlike in
  // regress, where the status is always applied.
  if (!deltas.exit_code) return 0;
  if (const int status = metrics::deltas_exit_status(rows); status != 0)
    return common::fail(exit_status(status));
  return 0;
}

CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Describe& describe) {
  // Checked before the database is opened, so a call without a target does not touch it.
  if (!describe.observation_id && !describe.run_id)
    return common::fail(CommandError("either --observation-id or --run-id is required"));
  metrics::Connection conn = TRY(open_db(db));
  // An observation id wins when both are given and changes at most the row with that id; a run id
  // changes all observations of the run.
  if (describe.observation_id)
    return describe_rows(conn, "UPDATE observations SET description = ?1 WHERE id = ?2", describe.text,
                         *describe.observation_id, "update observation description");
  return describe_rows(conn, "UPDATE observations SET description = ?1 WHERE run_id = ?2", describe.text,
                       *describe.run_id, "update observations description by run_id");
}

CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Export& e) {
  // Each flag counts as 0 or 1, so markdown with csv gives 2 and no format gives 0; both are
  // refused, and the number appears in the message.
  const int chosen = int{e.markdown} + int{e.json} + int{e.csv} + int{e.jsonl};
  if (chosen != 1)
    return common::fail(CommandError("exactly one of --markdown, --json, --csv, --jsonl must be set (got " +
                                     std::to_string(chosen) + ")"));
  // Exactly one format is set by now, so this catches a scope given with json, csv or jsonl.
  if (e.scope && !e.markdown) return common::fail(CommandError("--scope only applies to --markdown"));
  metrics::Connection conn = TRY(open_db(db));
  std::string text;
  if (e.markdown) {
    std::optional<metrics::ScopeFile> scope;
    if (e.scope) {
      auto loaded = metrics::ScopeFile::load(*e.scope);
      if (!loaded.ok())
        return common::fail(store_error("load scope file " + e.scope->string(), loaded.error()));
      scope = std::move(loaded).value();
    }
    // A null pointer stands for no scope. Otherwise it points into the local optional, which
    // outlives the call.
    text = TRY(or_store_error(metrics::export_markdown(conn, scope ? &*scope : nullptr)));
  } else if (e.json) {
    text = TRY(or_store_error(metrics::export_json(conn)));
  } else if (e.csv) {
    text = TRY(or_store_error(metrics::export_csv(conn)));
  } else {
    text = TRY(or_store_error(metrics::export_jsonl(conn)));
  }
  // The export is built whole before printing, so one that fails leaves stdout empty instead of
  // half written. No newline is added here.
  print_out(text);
  return 0;
}

}  // namespace tessel::commands::metrics_cmd
