// Reads of a metrics database seeded through the run recorder: 1,800 model groups (600
// models × 3 KV quantizations), 8 backends and 6 metrics per run, the runs cycling over the
// cells with rising timestamps until the database holds the wanted number of observations.
//   metrics rows=100000 best_ms=... rank_ms=... champions_ms=... export_csv_ms=... export_markdown_ms=...
// best_ms is the median of one lookup; the others the median of one whole call.
// The import of a Tollgate summary CSV of 10,000 rows into a copy of the 10^5 database:
//   metrics stage=migrate csv_rows=10000 existing=100000 rows_per_s=... repeat_rows_per_s=... scan_check_ms=...
// rows_per_s is the first import (every row recorded), repeat_rows_per_s the second (every
// row a duplicate), scan_check_ms one duplicate check as a scan of the notes column.
// Sizes on the command line (default 100000 1000000); --stage=reads or --stage=migrate runs
// one stage only. With --db-dir=DIR the databases are kept there as runs-<rows>.db and
// reused by later runs instead of seeded again.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "common/median_time.h"
#include "tessel/metrics/export.h"
#include "tessel/metrics/migrate.h"
#include "tessel/metrics/migrate/legacy.h"
#include "tessel/metrics/migrate/normalize.h"
#include "tessel/metrics/migrate/tgb_csv.h"
#include "tessel/metrics/query.h"
#include "tessel/metrics/recorder.h"
#include "testkit/temp_dir.h"

