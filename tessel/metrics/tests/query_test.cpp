/*
 * Tests the read side of the metrics database: best row, ranking, time series, history and
 * champions, plus their JSON forms. The seeder writes runs and remembers each observation, and
 * most tests recompute the expected answer from that memory with plain loops, maps and sorts, then
 * compare it with the query result. A cell is the setup that was measured (backend, model,
 * quantizations, context size and prompt), and runs sharing a cell compete for the best value of
 * each metric. Runs must be seeded before expectations are built, as these come from what was
 * written.
 */
#include "tessel/metrics/query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>

#include "seed.h"

namespace tessel::metrics {
namespace {

using testing::SeedRun;
using testing::Seeder;
using testing::TempDb;
using testing::Written;

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(MetricsQuery, BestReadsTheChampionRowWithItsJsonForm) {
  TempDb db;
  Seeder seeder(db.conn);
  SeedRun bare;
  // Without a version the JSON must show null rather than an empty string or a missing key.
  bare.backend_version.reset();
  bare.metrics = {{"decode_tps_warm", 40}, {"ttft_warm_ms", kInf}};
  seeder.add(bare);
  // Same cell as the first run, since time, commit and notes are not part of it. It takes over the
  // decode record with 41.5 against 40 but has no TTFT value, so that record stays with the first
  // run.
  SeedRun better = bare;
  better.ts_utc = "2026-05-02T10:00:00Z";
  better.git_sha = "abc";
  better.notes = "tuned \"fast\"\n";
  better.metrics = {{"decode_tps_warm", 41.5}};
  const int64_t best_id = seeder.add(better)[0];
  // Index 1 is the second metric of the first run, the infinite TTFT.
  const int64_t inf_id = seeder.written()[1].id;

  const Cell cell = seeder.written()[0].cell;
  auto found = best(db.conn, cell, "decode_tps_warm");
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(**found, seeder.best_row(best_id));
  const std::string prompt_id = std::to_string(cell.prompt_id);
  // Compared as exact text to pin the key order, the nulls, and the escaping of quotes and the
  // newline in the notes.
  EXPECT_EQ(to_json(**found),
            "{\"observation_id\":" + std::to_string(best_id) +
                ",\"cell\":{\"backend\":\"tessel\",\"model_namespace\":\"mlx-community\",\"model\":\"m\","
                "\"weight_quant\":\"4bit\",\"kv_quant\":\"none\",\"ctx_max\":8192,\"prompt_id\":" +
                prompt_id +
                "},\"metric\":\"decode_tps_warm\",\"value\":41.5,\"unit\":\"tps\",\"direction\":\"higher_better\","
                "\"run_id\":\"" +
                (*found)->run_id +
                "\",\"ts_utc\":\"2026-05-02T10:00:00Z\",\"git_sha\":\"abc\",\"backend_version\":null,"
                "\"hardware_tag\":\"hw\",\"description\":null,\"notes\":\"tuned \\\"fast\\\"\\n\","
                "\"inserted_by\":\"seed@1\"}");

  auto infinite = best(db.conn, cell, "ttft_warm_ms");
  ASSERT_TRUE(infinite.ok() && infinite->has_value());
  EXPECT_EQ(**infinite, seeder.best_row(inf_id));
  const std::string json = to_json(**infinite);
  // JSON has no infinity, so the value is written as null, although the row itself still carries
  // it.
  EXPECT_NE(json.find("\"value\":null,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"git_sha\":null,\"backend_version\":null,"), std::string::npos) << json;

  Cell other = cell;
  other.ctx_max = 4096;
  // Having no data is a normal answer: an unmeasured metric, or a cell that differs only in
  // context size, gives an empty optional and not an error.
  for (const auto& [c, metric] : {std::pair{cell, "prefill_tps"}, std::pair{other, "decode_tps_warm"}}) {
    auto none = best(db.conn, c, metric);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value()) << metric;
  }
}

// SQLite lets a column hold a value of another type, so text can sit where a number is expected.
// The query must report this instead of reading it as zero. Each message names the zero-based
// column index, so reordering the selected columns changes these texts.
TEST(MetricsQuery, ColumnsOfAnotherTypeFailTheQuery) {
  struct Case {
    const char* corruption;
    const char* message;
  } cases[] = {
      {"ctx_max = 'abc'", "sqlite: Invalid column type Text at index: 6, name: ctx_max"},
      {"value = 'abc'", "sqlite: Invalid column type Text at index: 9, name: value"},
      {"git_sha = x'01'", "sqlite: Invalid column type Blob at index: 14, name: git_sha"},
      {"hardware_tag = x'01'", "sqlite: Invalid column type Blob at index: 16, name: hardware_tag"},
  };
  for (const Case& c : cases) {
    // A new database per case, because the UPDATE damages the stored row and would affect the
    // cases after it.
    TempDb db;
    Seeder seeder(db.conn);
    SeedRun run;
    run.metrics = {{"decode_tps_warm", 40}};
    seeder.add(run);
    db.exec(std::string("UPDATE observations SET ") + c.corruption);
    // No backend filter, and a negative limit, which means no limit.
    auto ranked = rank(db.conn, "decode_tps_warm", std::nullopt, -1);
    ASSERT_FALSE(ranked.ok()) << c.corruption;
    EXPECT_EQ(ranked.error().message(), c.message);
    EXPECT_EQ(ranked.error().kind(), ErrorKind::Sqlite);
  }
}

// Decode speed is better when higher and TTFT when lower, so one seed covers both directions:
// decode ranks 55, 50, 47, 42, 30 and cold TTFT ranks 90, 120, 250, 300, 500. Each cell may appear
// only once, with its best run.
TEST(MetricsQuery, RankListsBestFirstInEitherDirection) {
  TempDb db;
  Seeder seeder(db.conn);
  const std::vector<std::tuple<const char*, const char*, double, double>> runs = {
      // backend, model, decode_tps_warm, ttft_cold_ms
      {"tessel", "a", 50, 300}, {"tessel", "b", 42, 120}, {"mlx_lm", "a", 55, 250},
      {"mlx_lm", "b", 30, 500}, {"ollama", "a", 47, 90},
  };
  for (const auto& [backend, model, tps, ttft] : runs) {
    SeedRun run;
    run.backend = backend, run.model = model;
    run.metrics = {{"decode_tps_warm", tps}, {"ttft_cold_ms", ttft}};
    seeder.add(run);
    // A worse run of the same cell, which the view passes over.
    run.ts_utc = "2026-05-02T10:00:00Z";
    // Five lower for speed and five higher for latency, so this run loses on both metrics. If it
    // showed up in a ranking, the query would be reading raw observations instead of the bests.
    run.metrics = {{"decode_tps_warm", tps - 5}, {"ttft_cold_ms", ttft + 5}};
    seeder.add(run);
  }
  const auto bests = seeder.bests();

  // A limit of 0 gives an empty list, unlike -1. The last two cases ask for a metric nobody
  // measured and a backend that never ran, and both expect an empty success.
  struct Case {
    const char* metric;
    std::optional<std::string> backend;
    int64_t limit;
  } cases[] = {
      {"decode_tps_warm", std::nullopt, -1}, {"decode_tps_warm", std::nullopt, 2}, {"decode_tps_warm", "tessel", 10},
      {"ttft_cold_ms", std::nullopt, -1},    {"ttft_cold_ms", "mlx_lm", 1},        {"ttft_cold_ms", std::nullopt, 0},
      {"prefill_tps", std::nullopt, -1},     {"decode_tps_warm", "vllm", -1},
  };
  for (const Case& c : cases) {
    std::vector<const Written*> want;
    for (const Written* w : bests)
      if (w->metric == c.metric && (!c.backend || w->cell.backend == *c.backend)) want.push_back(w);
    std::sort(want.begin(), want.end(), [](const Written* a, const Written* b) { return Seeder::better(*a, *b); });
    // The limit applies after filtering and sorting. Decode with limit 2 keeps 55 and 50, and cold
    // TTFT for mlx_lm with limit 1 keeps 250.
    if (c.limit >= 0 && want.size() > static_cast<size_t>(c.limit)) want.resize(static_cast<size_t>(c.limit));

    auto ranked = rank(db.conn, c.metric, c.backend, c.limit);
    ASSERT_TRUE(ranked.ok()) << ranked.error().message();
    std::vector<BestRow> expected;
    for (const Written* w : want) expected.push_back(seeder.best_row(w->id));
    EXPECT_EQ(*ranked, expected) << c.metric << " " << c.backend.value_or("*") << " " << c.limit;
  }
}

TEST(MetricsQuery, TimeseriesBucketsByDayOrByWeekFromMonday) {
  TempDb db;
  Seeder seeder(db.conn);
  // Each point carries the day and the Monday it belongs to, written by hand, so the expectation
  // does not depend on any date arithmetic. The points sit on both edges of a week.
  struct Point {
    const char* ts;
    double value;
    const char* day;
    const char* monday;
  } points[] = {
      {"2026-04-27T08:00:00Z", 50, "2026-04-27", "2026-04-27"},  // a Monday
      {"2026-05-03T23:59:59Z", 10, "2026-05-03", "2026-04-27"},  // a Sunday: the week before
      {"2026-05-04T00:00:00Z", 20, "2026-05-04", "2026-05-04"},  // a Monday: its own day
      {"2026-05-04T18:30:00Z", 30, "2026-05-04", "2026-05-04"},
      {"2026-05-10T12:00:00Z", 45, "2026-05-10", "2026-05-04"},  // the Sunday closing that week
  };
  for (const Point& p : points) {
    SeedRun run;
    run.ts_utc = p.ts;
    // The second metric has ten times the value, so a query that mixed metrics would give a
    // visibly wrong mean.
    run.metrics = {{"decode_tps_warm", p.value}, {"prefill_tps", p.value * 10}};
    seeder.add(run);
  }
  // Another cell's observations stay out.
  SeedRun other;
  // Differs from the measured cell in KV quantization alone, and its large value would stand out
  // in any mean.
  other.kv_quant = "k8v4";
  other.metrics = {{"decode_tps_warm", 1000}};
  seeder.add(other);
  const Cell cell = seeder.written()[0].cell;

  for (const bool weekly : {false, true}) {
    for (const std::optional<std::string>& since : {std::optional<std::string>(), std::optional<std::string>("2026-05-04T00:00:00Z")}) {
      std::map<std::string, std::pair<double, int64_t>> sums;
      for (const Point& p : points) {
        // Times share one UTC format, so comparing them as text orders them by time. The bound is
        // inclusive: the point at exactly midnight on May 4 stays in.
        if (since && std::string(p.ts) < *since) continue;
        auto& [sum, n] = sums[weekly ? p.monday : p.day];
        sum += p.value;
        ++n;
      }
      std::vector<TimeseriesPoint> expected;
      // The map returns buckets in date order, and days without data get none. By day, May 4
      // averages 20 and 30 to 25 with n 2; by week, April 27 averages 50 and 10 to 30, and May 4
      // averages 20, 30 and 45 with n 3. The sums are whole numbers, so exact comparison with the
      // query is possible.
      for (const auto& [bucket, sn] : sums) expected.push_back({bucket, sn.first / static_cast<double>(sn.second), sn.second});

      auto series = timeseries(db.conn, cell, "decode_tps_warm", since, weekly);
      ASSERT_TRUE(series.ok()) << series.error().message();
      EXPECT_EQ(*series, expected) << (weekly ? "weekly" : "daily") << " since " << since.value_or("-");
    }
  }
  EXPECT_EQ(to_json(TimeseriesPoint{"2026-05-04", 30, 2}), R"({"bucket_start_utc":"2026-05-04","mean_value":30.0,"n":2})");
}

TEST(MetricsQuery, HistoryFiltersByMetricAndSinceOldestFirst) {
  TempDb db;
  Seeder seeder(db.conn);
  // Seeded out of order, so rows returned in insertion order would fail.
  const char* times[] = {"2026-05-03T10:00:00Z", "2026-05-01T10:00:00Z", "2026-05-02T10:00:00Z"};
  for (const char* ts : times) {
    SeedRun run;
    run.ts_utc = ts;
    run.git_sha = std::string("sha-") + ts;
    // Index 9 is the last digit of the day, so only the May 1 run has no description and both
    // forms of the field are read back.
    run.description = ts[9] == '1' ? std::nullopt : std::optional<std::string>("d");
    run.metrics = {{"decode_tps_warm", 40}, {"ttft_cold_ms", 300}};
    seeder.add(run);
  }
  SeedRun other;
  other.backend = "mlx_lm";
  other.metrics = {{"decode_tps_warm", 1}};
  seeder.add(other);
  const Cell cell = seeder.written()[0].cell;

  // Three runs with two metrics each give 6, 3, 4, 2 and 0 rows for these cases. The since bound
  // is inclusive, so May 2 itself is returned.
  struct Case {
    std::optional<std::string> metric;
    std::optional<std::string> since;  // bound as ?9 with a metric, as ?8 without one
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"ttft_cold_ms", std::nullopt},
      {std::nullopt, "2026-05-02T10:00:00Z"},
      {"decode_tps_warm", "2026-05-02T10:00:00Z"},
      {"decode_tps_warm", "2026-05-04T00:00:00Z"},
  };
  for (const Case& c : cases) {
    std::vector<const Written*> want;
    for (const Written& w : seeder.written())
      if (w.cell == cell && (!c.metric || w.metric == *c.metric) && (!c.since || w.run.ts_utc >= *c.since)) want.push_back(&w);
    std::stable_sort(want.begin(), want.end(), [](const Written* a, const Written* b) { return a->run.ts_utc < b->run.ts_utc; });

    auto rows = history(db.conn, cell, c.metric, c.since);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_EQ(rows->size(), want.size()) << c.metric.value_or("*") << " " << c.since.value_or("-");
    for (size_t i = 0; i < want.size(); ++i) {
      const Written& w = *want[i];
      // Rows of one run share a time; their metrics in either order.
      const ObservationRow& row = (*rows)[i];
      EXPECT_EQ(row.ts_utc, w.run.ts_utc);
      // The two metrics of one run have equal times and no fixed order, so the row is checked
      // against the observation with its own id instead of the one at the same position.
      const Written& same = seeder.by_id(row.id);
      EXPECT_EQ(row, (ObservationRow{same.id, same.cell, same.metric, same.value, same.run.ts_utc, same.run.git_sha,
                                     same.run_id, same.run.description}));
    }
  }
  const auto& first = seeder.written()[0];
  EXPECT_EQ(to_json(ObservationRow{7, first.cell, "m", 1.5, "t", std::nullopt, "r", "d"}),
            "{\"id\":7,\"cell\":" + to_json(first.cell) +
                ",\"metric\":\"m\",\"value\":1.5,\"ts_utc\":\"t\",\"git_sha\":null,\"run_id\":\"r\",\"description\":\"d\"}");
}

