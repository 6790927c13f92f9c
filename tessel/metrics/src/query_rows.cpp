// The records of query results: their JSON forms, the conversion of a best row and the
// order best rows are listed in.

#include <algorithm>
#include <array>
#include <tuple>

#include "json_object.h"
#include "row_reader.h"
#include "tessel/metrics/query.h"

namespace tessel::metrics {
namespace {

// Position i here is the column row_to_best reads as i, so this list, kBestRowColumns and the
// indexes there must change together. The id column becomes observation_id, and positions 1 to 7
// form the cell.
constexpr std::array<std::string_view, 20> kBestRowColumnNames = {
    "id",     "backend", "model_namespace", "model",  "weight_quant", "kv_quant",        "ctx_max",
    "prompt_id", "metric", "value",         "unit",   "direction",    "run_id",          "ts_utc",
    "git_sha", "backend_version", "hardware_tag", "description", "notes", "inserted_by"};

}  // namespace

// The other overloads nest this object by passing the string that key() returns, so a field added
// here appears in best rows, observations and deltas alike.
void append_json(std::string& out, const Cell& cell) {
  JsonObject o(out);
  o.text("backend", cell.backend);
  o.text("model_namespace", cell.model_namespace);
  o.text("model", cell.model);
  o.text("weight_quant", cell.weight_quant);
  o.text("kv_quant", cell.kv_quant);
  o.integer("ctx_max", cell.ctx_max);
  o.integer("prompt_id", cell.prompt_id);
}

void append_json(std::string& out, const BestRow& row) {
  JsonObject o(out);
  o.integer("observation_id", row.observation_id);
  append_json(o.key("cell"), row.cell);
  o.text("metric", row.metric);
  o.real("value", row.value);
  o.text("unit", row.unit);
  o.text("direction", row.direction);
  o.text("run_id", row.run_id);
  o.text("ts_utc", row.ts_utc);
  o.optional_text("git_sha", row.git_sha);
  o.optional_text("backend_version", row.backend_version);
  o.text("hardware_tag", row.hardware_tag);
  o.optional_text("description", row.description);
  o.optional_text("notes", row.notes);
  o.text("inserted_by", row.inserted_by);
}

void append_json(std::string& out, const ObservationRow& row) {
  JsonObject o(out);
  o.integer("id", row.id);
  append_json(o.key("cell"), row.cell);
  o.text("metric", row.metric);
  o.real("value", row.value);
  o.text("ts_utc", row.ts_utc);
  o.optional_text("git_sha", row.git_sha);
  o.text("run_id", row.run_id);
  o.optional_text("description", row.description);
}

void append_json(std::string& out, const TimeseriesPoint& point) {
  JsonObject o(out);
  o.text("bucket_start_utc", point.bucket_start_utc);
  o.real("mean_value", point.mean_value);
  o.integer("n", point.n);
}

void append_json(std::string& out, const ChampionCell& cell) {
  JsonObject o(out);
  o.real("value", cell.value);
  o.text("unit", cell.unit);
  o.text("backend", cell.backend);
  o.text("run_id", cell.run_id);
  o.optional_text("git_sha", cell.git_sha);
  o.text("ts_utc", cell.ts_utc);
}

void append_json(std::string& out, const ChampionRow& row) {
  JsonObject o(out);
  o.text("model_namespace", row.model_namespace);
  o.text("model", row.model);
  o.text("weight_quant", row.weight_quant);
  o.text("kv_quant", row.kv_quant);
  // Opened inside the row's object and declared after it, so it is destroyed first. Its keys are
  // metric names taken from the data, each holding one champion cell.
  JsonObject metrics(o.key("metrics"));
  for (const auto& [name, cell] : row.metrics) append_json(metrics.key(name), cell);
}

// Needs a statement built by select_best_rows that stands on a row, that is, after a step that
// returned true. The first column that fails to read ends the conversion with its error, so a
// partly filled row is never returned.
Result<BestRow> row_to_best(const common::sqlite::Statement& stmt) {
  const RowReader col(stmt, kBestRowColumnNames);
  BestRow row;
  row.observation_id = TRY(col.integer(0));
  row.cell = TRY(col.cell(1));
  row.metric = TRY(col.text(8));
  row.value = TRY(col.real(9));
  row.unit = TRY(col.text(10));
  row.direction = TRY(col.text(11));
  row.run_id = TRY(col.text(12));
  row.ts_utc = TRY(col.text(13));
  row.git_sha = TRY(col.optional_text(14));
  row.backend_version = TRY(col.optional_text(15));
  row.hardware_tag = TRY(col.text(16));
  row.description = TRY(col.optional_text(17));
  row.notes = TRY(col.optional_text(18));
  row.inserted_by = TRY(col.text(19));
  return row;
}

// Context size and prompt id are not part of the order. Rows that differ only in those keep their
// incoming order: with ctx_max 4096 ahead of 2048, they stay that way.
void sort_best_rows(std::vector<BestRow>& rows) {
  // The tuple holds references, so comparing copies no strings; the return type must stay deduced
  // from std::tie for that.
  auto key = [](const BestRow& r) {
    return std::tie(r.cell.backend, r.cell.model_namespace, r.cell.model, r.cell.weight_quant, r.cell.kv_quant, r.metric);
  };
  auto before = [&](const BestRow& a, const BestRow& b) { return key(a) < key(b); };
  // Rows read in the statement's order are sorted already; checking costs one pass.
  if (std::is_sorted(rows.begin(), rows.end(), before)) return;
  // The stable sort is what preserves the order of rows with equal keys. It agrees with the early
  // return above, where equal neighbours also count as sorted.
  std::stable_sort(rows.begin(), rows.end(), before);
}

}  // namespace tessel::metrics
