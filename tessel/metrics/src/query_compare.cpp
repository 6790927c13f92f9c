// Comparing best values across backends, across a commit, and against the champion.

#include <array>
#include <cmath>
#include <map>
#include <tuple>

#include "common/float_format.h"
#include "fixed_text.h"
#include "json_object.h"
#include "query_sql.h"
#include "row_reader.h"
#include "tessel/metrics/compare.h"
#include "tessel/metrics/registry.h"

namespace tessel::metrics {
namespace {

// The value of the cell's best observation (the newest among equal values), on one side of
// the commit time bound as ?9.
std::string best_value_of_cell(std::string_view time_condition) {
  // Rows of the other direction get NULL from a CASE, so that sort key ties and the next one
  // decides: for lower_better the first key is NULL throughout and the second sorts ascending. The
  // time condition is pasted in as SQL text, so it must be a fixed fragment that refers to ?9.
  return "SELECT value FROM (SELECT value, ROW_NUMBER() OVER ("
         "ORDER BY CASE WHEN direction = 'higher_better' THEN value END DESC, "
         "CASE WHEN direction = 'lower_better' THEN value END ASC, ts_utc DESC) AS rn "
         "FROM observations WHERE " +
         std::string(kCellCondition) + " AND metric = ?8 AND " + std::string(time_condition) + ") WHERE rn = 1";
}

// The first row's value of a prepared statement, or absent.
Result<std::optional<double>> first_value(common::sqlite::Statement& stmt) {
  static constexpr std::array<std::string_view, 1> kColumns = {"value"};
  // No row gives an empty optional, which callers tell apart from a failed step.
  if (!TRY(stmt.step())) return std::optional<double>();
  return std::optional<double>(TRY(RowReader(stmt, kColumns).real(0)));
}

// Runs one prepared statement again for another best row, so deltas prepares each query once. The
// reset must come first, because SQLite refuses to bind to a statement that is still being
// stepped. Parameters 1 to 7 are the cell, 8 the metric and 9 the commit time.
Result<std::optional<double>> cell_value(common::sqlite::Statement& stmt, const BestRow& row, const std::string& time) {
  TRY_VOID(stmt.reset());
  TRY_VOID(bind_cell(stmt, row.cell));
  TRY_VOID(stmt.bind(8, row.metric));
  TRY_VOID(stmt.bind(9, time));
  return first_value(stmt);
}

// The threshold is a positive size in percent, compared strictly. With 5, a lower_better metric
// regresses at +6 but not at +5, and a higher_better one at -6. An unknown direction never
// regresses.
bool is_regression(std::string_view direction, double delta, double threshold) {
  if (direction == "lower_better") return delta > threshold;
  if (direction == "higher_better") return delta < -threshold;
  return false;
}

}  // namespace

// Dividing by the magnitude keeps the sign meaning up or down for negative references too: from
// -50 to -40 is 10 / 50 * 100 = +20. A zero reference has no percentage and gives 0.
double percent_change(double reference, double value) {
  if (reference == 0) return 0;
  return (value - reference) / std::fabs(reference) * 100;
}

void append_json(std::string& out, const CompareRow& row) {
  JsonObject o(out);
  o.text("model_namespace", row.model_namespace);
  o.text("model", row.model);
  o.text("weight_quant", row.weight_quant);
  o.text("kv_quant", row.kv_quant);
  o.integer("ctx_max", row.ctx_max);
  o.integer("prompt_id", row.prompt_id);
  // Written as an array of [backend, row] pairs and not as an object, which keeps the caller's
  // backend order and any repeated name. A backend without a row gets null.
  std::string& slots = o.key("per_backend");
  slots += '[';
  for (size_t i = 0; i < row.per_backend.size(); ++i) {
    if (i > 0) slots += ',';
    slots += '[';
    common::json::append_quoted(slots, row.per_backend[i].first);
    slots += ',';
    if (row.per_backend[i].second) {
      append_json(slots, *row.per_backend[i].second);
    } else {
      slots += "null";
    }
    slots += ']';
  }
  slots += ']';
}

void append_json(std::string& out, const DeltaRow& row) {
  JsonObject o(out);
  append_json(o.key("cell"), row.cell);
  o.text("metric", row.metric);
  o.text("direction", row.direction);
  o.optional_real("baseline_value", row.baseline_value);
  o.real("current_value", row.current_value);
  o.optional_real("delta_pct", row.delta_pct);
  o.flag("regressed", row.regressed);
}

void append_json(std::string& out, const RegressResult& result) {
  JsonObject o(out);
  o.text("model", result.model);
  o.text("metric", result.metric);
  o.text("direction", result.direction);
  o.optional_real("champion_value", result.champion_value);
  o.optional_real("latest_value", result.latest_value);
  o.optional_real("delta_pct", result.delta_pct);
  o.flag("regressed", result.regressed);
  o.real("threshold_pct", result.threshold_pct);
  o.text("message", result.message);
}

Result<std::vector<CompareRow>> compare(Connection& conn, const std::vector<std::string>& backends,
                                        std::string_view metric) {
  if (backends.empty()) return std::vector<CompareRow>();
  std::string placeholders;
  for (size_t i = 0; i < backends.size(); ++i) {
    if (i > 0) placeholders += ", ";
    // Parameter 1 is the metric, so backend i takes number i + 2: two backends give "?2, ?3". The
    // names themselves are bound, never put into the text.
    placeholders += "?" + std::to_string(i + 2);
  }
  auto stmt = TRY(conn.prepare(select_best_rows() + " WHERE metric = ?1 AND backend IN (" + placeholders +
                               ") ORDER BY model_namespace, model, weight_quant, kv_quant, ctx_max, prompt_id, backend"));
  TRY_VOID(stmt.bind(1, metric));
  for (size_t i = 0; i < backends.size(); ++i) TRY_VOID(stmt.bind(static_cast<int>(i + 2), backends[i]));

  // Configurations in the order of their first row, each with its rows by backend.
  using Key = std::tuple<std::string, std::string, std::string, std::string, int64_t, int64_t>;
  std::vector<std::pair<Key, std::map<std::string, BestRow>>> configurations;
  // Holds positions in configurations and not pointers, since the vector moves its elements as it
  // grows.
  std::map<Key, size_t> index;
  while (TRY(stmt.step())) {
    BestRow row = TRY(row_to_best(stmt));
    Key key{row.cell.model_namespace, row.cell.model, row.cell.weight_quant, row.cell.kv_quant, row.cell.ctx_max,
            row.cell.prompt_id};
    // The key is copied into the index here, so it can be moved into configurations below. A first
    // key gets position 0; a later row with the same key finds that 0 and joins its map.
    auto [at, fresh] = index.try_emplace(key, configurations.size());
    if (fresh) configurations.emplace_back(std::move(key), std::map<std::string, BestRow>{});
    // Copied out first, because the row it belongs to is moved in the next statement.
    std::string backend = row.cell.backend;
    configurations[at->second].second.insert_or_assign(std::move(backend), std::move(row));
  }

  std::vector<CompareRow> rows;
  rows.reserve(configurations.size());
  for (const auto& [key, by_backend] : configurations) {
    CompareRow row;
    std::tie(row.model_namespace, row.model, row.weight_quant, row.kv_quant, row.ctx_max, row.prompt_id) = key;
    // Walks the requested backends and not the ones found, so every result row has the same slots
    // in the same order. Configurations that none of them measured do not appear.
    for (const std::string& backend : backends) {
      auto found = by_backend.find(backend);
      row.per_backend.emplace_back(backend, found == by_backend.end() ? std::nullopt : std::optional<BestRow>(found->second));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Splits each cell's history at the commit's earliest observation and compares the best value up
// to that time with the best value after it. Cells whose change stays within the threshold are
// left out.
Result<std::vector<DeltaRow>> deltas(Connection& conn, std::string_view commit, double threshold_pct) {
  const std::string clean(commit);
  const std::string dirty = clean + "-dirty";
  auto first_seen = TRY(conn.prepare("SELECT MIN(ts_utc) FROM observations WHERE git_sha = ?1 OR git_sha = ?2"));
  TRY_VOID(first_seen.bind(1, clean));
  TRY_VOID(first_seen.bind(2, dirty));
  std::optional<std::string> commit_time;
  if (TRY(first_seen.step())) commit_time = first_seen.optional_text(0);
  // MIN over no rows still returns one row holding NULL, so an unknown commit shows up as an
  // absent time and not as a missing row.
  if (!commit_time)
    return common::fail(Error::query("no observations found with git_sha '" + clean + "' (or '" + dirty + "')"));

  auto all = TRY(conn.prepare(select_best_rows()));
  const std::vector<BestRow> bests = TRY(collect_best_rows(all));
  // The two conditions complement each other, so no observation counts on both sides; one made
  // exactly at the commit time belongs to the baseline.
  auto baseline_stmt = TRY(conn.prepare(best_value_of_cell("ts_utc <= ?9")));
  auto current_stmt = TRY(conn.prepare(best_value_of_cell("ts_utc > ?9")));

  std::vector<DeltaRow> rows;
  for (const BestRow& best : bests) {
    const std::optional<double> baseline = TRY(cell_value(baseline_stmt, best, *commit_time));
    const std::optional<double> after = TRY(cell_value(current_stmt, best, *commit_time));
    // With nothing newer than the commit time, the overall best stands in as the current value. A
    // row without a baseline is still listed, with no delta and not regressed.
    DeltaRow row{best.cell, best.metric, best.direction, baseline, after.value_or(best.value), std::nullopt, false};
    if (baseline) {
      const double delta = percent_change(*baseline, row.current_value);
      // Written as a negated comparison so that a NaN delta is dropped as well; a delta equal to
      // the threshold is dropped too.
      if (!(std::fabs(delta) > threshold_pct)) continue;
      row.delta_pct = delta;
      row.regressed = is_regression(row.direction, delta, threshold_pct);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<RegressResult> regress(Connection& conn, std::string_view model, std::string_view metric,
                              const std::optional<std::string>& kv_quant, double threshold_pct) {
  const MetricUnit spec = TRY(lookup(metric));
  RegressResult result;
  result.model = std::string(model);
  result.metric = std::string(metric);
  result.direction = std::string(direction_text(spec.direction));
  result.threshold_pct = threshold_pct;

  // The model matches as a substring, so "abc" also selects "x-abc-2", and champion and latest may
  // come from different models or backends.
  const std::string filter =
      " WHERE instr(model, ?1) > 0 AND metric = ?2" + std::string(kv_quant ? " AND kv_quant = ?3" : "");
  auto value_of = [&](const std::string& sql) -> Result<std::optional<double>> {
    auto stmt = TRY(conn.prepare(sql));
    TRY_VOID(stmt.bind(1, model));
    TRY_VOID(stmt.bind(2, metric));
    // The text contains ?3 only when a kv_quant was given, so it is bound under the same
    // condition.
    if (kv_quant) TRY_VOID(stmt.bind(3, *kv_quant));
    return first_value(stmt);
  };
  result.champion_value = TRY(value_of("SELECT value FROM bests" + filter + " ORDER BY " + std::string(kBestFirst) + " LIMIT 1"));
  result.latest_value = TRY(value_of("SELECT value FROM observations" + filter + " ORDER BY ts_utc DESC LIMIT 1"));

  const std::string subject = result.model + " " + result.metric;
  // Without a champion or a latest value delta_pct stays absent and regressed false;
  // regress_exit_status turns this case into 125.
  if (!result.champion_value) {
    result.message = subject + " no champion found — skip (no data)";
  } else if (!result.latest_value) {
    result.message = subject + " no observations found — skip (no data)";
  } else {
    // Champion 100 and latest 90 give -10, a regression for a higher_better metric at threshold 5
    // and none for a lower_better one.
    const double delta = percent_change(*result.champion_value, *result.latest_value);
    result.delta_pct = delta;
    result.regressed = is_regression(result.direction, delta, threshold_pct);
    result.message = subject + " " + fixed_text(*result.latest_value, 1) + " vs champion " + fixed_text(*result.champion_value, 1) +
                     " (" + fixed_text(delta, 1, true) + "%, threshold " + common::format_f64_plain(threshold_pct) + "%) " +
                     (result.regressed ? "REGRESSED" : "ok");
  }
  return result;
}

int deltas_exit_status(const std::vector<DeltaRow>& rows) {
  // deltas leaves out changes within the threshold, so an empty list counts as success.
  if (rows.empty()) return 0;
  bool compared = false, regressed = false;
  for (const DeltaRow& row : rows) {
    compared = compared || row.baseline_value.has_value();
    regressed = regressed || row.regressed;
  }
  // Rows are present but none has a baseline, so there is no verdict; 125 keeps that apart from 0
  // for fine and 1 for regressed. One row with a baseline is enough to get past this.
  if (!compared) return 125;
  return regressed ? 1 : 0;
}

int regress_exit_status(const RegressResult& result) {
  if (!result.champion_value || !result.latest_value) return 125;
  return result.regressed ? 1 : 0;
}

}  // namespace tessel::metrics
