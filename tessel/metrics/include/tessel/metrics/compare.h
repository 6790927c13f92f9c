#pragma once
// Best values side by side: one metric across backends, each cell's change since a git
// commit, and the regression gate of a model and metric. Read-only, on the caller's
// connection; the records print as compact JSON like those of query.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/metrics/query.h"

namespace tessel::metrics {

// One measurement configuration (a cell without its backend) with one slot per requested
// backend, in request order.
struct CompareRow {
  std::string model_namespace;
  std::string model;
  std::string weight_quant;
  std::string kv_quant;
  int64_t ctx_max = 0;
  int64_t prompt_id = 0;
  std::vector<std::pair<std::string, std::optional<BestRow>>> per_backend;

  bool operator==(const CompareRow&) const = default;
};

// The change of one cell and metric since the reference commit.
struct DeltaRow {
  Cell cell;
  std::string metric;
  std::string direction;
  std::optional<double> baseline_value;  // absent: the cell was first measured after the commit
  double current_value = 0;
  std::optional<double> delta_pct;
  bool regressed = false;

  bool operator==(const DeltaRow&) const = default;
};

// The verdict of the regression gate.
struct RegressResult {
  std::string model;  // as passed in
  std::string metric;
  std::string direction;  // from the metric registry
  std::optional<double> champion_value;
  std::optional<double> latest_value;
  std::optional<double> delta_pct;
  bool regressed = false;
  double threshold_pct = 0;
  std::string message;

  bool operator==(const RegressResult&) const = default;
};

// "per_backend" is an array of [backend, best row or null] pairs.
void append_json(std::string& out, const CompareRow& row);
void append_json(std::string& out, const DeltaRow& row);
void append_json(std::string& out, const RegressResult& result);

// From reference r to new value v in percent: (v − r) / |r| × 100, and 0 when r is 0.
double percent_change(double reference, double value);

// The best rows of one metric for the given backends, one record per configuration in the
// order model_namespace, model, weight_quant, kv_quant, ctx_max, prompt_id. No backends: no
// rows, and the database is not read.
Result<std::vector<CompareRow>> compare(Connection& conn, const std::vector<std::string>& backends,
                                        std::string_view metric);

// For every current best row: the cell's best value up to the commit's first observation
// (clean or "-dirty") against its best after it. Rows whose change is within the threshold
// (percent) are dropped; cells first measured after the commit are kept without a baseline.
// A commit never observed fails with a Query error.
Result<std::vector<DeltaRow>> deltas(Connection& conn, std::string_view commit, double threshold_pct);

// The newest observation of every model containing `model` (and of the KV quantization when
// given) against the best value ever recorded for them. UnknownMetric for a metric not in
// the registry.
Result<RegressResult> regress(Connection& conn, std::string_view model, std::string_view metric,
                              const std::optional<std::string>& kv_quant, double threshold_pct);

// The `metrics` command's exit statuses: 1 for a regression, 125 when there was nothing to
// compare, 0 otherwise (an empty list of deltas included).
int deltas_exit_status(const std::vector<DeltaRow>& rows);
int regress_exit_status(const RegressResult& result);

}  // namespace tessel::metrics
