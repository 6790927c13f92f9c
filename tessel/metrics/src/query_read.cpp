// Reading best rows, time series and the history of one cell.

#include <array>

#include "query_sql.h"
#include "row_reader.h"
#include "tessel/metrics/query.h"

namespace tessel::metrics {
namespace {

// Both lists follow the column order of their SELECT, because the readers address columns by
// position; a column added to the statement must be added here at the same place.
constexpr std::array<std::string_view, 3> kTimeseriesColumns = {"bucket_start", "mean_value", "n"};
constexpr std::array<std::string_view, 14> kHistoryColumns = {
    "id",       "backend", "model_namespace", "model", "weight_quant", "kv_quant", "ctx_max",
    "prompt_id", "metric", "value",           "ts_utc", "git_sha",     "run_id",   "description"};

// The first day of an observation's bucket: its date, or the Monday on or before it (weeks
// run Monday to Sunday; %w counts from Sunday = 0).
constexpr std::string_view kDailyBucket = "substr(ts_utc, 1, 10)";
// Days to step back from the weekday: Monday (1) gives 7 % 7 = 0, Wednesday (3) gives 9 % 7 = 2
// and Sunday (0) gives 6. Without the + 7, Sunday would give -1.
constexpr std::string_view kWeeklyBucket = "date(ts_utc, '-' || ((strftime('%w', ts_utc) - 1 + 7) % 7) || ' days')";

Result<ObservationRow> row_to_observation(const common::sqlite::Statement& stmt) {
  const RowReader col(stmt, kHistoryColumns);
  ObservationRow row;
  row.id = TRY(col.integer(0));
  // The cell takes the seven columns 1 to 7, so the metric follows at 8.
  row.cell = TRY(col.cell(1));
  row.metric = TRY(col.text(8));
  row.value = TRY(col.real(9));
  row.ts_utc = TRY(col.text(10));
  row.git_sha = TRY(col.optional_text(11));
  row.run_id = TRY(col.text(12));
  row.description = TRY(col.optional_text(13));
  return row;
}

}  // namespace

Result<std::optional<BestRow>> best(Connection& conn, const Cell& cell, std::string_view metric) {
  // The view holds at most one row per cell and metric.
  auto stmt = TRY(conn.prepare(select_best_rows() + " WHERE " + std::string(kCellCondition) + " AND metric = ?8"));
  // Fills ?1 to ?7 of kCellCondition, which is why further parameters here and below start at 8.
  TRY_VOID(bind_cell(stmt, cell));
  TRY_VOID(stmt.bind(8, metric));
  if (!TRY(stmt.step())) return std::optional<BestRow>();
  return std::optional<BestRow>(TRY(row_to_best(stmt)));
}

// One statement serves both cases: while ?2 is NULL the backend test holds for every row. In
// SQLite a negative limit means no limit.
Result<std::vector<BestRow>> rank(Connection& conn, std::string_view metric, const std::optional<std::string>& backend,
                                  int64_t limit) {
  auto stmt = TRY(conn.prepare(select_best_rows() + " WHERE metric = ?1 AND (?2 IS NULL OR backend = ?2) ORDER BY " +
                               std::string(kBestFirst) + " LIMIT ?3"));
  TRY_VOID(stmt.bind(1, metric));
  TRY_VOID(stmt.bind(2, backend));
  TRY_VOID(stmt.bind(3, limit));
  return collect_best_rows(stmt);
}

// Gives one point per bucket that has observations; days or weeks without any are absent, not
// zero.
Result<std::vector<TimeseriesPoint>> timeseries(Connection& conn, const Cell& cell, std::string_view metric,
                                                const std::optional<std::string>& since, bool weekly) {
  std::string sql = "SELECT " + std::string(weekly ? kWeeklyBucket : kDailyBucket) +
                    " AS bucket_start, AVG(value) AS mean_value, COUNT(*) AS n FROM observations WHERE " +
                    std::string(kCellCondition) + " AND metric = ?8";
  // Filters observations before they are grouped, so the first bucket can be partial: a weekly
  // series since a Wednesday starts with that week's Monday but averages only from Wednesday on.
  if (since) sql += " AND ts_utc >= ?9";
  sql += " GROUP BY bucket_start ORDER BY bucket_start ASC";
  auto stmt = TRY(conn.prepare(sql));
  TRY_VOID(bind_cell(stmt, cell));
  TRY_VOID(stmt.bind(8, metric));
  if (since) TRY_VOID(stmt.bind(9, *since));
  std::vector<TimeseriesPoint> points;
  const RowReader col(stmt, kTimeseriesColumns);
  while (TRY(stmt.step())) {
    TimeseriesPoint point;
    point.bucket_start_utc = TRY(col.text(0));
    point.mean_value = TRY(col.real(1));
    point.n = TRY(col.integer(2));
    points.push_back(std::move(point));
  }
  return points;
}

Result<std::vector<ObservationRow>> history(Connection& conn, const Cell& cell, const std::optional<std::string>& metric,
                                            const std::optional<std::string>& since) {
  std::string sql =
      "SELECT id, backend, model_namespace, model, weight_quant, kv_quant, ctx_max, prompt_id, "
      "metric, value, ts_utc, git_sha, run_id, description FROM observations WHERE " +
      std::string(kCellCondition);
  // Numbers are handed out in order to the filters present: metric and since take 8 and 9, since
  // alone takes 8. The 0 of an absent filter is never used, as text and binding check the same
  // optional.
  int next = 8;
  const int metric_param = metric ? next++ : 0;
  const int since_param = since ? next++ : 0;
  if (metric) sql += " AND metric = ?" + std::to_string(metric_param);
  if (since) sql += " AND ts_utc >= ?" + std::to_string(since_param);
  sql += " ORDER BY ts_utc ASC";
  auto stmt = TRY(conn.prepare(sql));
  TRY_VOID(bind_cell(stmt, cell));
  if (metric) TRY_VOID(stmt.bind(metric_param, *metric));
  if (since) TRY_VOID(stmt.bind(since_param, *since));
  std::vector<ObservationRow> rows;
  while (TRY(stmt.step())) rows.push_back(TRY(row_to_observation(stmt)));
  return rows;
}

}  // namespace tessel::metrics