// A group is a model with its quantizations, leaving out backend, context size and prompt, so the
// metrics of one row may come from different backends and runs.
TEST(MetricsQuery, ChampionsHoldTheBestOfEachMeasuredMetricPerGroup) {
  TempDb db;
  Seeder seeder(db.conn);
  struct Spec {
    const char* backend;
    const char* model;
    const char* kv_quant;
    int64_t ctx_max;
    const char* ts;
    std::vector<std::pair<std::string, double>> metrics;
  } specs[] = {
      {"tessel", "a", "none", 4096, "2026-05-01T10:00:00Z", {{"ttft_cold_ms", 300}, {"decode_tps_warm", 40}, {"peak_rss_mb", 900}}},
      {"tessel", "a", "none", 8192, "2026-05-02T10:00:00Z", {{"decode_tps_warm", 44}, {"ttft_cold_ms", 320}}},
      {"tessel", "a", "none", 8192, "2026-05-03T10:00:00Z", {{"decode_tps_warm", 43}, {"ttft_cold_ms", 280}}},
      {"mlx_lm", "a", "none", 4096, "2026-05-01T11:00:00Z", {{"decode_tps_warm", 46}, {"ttft_cold_ms", 310}}},
      {"mlx_lm", "a", "k8v4", 4096, "2026-05-01T12:00:00Z", {{"decode_tps_warm", 30}}},
      {"ollama", "b", "none", 4096, "2026-05-01T13:00:00Z", {{"prefill_tps", 900}}},
  };
  for (const Spec& s : specs) {
    SeedRun run;
    run.backend = s.backend, run.model = s.model, run.kv_quant = s.kv_quant, run.ctx_max = s.ctx_max, run.ts_utc = s.ts;
    run.git_sha = std::string("g-") + s.ts;
    run.metrics = s.metrics;
    seeder.add(run);
  }

  // Without a backend the candidates are the bests; with one, that backend's observations.
  auto expected_for = [&](const std::optional<std::string>& backend) {
    std::vector<const Written*> candidates;
    if (backend) {
      for (const Written& w : seeder.written())
        if (w.cell.backend == *backend) candidates.push_back(&w);
    } else {
      candidates = seeder.bests();
    }
    std::map<std::tuple<std::string, std::string, std::string, std::string>, std::map<std::string, const Written*>> groups;
    for (const Written* w : candidates) {
      // A new entry starts as a null pointer, so the first candidate is taken as it is and later
      // ones must beat it.
      auto& kept = groups[{w->cell.model_namespace, w->cell.model, w->cell.weight_quant, w->cell.kv_quant}][w->metric];
      if (!kept || Seeder::better(*w, *kept)) kept = w;
    }
    std::vector<ChampionRow> rows;
    for (const auto& [key, metrics] : groups) {
      ChampionRow row{std::get<0>(key), std::get<1>(key), std::get<2>(key), std::get<3>(key), {}};
      for (const auto& [name, w] : metrics)
        row.metrics[name] = ChampionCell{w->value, w->unit, w->cell.backend, w->run_id, w->run.git_sha, w->run.ts_utc};
      rows.push_back(std::move(row));
    }
    return rows;
  };

  // The last backend has no runs, and the expected result is an empty list, not an error.
  for (const std::optional<std::string>& backend : {std::optional<std::string>(), std::optional<std::string>("tessel"),
                                                     std::optional<std::string>("mlx_lm"), std::optional<std::string>("vllm")}) {
    auto rows = champions(db.conn, backend);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    EXPECT_EQ(*rows, expected_for(backend)) << backend.value_or("*");
  }

  // The group of model a with bf16 KV: three metrics, keyed in byte order of their names.
  auto all = champions(db.conn, std::nullopt).value();
  // Groups come sorted by key: a with k8v4, a with none, then b with none. The row examined next
  // is therefore index 1.
  ASSERT_EQ(all.size(), 3u);
  const std::string json = to_json(all[1]);
  // 11 is the length of the searched text, so the prefix ends just after the brace that opens the
  // metrics.
  EXPECT_EQ(json.substr(0, json.find("\"metrics\":{") + 11),
            R"({"model_namespace":"mlx-community","model":"a","weight_quant":"4bit","kv_quant":"none","metrics":{)");
  const size_t decode = json.find("\"decode_tps_warm\":{\"value\":46.0,\"unit\":\"tps\",\"backend\":\"mlx_lm\",");
  const size_t rss = json.find("\"peak_rss_mb\":{\"value\":900.0,");
  const size_t ttft = json.find("\"ttft_cold_ms\":{\"value\":280.0,");
  // A failed find gives npos, the largest size. Requiring rising positions and a found last one
  // therefore proves that all three are present.
  EXPECT_TRUE(decode < rss && rss < ttft && ttft != std::string::npos) << json;
}

