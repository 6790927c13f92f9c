/*
 * Pins down the JSON error bodies, their status codes and the metric row that clients and reports
 * read. Bodies compared as raw strings fix the order of the keys as well as their values. The
 * metric test writes through the recorder and reads the database back with plain SQL.
 */
#include "tessel/server/http/errors.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tessel/metrics/schema.h"
#include "testkit/temp_dir.h"

namespace tessel::server {
namespace {

// The name is compared with its exact case, unlike HTTP itself. The pointer leads into the
// response and is valid only as long as that lives; nullptr means the header is absent.
const std::string* header(const HttpResponse& res, std::string_view name) {
  for (const auto& h : res.headers)
    if (h.name == name) return &h.value;
  return nullptr;
}

TEST(ErrorBodies, MessageThenType) {
  auto res = error_response(404, "not_found_error", "model 'x' not found");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.content_type, "application/json");
  EXPECT_EQ(res.body, R"({"error":{"message":"model 'x' not found","type":"not_found_error"}})");
}

TEST(ErrorBodies, EngineErrorsByKind) {
  // Running out of memory while loading is a 507, and for the KV cache it also tells the client
  // when to try again.
  auto kv = engine_error_response(Error::oom(OomPhase::LoadKvCache, 1073741824, std::nullopt, "kv cache too big"));
  EXPECT_EQ(kv.status, 507);
  ASSERT_NE(header(kv, "Retry-After"), nullptr);
  EXPECT_EQ(*header(kv, "Retry-After"), "5");
  // ordered_json keeps the keys in the order they were written; plain json would sort them and
  // hide a change of order.
  auto body = nlohmann::ordered_json::parse(kv.body)["error"];
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "message", "peak_alloc_mb", "requested_bytes", "process_rss_mb",
                                            "phys_footprint_mb", "compressed_mb"}));
  EXPECT_EQ(body["type"], "oom_kv_cache");
  EXPECT_EQ(body["message"], "kv cache too big");
  // A figure that was not given stays in the body as null instead of being left out, so the set of
  // keys is stable.
  EXPECT_TRUE(body["peak_alloc_mb"].is_null());
  EXPECT_EQ(body["requested_bytes"], 1073741824u);
  // Only the type is checked, because the memory use of the test process differs from run to run.
  EXPECT_TRUE(body["process_rss_mb"].is_number_unsigned());

  auto load = engine_error_response(Error::oom(OomPhase::LoadWeights, std::nullopt, 3000, "weights"));
  EXPECT_EQ(load.status, 507);
  EXPECT_EQ(nlohmann::json::parse(load.body)["error"]["type"], "oom_during_load");
  EXPECT_EQ(nlohmann::json::parse(load.body)["error"]["peak_alloc_mb"], 3000);

  // The same kind of error during generation is a 503 and carries no Retry-After.
  auto mid = engine_error_response(Error::oom(OomPhase::Generation, std::nullopt, std::nullopt, "mid"));
  EXPECT_EQ(mid.status, 503);
  EXPECT_EQ(header(mid, "Retry-After"), nullptr);
  EXPECT_EQ(nlohmann::json::parse(mid.body)["error"]["type"], "oom_mid_stream");

  auto probe = engine_error_response(Error::smoke_probe("layer 3"));
  EXPECT_EQ(probe.status, 500);
  // Here the message comes before the type, the reverse of the out-of-memory body above.
  EXPECT_EQ(probe.body, R"({"error":{"message":"NaN logits during generation: layer 3","type":"internal_error"}})");

  auto other = engine_error_response(Error::model("bad shape"));
  EXPECT_EQ(other.status, 503);
  EXPECT_EQ(nlohmann::json::parse(other.body)["error"]["type"], "service_unavailable");
  EXPECT_EQ(nlohmann::json::parse(other.body)["error"]["message"], Error::model("bad shape").display());
}

TEST(RecordMetric, WritesOneCountRowAndNothingWithoutARecorder) {
  record_metric(nullptr, "prompt_tokens", "qwen3", "/models/q", 1);  // no recorder: nothing happens
  testkit::TempDir dir{"tessel-record-metric"};
  auto db = dir.path() / "runs.db";
  auto recorder = metrics::EventRecorder::open_at("run-1", metrics::MetricsMode::Full, db);
  ASSERT_TRUE(recorder.ok()) << recorder.error().message();
  record_metric(*recorder, "prompt_tokens", "qwen3-0.6b", "/models/qwen3", 42);
  // Read over a second connection while the recorder is still open, so the row must be visible to
  // others once record_metric has returned.
  auto conn = std::move(metrics::schema::open(db).value());
  auto stmt =
      std::move(conn.prepare("SELECT model_path, quant_mode, stage, op, value_unit, value, notes FROM events").value());
  ASSERT_TRUE(stmt.step().value());
  std::string row;
  for (int col = 0; col < 7; ++col) row += (col ? "|" : "") + stmt.text(col);
  // The count 42 comes back as "42.0", so the value is stored as a floating-point number. The
  // model name lands in notes and the path in model_path.
  EXPECT_EQ(row, "/models/qwen3|n/a|stage1|prompt_tokens|count|42.0|qwen3-0.6b");
  // A second step finds nothing, which proves that one call wrote exactly one row.
  EXPECT_FALSE(stmt.step().value());
}

}  // namespace
}  // namespace tessel::server
