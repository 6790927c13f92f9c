/*
 * Tests compare, deltas and regress by working out the answers a second time in plain C++ from the
 * runs a Seeder wrote into a temporary database. Runs go in through seeder.add, best_of then picks
 * the winning Written for a predicate, and the values built from those are matched against what
 * the query returns on the same connection. Literal row counts, JSON, messages and exit statuses
 * are checked beside them, so a mistake shared by both computations can still show.
 */
#include "tessel/metrics/compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "seed.h"
#include "testkit/result_checks.h"

namespace tessel::metrics {
namespace {

using testing::SeedRun;
using testing::Seeder;
using testing::TempDb;
using testing::Written;

// Sets only what tells most runs apart; everything else keeps SeedRun's defaults, and a test that
// needs another git_sha or kv_quant sets it on the returned run before adding it.
SeedRun run_of(const char* backend, const char* model, int64_t ctx_max, const char* ts,
               std::vector<std::pair<std::string, double>> metrics) {
  SeedRun run;
  run.backend = backend, run.model = model, run.ctx_max = ctx_max, run.ts_utc = ts;
  run.metrics = std::move(metrics);
  return run;
}

TEST(MetricsCompare, PivotsOneSlotPerRequestedBackend) {
  TempDb db;
  Seeder seeder(db.conn);
  seeder.add(run_of("tessel", "a", 4096, "2026-05-01T10:00:00Z", {{"decode_tps_warm", 40}}));
  // The second run of one cell: 44 beats 40 because decode_tps_warm is higher_better, so the row
  // for a at 4096 has to show this run.
  seeder.add(run_of("tessel", "a", 4096, "2026-05-02T10:00:00Z", {{"decode_tps_warm", 44}}));
  seeder.add(run_of("mlx_lm", "a", 4096, "2026-05-01T10:00:00Z", {{"decode_tps_warm", 50}, {"ttft_cold_ms", 3}}));
  seeder.add(run_of("tessel", "a", 8192, "2026-05-01T10:00:00Z", {{"decode_tps_warm", 38}}));
  // Added after the runs of a, yet its row comes first, because '0' sorts before 'a'; rows
  // returned in insertion order would fail. The vllm run below gets no row, as that backend is not
  // requested.
  seeder.add(run_of("ollama", "0b", 8192, "2026-05-01T10:00:00Z", {{"decode_tps_warm", 20}}));
  seeder.add(run_of("vllm", "b", 8192, "2026-05-01T10:00:00Z", {{"decode_tps_warm", 20}}));

  // The repeated tessel must yield a second slot: per_backend has one entry per request, four
  // here, in the order requested and with duplicates kept.
  const std::vector<std::string> requested = {"tessel", "mlx_lm", "ollama", "tessel"};
  // Configurations that have a best row of a requested backend, in key order.
  std::vector<CompareRow> expected;
  for (const Written& w : seeder.written()) {
    if (w.metric != "decode_tps_warm" || std::find(requested.begin(), requested.end(), w.cell.backend) == requested.end())
      continue;
    CompareRow row{w.cell.model_namespace, w.cell.model, w.cell.weight_quant, w.cell.kv_quant, w.cell.ctx_max, w.cell.prompt_id, {}};
    // Model and ctx_max are enough to tell configurations apart, since the runs above set no other
    // part of the key. The two tessel runs and the mlx_lm run at 4096 thus collapse into one row.
    if (std::find_if(expected.begin(), expected.end(), [&](const CompareRow& r) {
          return std::tie(r.model, r.ctx_max) == std::tie(row.model, row.ctx_max);
        }) == expected.end())
      expected.push_back(row);
  }
  std::sort(expected.begin(), expected.end(),
            [](const CompareRow& a, const CompareRow& b) { return std::tie(a.model, a.ctx_max) < std::tie(b.model, b.ctx_max); });
  for (CompareRow& row : expected)
    for (const std::string& backend : requested) {
      const Written* w = seeder.best_of([&](const Written& o) {
        return o.metric == "decode_tps_warm" && o.cell.backend == backend && o.cell.model == row.model && o.cell.ctx_max == row.ctx_max;
      });
      row.per_backend.emplace_back(backend, w ? std::optional<BestRow>(seeder.best_row(w->id)) : std::nullopt);
    }

  auto rows = compare(db.conn, requested, "decode_tps_warm");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(*rows, expected);

  // A slot without a row is null in JSON.
  const CompareRow& only_tessel = (*rows)[2];
  // Index 2 is a at 8192, after 0b at 8192 and a at 4096. Only tessel measured it, so the mlx_lm
  // and ollama slots are empty.
  ASSERT_EQ(only_tessel.model, "a");
  ASSERT_EQ(only_tessel.ctx_max, 8192);
  const std::string json = to_json(only_tessel);
  EXPECT_EQ(json.substr(0, json.find("[[")),
            "{\"model_namespace\":\"mlx-community\",\"model\":\"a\",\"weight_quant\":\"4bit\",\"kv_quant\":\"none\","
            "\"ctx_max\":8192,\"prompt_id\":" + std::to_string(only_tessel.prompt_id) + ",\"per_backend\":");
  // per_backend is written as an array of pairs rather than an object, which keeps both the order
  // and the repeated tessel.
  EXPECT_EQ(json.substr(json.find("[[")),
            "[[\"tessel\"," + to_json(*only_tessel.per_backend[0].second) + "],[\"mlx_lm\",null],[\"ollama\",null],[\"tessel\"," +
                to_json(*only_tessel.per_backend[0].second) + "]]}");

  // No backends: nothing is read (this database has no tables at all).
  TempDb bare(false);
  auto none = compare(bare.conn, {}, "decode_tps_warm");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // The counterpart to the empty request: a single backend makes compare query the missing tables
  // and fail, so the success above cannot have come from a query.
  EXPECT_FALSE(compare(bare.conn, {"tessel"}, "decode_tps_warm").ok());
}

TEST(MetricsCompare, DeltasSinceACommitWithTheirThresholdRules) {
  TempDb db;
  Seeder seeder(db.conn);
  const char* before = "2026-05-01T10:00:00Z";
  const char* commit_time = "2026-05-02T10:00:00Z";
  const char* after = "2026-05-03T10:00:00Z";
  // The commit is recorded only in its dirty form.
  SeedRun at_commit = run_of("tessel", "lower", 1, commit_time, {{"ttft_cold_ms", 105}});
  at_commit.git_sha = "c0ffee-dirty";
  seeder.add(at_commit);
  // Taking the commit's time from this run would put the runs at `after` on the baseline side, and
  // the +10% of lower would vanish.
  SeedRun later_commit = run_of("tessel", "lower", 1, after, {{"ttft_cold_ms", 110}});
  later_commit.git_sha = "c0ffee";  // a later clean build of the same commit does not move its time
  seeder.add(later_commit);
  seeder.add(run_of("tessel", "lower", 1, before, {{"ttft_cold_ms", 100}}));          // 100 → 110: +10%, regressed
  seeder.add(run_of("tessel", "higher", 1, before, {{"decode_tps_warm", 100}}));      // 100 → 90: −10%, regressed
  seeder.add(run_of("tessel", "higher", 1, after, {{"decode_tps_warm", 90}}));
  seeder.add(run_of("tessel", "improved", 1, before, {{"ttft_cold_ms", 100}}));       // 100 → 80: kept, not regressed
  seeder.add(run_of("tessel", "improved", 1, after, {{"ttft_cold_ms", 80}}));
  seeder.add(run_of("tessel", "new", 1, after, {{"decode_tps_warm", 7}}));            // first measured after
  seeder.add(run_of("tessel", "zero", 1, before, {{"decode_tps_warm", 0}}));          // baseline 0: change 0
  seeder.add(run_of("tessel", "zero", 1, after, {{"decode_tps_warm", 5}}));
  seeder.add(run_of("tessel", "edge", 1, before, {{"ttft_cold_ms", 100}}));           // exactly the threshold
  seeder.add(run_of("tessel", "edge", 1, after, {{"ttft_cold_ms", 105}}));
  seeder.add(run_of("tessel", "quiet", 1, before, {{"ttft_cold_ms", 90}, {"ttft_warm_ms", 100}}));  // nothing after
  seeder.add(run_of("tessel", "quiet", 1, before, {{"ttft_cold_ms", 95}}));

  const double threshold = 5;
  ASSERT_EQ(percent_change(100, 105), threshold);  // the edge case is exact
  std::vector<DeltaRow> expected;
  for (const Written& w : seeder.written()) {
    auto same_cell = [&](const Written& o) { return o.cell == w.cell && o.metric == w.metric; };
    // Compared by address: w refers to the seeder's own element and best_of returns a pointer to
    // one, so only the winning run of a cell and metric passes.
    if (seeder.best_of(same_cell) != &w) continue;  // one row per current best
    // A run at the commit's own time belongs to the baseline side, so lower has 100 and 105 there
    // and 110 after it. Times are compared as text, which works because they share one fixed-width
    // UTC form.
    const Written* base = seeder.best_of([&](const Written& o) { return same_cell(o) && o.run.ts_utc <= std::string(commit_time); });
    const Written* cur = seeder.best_of([&](const Written& o) { return same_cell(o) && o.run.ts_utc > std::string(commit_time); });
    // Without a run after the commit, the best run stands as the current value: quiet gets 90
    // against a baseline of 90, a change of 0, and is dropped below.
    DeltaRow row{w.cell, w.metric, w.direction, std::nullopt, (cur ? cur : &w)->value, std::nullopt, false};
    if (base) {
      const double delta = (row.current_value - base->value) / std::fabs(base->value) * 100;
      // The bound is inclusive: edge moves by exactly 5% and is dropped. For zero, the division by
      // 0 has made delta infinite, and the test of base->value discards the row before that number
      // is used.
      if (base->value == 0 || std::fabs(delta) <= threshold) continue;
      row.baseline_value = base->value;
      row.delta_pct = delta;
      // Which sign counts as worse depends on the direction: improved falls by 20% on a
      // lower_better metric and stays in the list with regressed false.
      row.regressed = w.direction == "lower_better" ? delta > threshold : delta < -threshold;
    }
    expected.push_back(row);
  }
  auto by_model = [](const DeltaRow& a, const DeltaRow& b) { return std::tie(a.cell.model, a.metric) < std::tie(b.cell.model, b.metric); };
  std::sort(expected.begin(), expected.end(), by_model);
  ASSERT_EQ(expected.size(), 4u);  // higher, improved, lower, new

  auto rows = deltas(db.conn, "c0ffee", threshold);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  // Both lists are sorted by model and metric, so the order in which deltas returns its rows is
  // not tested.
  std::sort(rows->begin(), rows->end(), by_model);
  EXPECT_EQ(*rows, expected);
  EXPECT_EQ(deltas_exit_status(*rows), 1);

  const DeltaRow& fresh = expected[3];
  ASSERT_EQ(fresh.cell.model, "new");
  EXPECT_EQ(to_json(fresh), "{\"cell\":" + to_json(fresh.cell) +
                                ",\"metric\":\"decode_tps_warm\",\"direction\":\"higher_better\",\"baseline_value\":null,"
                                "\"current_value\":7.0,\"delta_pct\":null,\"regressed\":false}");

  // An unknown commit is an error rather than an empty list, which deltas_exit_status would turn
  // into 0.
  ASSERT_ERROR_AND_MOVE(unknown, deltas(db.conn, "feed", threshold));
  EXPECT_EQ(unknown.message(), "query: no observations found with git_sha 'feed' (or 'feed-dirty')");

  // The indexes follow the sort above: 0 higher, 1 improved, 2 lower, 3 new. A row without a
  // baseline alone gives 125, since nothing could be compared; beside it, a regressed row gives 1
  // and an improved one 0.
  struct Status {
    std::vector<DeltaRow> rows;
    int status;
  } statuses[] = {
      {{}, 0},
      {{fresh}, 125},
      {{fresh, expected[0]}, 1},  // higher: down 10%
      {{fresh, expected[2]}, 1},  // lower: up 10%
      {{fresh, expected[1]}, 0},  // improved
  };
  for (const Status& s : statuses) EXPECT_EQ(deltas_exit_status(s.rows), s.status) << s.rows.size();
}

TEST(MetricsCompare, RegressGatesTheLatestAgainstTheChampion) {
  TempDb db;
  Seeder seeder(db.conn);
  // ttft_cold_ms is lower_better, decode_tps_warm higher_better.
  seeder.add(run_of("mlx_lm", "Qwen3-8B-4bit", 1, "2026-05-01T10:00:00Z", {{"ttft_cold_ms", 100}, {"decode_tps_warm", 100}}));
  // The next run is newer and the one before is better, so these values are neither latest nor
  // champion.
  seeder.add(run_of("tessel", "Qwen3-8B-4bit", 2, "2026-05-02T10:00:00Z", {{"ttft_cold_ms", 120}, {"decode_tps_warm", 95}}));
  seeder.add(run_of("tessel", "Qwen3-8B-4bit", 1, "2026-05-03T10:00:00Z", {{"ttft_cold_ms", 110}, {"decode_tps_warm", 90}}));
  seeder.add(run_of("tessel", "Gemma-3", 1, "2026-05-04T10:00:00Z", {{"ttft_cold_ms", 200}}));
  SeedRun quantized = run_of("tessel", "Gemma-3", 1, "2026-05-05T10:00:00Z", {{"ttft_cold_ms", 210}});
  quantized.kv_quant = "k8v4";
  seeder.add(quantized);

  // The model is matched as a substring, so the empty string takes in all of them: champion 100
  // from Qwen3-8B-4bit against 210 from the newest Gemma-3 run. A change equal to the threshold,
  // +10% against 10, still passes. A kv_quant narrows champion and latest alike, which leaves one
  // Gemma-3 run to be compared with itself.
  struct Case {
    std::string model;
    std::string metric;
    std::optional<std::string> kv_quant;
    double threshold;
    std::string message;
    int status;
  } cases[] = {
      {"Qwen3-8B", "ttft_cold_ms", std::nullopt, 5, "Qwen3-8B ttft_cold_ms 110.0 vs champion 100.0 (+10.0%, threshold 5%) REGRESSED", 1},
      {"Qwen3-8B", "ttft_cold_ms", std::nullopt, 10, "Qwen3-8B ttft_cold_ms 110.0 vs champion 100.0 (+10.0%, threshold 10%) ok", 0},
      {"Qwen3", "decode_tps_warm", std::nullopt, 2.5, "Qwen3 decode_tps_warm 90.0 vs champion 100.0 (-10.0%, threshold 2.5%) REGRESSED", 1},
      {"", "ttft_cold_ms", std::nullopt, 5, " ttft_cold_ms 210.0 vs champion 100.0 (+110.0%, threshold 5%) REGRESSED", 1},
      {"Gemma", "ttft_cold_ms", "k8v4", 5, "Gemma ttft_cold_ms 210.0 vs champion 210.0 (+0.0%, threshold 5%) ok", 0},
      {"Gemma", "ttft_cold_ms", "none", 5, "Gemma ttft_cold_ms 200.0 vs champion 200.0 (+0.0%, threshold 5%) ok", 0},
      {"Gemma", "decode_tps_warm", std::nullopt, 5, "Gemma decode_tps_warm no champion found — skip (no data)", 125},
      {"Llama", "ttft_cold_ms", std::nullopt, 5, "Llama ttft_cold_ms no champion found — skip (no data)", 125},
  };
  for (const Case& c : cases) {
    auto matches = [&](const Written& w) {
      return w.cell.model.find(c.model) != std::string::npos && w.metric == c.metric && (!c.kv_quant || w.cell.kv_quant == *c.kv_quant);
    };
    const Written* champion = seeder.best_of(matches);
    // The latest is chosen by time alone, across backends and cells, while the champion is chosen
    // by value.
    const Written* latest = nullptr;
    for (const Written& w : seeder.written())
      if (matches(w) && (!latest || w.run.ts_utc > latest->run.ts_utc)) latest = &w;

    auto result = regress(db.conn, c.model, c.metric, c.kv_quant, c.threshold);
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result->message, c.message);
    EXPECT_EQ(regress_exit_status(*result), c.status) << c.message;
    EXPECT_EQ(result->model, c.model);
    // The direction is expected even when no run matched, so it has to come from the metric's name
    // and not from a row.
    EXPECT_EQ(result->direction, c.metric == "ttft_cold_ms" ? "lower_better" : "higher_better");
    EXPECT_EQ(result->threshold_pct, c.threshold);
    EXPECT_EQ(result->champion_value, champion ? std::optional<double>(champion->value) : std::nullopt) << c.message;
    EXPECT_EQ(result->latest_value, latest ? std::optional<double>(latest->value) : std::nullopt) << c.message;
    if (champion && latest) {
      // Matched without tolerance, so this expression has to round as the tested code does.
      // Dividing by the absolute value keeps the sign of the change even for a negative champion.
      const double delta = (latest->value - champion->value) / std::fabs(champion->value) * 100;
      EXPECT_EQ(result->delta_pct, delta);
      EXPECT_EQ(result->regressed, c.status == 1);
    } else {
      EXPECT_EQ(result->delta_pct, std::nullopt);
      EXPECT_FALSE(result->regressed);
    }
  }