namespace {

using namespace tessel::metrics;

constexpr int kModels = 600;
constexpr std::array<const char*, 3> kKvQuants = {"none", "k8v4", "k8v8"};
constexpr std::array<const char*, 8> kBackends = {"tessel", "mlx_lm", "mlx_lm_tq", "paroquant",
                                                  "omlx",   "ollama", "vllm",      "llama_cpp"};
constexpr std::array<const char*, 6> kMetrics = {"decode_tps_warm", "prefill_tps",  "ttft_cold_ms",
                                                 "ttft_warm_ms",    "peak_rss_mb", "kv_cache_bytes"};
constexpr int kCells = kModels * static_cast<int>(kKvQuants.size() * kBackends.size());

uint64_t next_random(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::string model_name(int model) { return "bench-model-" + std::to_string(model) + "-4bit"; }

RunRecord run_of(int run, size_t metrics, uint64_t& random) {
  const int cell = run % kCells;
  const int backend = cell % static_cast<int>(kBackends.size());
  const int group = cell / static_cast<int>(kBackends.size());
  RunRecord r;
  r.backend = kBackends[static_cast<size_t>(backend)];
  r.backend_version = "0.3.0";
  r.model_namespace = "mlx-community";
  r.model = model_name(group / static_cast<int>(kKvQuants.size()));
  r.weight_quant = "4bit";
  r.kv_quant = kKvQuants[static_cast<size_t>(group % static_cast<int>(kKvQuants.size()))];
  r.ctx_max = 8192;
  r.prompt = PromptByBody{"bench", "a benchmark prompt", {}, {}};
  const int64_t second = 1767225600 + int64_t{run} * 37;  // from 2026-01-01, 37 s apart
  r.ts_utc = iso8601_at(std::chrono::system_clock::time_point(std::chrono::seconds(second))).value();
  r.git_sha = "sha" + std::to_string(run / 5000);
  r.hardware_tag = "bench";
  for (size_t m = 0; m < metrics; ++m) {
    const char* metric = kMetrics[m];
    const double spread = static_cast<double>(next_random(random) % 10000) / 100.0;
    r.metrics.push_back({metric, 10.0 + spread, {}});
  }
  return r;
}

double load_average() {
  double load = -1;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

// Fills an empty database with `rows` observations; a database already filled is kept.
bool seed(Connection& conn, int64_t rows) {
  int64_t present = 0;
  {
    // Finalized before seeding: a statement left open holds a read snapshot, and the WAL
    // could never be checkpointed behind it.
    auto count = conn.prepare("SELECT COUNT(*) FROM observations");
    if (!count.ok() || !count->step().ok()) return false;
    present = count->int64(0);
  }
  if (present == rows) return true;
  if (present != 0) {
    std::fprintf(stderr, "the database holds %lld observations, not %lld\n", static_cast<long long>(present),
                 static_cast<long long>(rows));
    return false;
  }
  Recorder recorder(conn, "bench@1", false);
  uint64_t random = 42;
  const int64_t per_run = static_cast<int64_t>(kMetrics.size());
  const int runs = static_cast<int>((rows + per_run - 1) / per_run);
  const auto start = std::chrono::steady_clock::now();
  for (int run = 0; run < runs; ++run) {
    const auto metrics = static_cast<size_t>(std::min(per_run, rows - int64_t{run} * per_run));
    auto recorded = recorder.record_run(run_of(run, metrics, random));
    if (!recorded.ok()) {
      std::fprintf(stderr, "seeding failed: %s\n", recorded.error().message().c_str());
      return false;
    }
  }
  std::fprintf(stderr, "seeded %d runs in %.1f s\n", runs,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return true;
}

std::filesystem::path seeded_db(int64_t rows, const std::optional<std::filesystem::path>& db_dir, const testkit::TempDir& temp) {
  return (db_dir ? *db_dir : temp.path()) / ("runs-" + std::to_string(rows) + ".db");
}

int measure(int64_t rows, const std::optional<std::filesystem::path>& db_dir) {
  testkit::TempDir temp("metrics-bench");
  Connection conn = std::move(schema::open(seeded_db(rows, db_dir, temp)).value());
  if (!run_pending(conn).ok() || !seed(conn, rows)) return 1;

  bool ok = true;
  uint64_t pick = 7;
  const int64_t prompt_id = 1;
  const double best_s = bench::median_seconds(101, [&] {
    const int cell = static_cast<int>(next_random(pick) % kCells);
    const int group = cell / static_cast<int>(kBackends.size());
    const Cell c{kBackends[static_cast<size_t>(cell % static_cast<int>(kBackends.size()))], "mlx-community",
                 model_name(group / static_cast<int>(kKvQuants.size())), "4bit",
                 kKvQuants[static_cast<size_t>(group % static_cast<int>(kKvQuants.size()))], 8192, prompt_id};
    auto found = best(conn, c, "decode_tps_warm");
    ok = ok && found.ok() && found->has_value();
  });
  const double rank_s = bench::median_seconds(5, [&] {
    auto ranked = rank(conn, "decode_tps_warm", std::nullopt, 10);
    ok = ok && ranked.ok() && ranked->size() == 10;
  });
  size_t groups = 0;
  const double champions_s = bench::median_seconds(3, [&] {
    auto all = champions(conn, std::nullopt);
    ok = ok && all.ok();
    if (all.ok()) groups = all->size();
  });
  const double csv_s = bench::median_seconds(3, [&] { ok = export_csv(conn).ok() && ok; });
  const double markdown_s = bench::median_seconds(3, [&] { ok = export_markdown(conn, nullptr).ok() && ok; });
  ok = ok && groups == static_cast<size_t>(kModels) * kKvQuants.size();

  std::printf("metrics rows=%lld best_ms=%.3f rank_ms=%.1f champions_ms=%.1f export_csv_ms=%.1f export_markdown_ms=%.1f "
              "load1=%.2f%s\n",
              static_cast<long long>(rows), best_s * 1e3, rank_s * 1e3,
              champions_s * 1e3, csv_s * 1e3, markdown_s * 1e3, load_average(), ok ? "" : " FAILED");
  std::fflush(stdout);
  return ok ? 0 : 1;
}

// A summary CSV of the harness: rows over 600 models and four backend spellings, one second
// apart, each with a decode speed and a time to first token.
std::string tollgate_csv(int rows) {
  constexpr std::array<const char*, 4> kSpellings = {"mlx-lm", "MLX_LM_TQ", "paro", "vllm-mlx"};
  std::string text = "timestamp_utc,run_id,backend,backend_version,model_id,quant_signature,device,prompt_tokens,decode_tps,ttft_ms\n";
  for (int i = 0; i < rows; ++i) {
    const int64_t second = 1746871200 + i;  // from 2025-05-10
    const std::string ts = iso8601_at(std::chrono::system_clock::time_point(std::chrono::seconds(second))).value();
    text += ts + ",run-" + std::to_string(i) + "," + kSpellings[static_cast<size_t>(i) % kSpellings.size()] +
            ",v0.28.1,mlx-community/" + model_name(i % kModels) + ",4bit/k8v4 (tg),GPU,4096," +
            std::to_string(40 + i % 17) + ".5," + std::to_string(200 + i % 31) + "\n";
  }
  return text;
}

int measure_migrate(int64_t existing, int csv_rows, const std::optional<std::filesystem::path>& db_dir) {
  testkit::TempDir temp("metrics-bench-migrate");
  const std::filesystem::path seeded = seeded_db(existing, db_dir, temp);
  {
    Connection conn = std::move(schema::open(seeded).value());
    if (!run_pending(conn).ok() || !seed(conn, existing)) return 1;
  }  // closing checkpoints the WAL, so the file alone is the whole database
  const std::filesystem::path path = temp / "migrate.db";
  std::filesystem::copy_file(seeded, path, std::filesystem::copy_options::overwrite_existing);
  const std::filesystem::path csv = temp.write("summary.csv", tollgate_csv(csv_rows));
  temp.write("prompts/longctx_4k.json",
             R"({"name":"longctx_4k","messages":[{"role":"user","content":"a long context"}],"tokens_approx":4096})");

  Connection conn = std::move(schema::open(path).value());
  MigrateOptions options;
  options.hardware_tag = "bench";
  options.prompts_dir = temp / "prompts";
  options.inserted_by = "migrate@0.3.0";
  const PromptByBody prompt = read_default_prompt(options.prompts_dir).value();

  auto timed_import = [&](MigrateReport& report) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = migrate_tgb_csv(conn, csv, prompt, options, report).ok();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return ok ? static_cast<double>(csv_rows) / seconds : 0.0;
  };
  MigrateReport first;
  const double rows_per_s = timed_import(first);
  MigrateReport second;
  const double repeat_rows_per_s = timed_import(second);
  const std::string absent_key = hex_sha256("not imported");
  bool ok = first.tgb_csv_rows_inserted == static_cast<uint64_t>(csv_rows) && first.tgb_csv_parse_failures.empty() &&
            second.tgb_csv_rows_inserted == 0 && second.tgb_csv_rows_skipped == static_cast<uint64_t>(csv_rows);
  const double scan_s = bench::median_seconds(5, [&] {
    auto found = observation_exists_by_legacy_key(conn, absent_key);
    ok = ok && found.ok() && !*found;
  });

  std::printf("metrics stage=migrate csv_rows=%d existing=%lld rows_per_s=%.0f repeat_rows_per_s=%.0f scan_check_ms=%.2f "
              "goal_rows_per_s=2000 load1=%.2f%s\n",
              csv_rows, static_cast<long long>(existing), rows_per_s, repeat_rows_per_s, scan_s * 1e3, load_average(),
              ok ? "" : " FAILED");
  std::fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes;
  std::optional<std::filesystem::path> db_dir;
  std::string stage;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--db-dir=", 0) == 0) {
      db_dir = arg.substr(9);
    } else if (arg.rfind("--stage=", 0) == 0) {
      stage = arg.substr(8);
    } else {
      sizes.push_back(std::atoll(arg.c_str()));
    }
  }
  if (sizes.empty()) sizes = {100000, 1000000};
  int status = 0;
  if (stage.empty() || stage == "reads")
    for (int64_t rows : sizes) status |= measure(rows, db_dir);
  if (stage.empty() || stage == "migrate") status |= measure_migrate(100000, 10000, db_dir);
  return status;
}
