// The champions of every model group.
//
// One lookup per group and metric, as the statement shape suggests, cannot use the cell
// index without a backend (its first column is the backend): with 1,800 groups and 55
// metrics that is a hundred thousand scans of the view. One pass over the candidate rows,
// keeping the best per group and metric, gives the same champions.

#include <array>
#include <tuple>
#include <unordered_set>

#include "query_sql.h"
#include "row_reader.h"
#include "tessel/metrics/query.h"
#include "tessel/metrics/registry.h"

namespace tessel::metrics {
namespace {

constexpr std::array<std::string_view, 12> kCandidateColumns = {
    "model_namespace", "model", "weight_quant", "kv_quant", "metric", "direction",
    "value",           "unit",  "backend",      "run_id",   "git_sha", "ts_utc"};

constexpr std::string_view kCandidateSelect =
    "SELECT model_namespace, model, weight_quant, kv_quant, metric, direction, "
    "value, unit, backend, run_id, git_sha, ts_utc";

using GroupKey = std::tuple<std::string, std::string, std::string, std::string>;

struct Candidate {
  double order_key = 0;  // lower is better: the negated value of a higher_better row
  ChampionCell cell;
};

const std::unordered_set<std::string_view>& registered_metrics() {
  static const std::unordered_set<std::string_view> names = [] {
    std::unordered_set<std::string_view> set;
    for (const MetricSpec& spec : METRIC_REGISTRY) set.insert(spec.name);
    return set;
  }();
  return names;
}

}  // namespace

Result<std::vector<ChampionRow>> champions(Connection& conn, const std::optional<std::string>& backend) {
  // Without a backend the candidates are every backend's best rows; with one, that
  // backend's single observations (equal values are then not broken by the newest time).
  // Either way the groups seen are exactly the groups observed (of that backend).
  std::string sql(kCandidateSelect);
  sql += backend ? " FROM observations WHERE backend = ?1" : " FROM bests";
  auto stmt = TRY(conn.prepare(sql));
  if (backend) TRY_VOID(stmt.bind(1, *backend));

  const auto& registered = registered_metrics();
  std::map<GroupKey, std::map<std::string, Candidate>> groups;
  const RowReader col(stmt, kCandidateColumns);
  while (TRY(stmt.step())) {
    GroupKey key;
    std::get<0>(key) = TRY(col.text(0));
    std::get<1>(key) = TRY(col.text(1));
    std::get<2>(key) = TRY(col.text(2));
    std::get<3>(key) = TRY(col.text(3));
    auto& metrics = groups[std::move(key)];
    std::string metric = TRY(col.text(4));
    if (!registered.contains(metric)) continue;
    const std::string direction = TRY(col.text(5));
    const double value = TRY(col.real(6));
    const double order_key = direction == "higher_better" ? -value : value;
    auto found = metrics.find(metric);
    // The first row met wins a tie.
    if (found != metrics.end() && !(order_key < found->second.order_key)) continue;
    Candidate candidate;
    candidate.order_key = order_key;
    candidate.cell.value = value;
    candidate.cell.unit = TRY(col.text(7));
    candidate.cell.backend = TRY(col.text(8));
    candidate.cell.run_id = TRY(col.text(9));
    candidate.cell.git_sha = TRY(col.optional_text(10));
    candidate.cell.ts_utc = TRY(col.text(11));
    metrics.insert_or_assign(std::move(metric), std::move(candidate));
  }

  std::vector<ChampionRow> rows;
  rows.reserve(groups.size());
  for (auto& [key, metrics] : groups) {
    ChampionRow row;
    std::tie(row.model_namespace, row.model, row.weight_quant, row.kv_quant) = key;
    for (auto& [name, candidate] : metrics) row.metrics.emplace(name, std::move(candidate.cell));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tessel::metrics
