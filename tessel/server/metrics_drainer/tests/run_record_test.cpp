/*
 * Checks how telemetry events become run records and how a batch of them reaches the database. The
 * first test calls run_record_for directly and compares the fields derived from the model id, the
 * metric entries and the fixed prompt. The second sends a mixed batch through write_batch_to_db
 * and reads the rows back with SQL, which also exercises folder creation, migrations and the
 * skipping of an invalid event.
 */
#include <gtest/gtest.h>

#include "common/log.h"
#include "tessel/metrics/schema.h"
#include "tessel/server/metrics_drainer/drainer_task.h"
#include "testkit/temp_dir.h"

namespace tessel::server {
namespace {

// Kind and value are independent arguments, so each call has to pair them. Counts are written as
// uint64_t{3} because a plain int does not select one alternative of the variant.
MetricEvent event(std::string model_id, MetricKind kind, MetricValue value) {
  MetricEvent e;
  e.model_id = std::move(model_id);
  e.kv_quant = "none";
  e.ts_utc = "2026-03-07T09:05:03Z";
  e.kind = kind;
  e.value = value;
  e.ctx_max = 8192;
  return e;
}

TEST(RunRecordFor, CellFromTheModelId) {
  struct Row {
    const char* model_id;
    const char* name_space;
    const char* model;
    const char* weight_quant;
  };
  // Each row aims at one rule: the "__" split, the "local" default, a trailing slash with upper
  // case, extra underscores, token priority, a match regardless of case, and an id without a
  // usable last component.
  const Row rows[] = {
      {"mlx-community__Qwen3-8B-4bit", "mlx-community", "Qwen3-8B-4bit", "4bit"},
      {"/models/gemma-3-4b-it", "local", "gemma-3-4b-it", "bf16"},
      {"/models/org__Qwen3-8B-MXFP8/", "org", "Qwen3-8B-MXFP8", "mxfp8"},
      {"org___name", "org", "name", "bf16"},
      {"team__model-mxfp4-4bit", "team", "model-mxfp4-4bit", "mxfp4"},
      {"Llama-Q8_0", "local", "Llama-Q8_0", "q8_0"},
      {"/models/..", "local", "/models/..", "bf16"},
  };
  const metrics::RunIdentity& identity = metrics::RunIdentity::get();
  for (const Row& row : rows) {
    auto record = run_record_for(event(row.model_id, MetricKind::QueueDepth, uint64_t{3}), identity);
    ASSERT_TRUE(record.ok()) << row.model_id;
    EXPECT_EQ(record->model_namespace, row.name_space) << row.model_id;
    EXPECT_EQ(record->model, row.model) << row.model_id;
    EXPECT_EQ(record->weight_quant, row.weight_quant) << row.model_id;
  }

  auto itl = run_record_for(event("m", MetricKind::ItlStats, ItlValues{12.5, 30, 14}), identity).value();
  ASSERT_EQ(itl.metrics.size(), 3u);
  EXPECT_EQ(itl.metrics[0].name, "itl_p50_ms");
  EXPECT_EQ(itl.metrics[1].name, "itl_p95_ms");
  EXPECT_EQ(itl.metrics[2].name, "step_ms_mean");
  EXPECT_EQ(*itl.metrics[2].value, 14);
  EXPECT_EQ(itl.backend, identity.backend);
  EXPECT_EQ(itl.notes, "spsc_drainer");
  EXPECT_EQ(itl.ctx_max, 8192);
  // The same check write_batch_to_db makes before it stores a record.
  EXPECT_TRUE(itl.validate_with(false).ok());
  const auto& prompt = std::get<metrics::PromptByBody>(itl.prompt);
  EXPECT_EQ(prompt.name, "live_request");
  EXPECT_EQ(prompt.body, "(live_request)");
  EXPECT_EQ(prompt.notes, "per-request telemetry from SPSC drainer");
  EXPECT_FALSE(prompt.tokens_approx);
}

// One run per event, stored whole; an event that cannot become a valid record is skipped with
// a warning while the rest of the batch is stored.
TEST(WriteBatchToDb, OneValidatedRunPerEventInAFolderItCreates) {
  testkit::TempDir dir("tessel-drainer");
  const auto db = dir / "metrics" / "nested" / "runs.db";
  std::vector<MetricEvent> batch = {
      event("mlx-community__Qwen3-8B-4bit", MetricKind::ItlStats, ItlValues{12.5, 30, 14}),
      event("/models/gemma-3-4b-it", MetricKind::KvCacheBytes, uint64_t{65536}),
      event("m", MetricKind::TtftWarmMs, uint64_t{90}),
      event("/models/gemma-3-4b-it", MetricKind::ItlP99Ms, 41.25),
  };
  // An upper-case format name is accepted as cache type and canonicalized: the row expected below
  // has "none".
  batch[1].kv_quant = "BF16";
  // run_record_for copies the timestamp unchecked, so this event is built and then rejected by
  // validate_with.
  batch[2].ts_utc = "yesterday";
  common::LogCapture logs;
  auto written = write_batch_to_db(db, batch);
  ASSERT_TRUE(written.ok()) << written.error().message();
  // The ItlStats event gives 3 observations, the byte count 1, the bad timestamp 0 and the p99
  // figure 1.
  EXPECT_EQ(written.value(), 5u);
  const auto skipped = logs.find("metrics_drainer: could not build RunRecord for event, skipping");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(*skipped[0].field("model_id"), "m");

  auto conn = std::move(metrics::schema::open(db).value());
  // Ordering by id returns the rows as they were inserted, so the comparison also covers the order
  // of events and of the entries within one.
  auto rows = std::move(conn.prepare("SELECT o.model_namespace, o.model, o.weight_quant, o.kv_quant, o.ctx_max, "
                                     "o.metric, o.value, o.notes, o.inserted_by, p.name FROM observations o "
                                     "JOIN prompts p ON p.id = o.prompt_id ORDER BY o.id")
                           .value());
  std::vector<std::string> got;
  while (rows.step().value()) {
    std::string row;
    for (int col = 0; col < 10; ++col) row += (col ? "|" : "") + rows.text(col);
    got.push_back(row);
  }
  // Takes the version from the running build, so the expected rows hold for whichever version is
  // tested.
  const std::string by = "tessel-server@" + metrics::RunIdentity::get().backend_version;
  // Values are stored as floating point, so whole numbers read back as text with a decimal: 30 as
  // "30.0" and the count 65536 as "65536.0".
  EXPECT_EQ(got, (std::vector<std::string>{
                     "mlx-community|Qwen3-8B-4bit|4bit|none|8192|itl_p50_ms|12.5|spsc_drainer|" + by + "|live_request",
                     "mlx-community|Qwen3-8B-4bit|4bit|none|8192|itl_p95_ms|30.0|spsc_drainer|" + by + "|live_request",
                     "mlx-community|Qwen3-8B-4bit|4bit|none|8192|step_ms_mean|14.0|spsc_drainer|" + by + "|live_request",
                     "local|gemma-3-4b-it|bf16|none|8192|kv_cache_bytes|65536.0|spsc_drainer|" + by + "|live_request",
                     "local|gemma-3-4b-it|bf16|none|8192|itl_p99_ms|41.25|spsc_drainer|" + by + "|live_request",
                 }));
  auto runs = std::move(conn.prepare("SELECT COUNT(DISTINCT run_id), COUNT(DISTINCT prompt_id) FROM observations").value());
  ASSERT_TRUE(runs.step().value());
  // Three events were stored, each as its own run, although they make five observations; all of
  // them refer to the single live_request prompt.
  EXPECT_EQ(runs.int64(0), 3);
  EXPECT_EQ(runs.int64(1), 1);
}

}  // namespace
}  // namespace tessel::server