// Context size is not a sort key, and rows that agree on the keys must keep the order they came
// in.
TEST(MetricsQuery, SortingBestRowsIsStableOnTheSixKeys) {
  auto row = [](std::string backend, std::string model, std::string metric, int64_t ctx_max) {
    BestRow r;
    r.cell = Cell{std::move(backend), "ns", std::move(model), "4bit", "none", ctx_max, 1};
    r.metric = std::move(metric);
    return r;
  };
  // The two equal mlx_lm rows come in as 9 then 3, and the equal tessel rows as 1 then 2. Sorting
  // by context size would turn the first pair round.
  std::vector<BestRow> rows = {row("tessel", "m", "x", 1), row("mlx_lm", "m", "x", 9), row("tessel", "m", "x", 2),
                               row("tessel", "ma", "a", 0), row("tessel", "m", "w", 5), row("mlx_lm", "m", "x", 3)};
  sort_best_rows(rows);
  std::vector<std::pair<std::string, int64_t>> order;
  for (const BestRow& r : rows) order.emplace_back(r.cell.backend + "/" + r.cell.model + "/" + r.metric, r.cell.ctx_max);
  // Model is compared before metric, so m/x comes before ma/a although a sorts before x.
  EXPECT_EQ(order, (std::vector<std::pair<std::string, int64_t>>{{"mlx_lm/m/x", 9},
                                                                 {"mlx_lm/m/x", 3},
                                                                 {"tessel/m/w", 5},
                                                                 {"tessel/m/x", 1},
                                                                 {"tessel/m/x", 2},
                                                                 {"tessel/ma/a", 0}}));
}

}  // namespace
}  // namespace tessel::metrics