  auto no_data = regress(db.conn, "Llama", "ttft_cold_ms", std::nullopt, 5).value();
  EXPECT_EQ(to_json(no_data),
            "{\"model\":\"Llama\",\"metric\":\"ttft_cold_ms\",\"direction\":\"lower_better\",\"champion_value\":null,"
            "\"latest_value\":null,\"delta_pct\":null,\"regressed\":false,\"threshold_pct\":5.0,"
            "\"message\":\"Llama ttft_cold_ms no champion found — skip (no data)\"}");

  // A champion without any observation left to compare with.
  db.exec("CREATE TEMP TABLE bests AS SELECT * FROM main.bests; DELETE FROM observations");
  // SQLite resolves an unqualified table name in the temp schema first, so the copy of bests hides
  // main.bests and keeps its rows after observations is emptied. The champion 200 is still found,
  // but no latest run is.
  auto orphaned = regress(db.conn, "Gemma", "ttft_cold_ms", std::nullopt, 5).value();
  EXPECT_EQ(orphaned.message, "Gemma ttft_cold_ms no observations found — skip (no data)");
  EXPECT_EQ(orphaned.champion_value, 200);
  EXPECT_EQ(regress_exit_status(orphaned), 125);

  // An unknown metric fails before anything is read (this database has no tables).
  TempDb bare(false);
  ASSERT_ERROR_AND_MOVE(unknown, regress(bare.conn, "x", "Decode_TPS", std::nullopt, 5));
  EXPECT_EQ(unknown.kind(), ErrorKind::UnknownMetric);
  // The error carries the name as the caller wrote it, with its case unchanged.
  EXPECT_EQ(unknown.text(), "Decode_TPS");
}

}  // namespace
}  // namespace tessel::metrics
