#pragma once
// The read side of the metrics database: the records query results travel in, with their
// compact JSON forms, and the read queries over the `bests` view and the observations.
// Every query runs read-only statements on the caller's connection, without a transaction,
// and returns its records or the store's Error; nothing partial is returned.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.h"
#include "tessel/metrics/error.h"
#include "tessel/metrics/schema.h"

namespace tessel::metrics {

// A measurement cell: one benchmark configuration without its metric.
struct Cell {
  std::string backend;
  std::string model_namespace;
  std::string model;
  std::string weight_quant;
  std::string kv_quant;
  int64_t ctx_max = 0;
  int64_t prompt_id = 0;  // a row of prompts

  bool operator==(const Cell&) const = default;
};

// The champion observation of one cell and metric: one row of `bests`.
struct BestRow {
  int64_t observation_id = 0;
  Cell cell;
  std::string metric;
  double value = 0;
  std::string unit;
  std::string direction;  // "higher_better" or "lower_better"
  std::string run_id;
  std::string ts_utc;
  std::optional<std::string> git_sha;
  std::optional<std::string> backend_version;
  std::string hardware_tag;
  std::optional<std::string> description;
  std::optional<std::string> notes;
  std::string inserted_by;

  bool operator==(const BestRow&) const = default;
};

// One observation as `history` returns it.
struct ObservationRow {
  int64_t id = 0;
  Cell cell;
  std::string metric;
  double value = 0;
  std::string ts_utc;
  std::optional<std::string> git_sha;
  std::string run_id;
  std::optional<std::string> description;

  bool operator==(const ObservationRow&) const = default;
};

// One bucket of a time series.
struct TimeseriesPoint {
  std::string bucket_start_utc;  // the bucket's first day, YYYY-MM-DD
  double mean_value = 0;
  int64_t n = 0;

  bool operator==(const TimeseriesPoint&) const = default;
};

// The champion of one metric within a model group.
struct ChampionCell {
  double value = 0;
  std::string unit;
  std::string backend;
  std::string run_id;
  std::optional<std::string> git_sha;
  std::string ts_utc;

  bool operator==(const ChampionCell&) const = default;
};

// The champions of one model group: one (model_namespace, model, weight_quant, kv_quant).
struct ChampionRow {
  std::string model_namespace;
  std::string model;
  std::string weight_quant;
  std::string kv_quant;
  std::map<std::string, ChampionCell> metrics;  // by metric name, byte order

  bool operator==(const ChampionRow&) const = default;
};

// Compact JSON objects: keys in field order, every key present, absent values and
// non-finite reals as null, a nested Cell under "cell".
void append_json(std::string& out, const Cell& cell);
void append_json(std::string& out, const BestRow& row);
void append_json(std::string& out, const ObservationRow& row);
void append_json(std::string& out, const TimeseriesPoint& point);
void append_json(std::string& out, const ChampionCell& cell);
void append_json(std::string& out, const ChampionRow& row);

template <class Record>
std::string to_json(const Record& record) {
  std::string out;
  append_json(out, record);
  return out;
}

// The 20 columns every statement that yields BestRow values selects from `bests`, in order.
inline constexpr std::string_view kBestRowColumns =
    "id, backend, model_namespace, model, weight_quant, kv_quant, ctx_max, prompt_id, "
    "metric, value, unit, direction, "
    "run_id, ts_utc, git_sha, backend_version, hardware_tag, "
    "description, notes, inserted_by";

// Converts a row of a statement selecting kBestRowColumns. Integer fields take integers only,
// the value a real or an integer, texts text only; git_sha, backend_version, description and
// notes read NULL as absent. Anything else fails with the database's column-type error.
Result<BestRow> row_to_best(const common::sqlite::Statement& stmt);

// Stable sort ascending by backend, model_namespace, model, weight_quant, kv_quant, metric
// (byte order); rows equal on these six keep their order.
void sort_best_rows(std::vector<BestRow>& rows);

// The current best row of one cell and metric; absent when the cell has none.
Result<std::optional<BestRow>> best(Connection& conn, const Cell& cell, std::string_view metric);

// The best rows of one metric, best first whatever its direction; of one backend, or of all
// when absent. A negative limit means no limit.
Result<std::vector<BestRow>> rank(Connection& conn, std::string_view metric, const std::optional<std::string>& backend,
                                  int64_t limit);

// Daily (the date of ts_utc) or weekly (the Monday on or before it) means of every
// observation of one cell and metric, oldest bucket first; since is an inclusive lower bound
// on ts_utc.
Result<std::vector<TimeseriesPoint>> timeseries(Connection& conn, const Cell& cell, std::string_view metric,
                                                const std::optional<std::string>& since, bool weekly);

// Every observation of one cell, of one metric when given, since the given time inclusive,
// oldest first.
Result<std::vector<ObservationRow>> history(Connection& conn, const Cell& cell, const std::optional<std::string>& metric,
                                            const std::optional<std::string>& since);

// For every model group, in byte order of its four texts, the best value of each registered
// metric measured in it: across every backend's best rows, or across the single
// observations of one backend when given. A group lists exactly the metrics it has.
Result<std::vector<ChampionRow>> champions(Connection& conn, const std::optional<std::string>& backend);

}  // namespace tessel::metrics
