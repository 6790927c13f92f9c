#pragma once
// A migrated metrics database in a temp folder, and records that pass validation.

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tessel/metrics/ingest.h"
#include "tessel/metrics/migrate.h"
#include "tessel/metrics/schema.h"
#include "testkit/temp_dir.h"

namespace tessel::metrics::testing {

struct TempDb {
  testkit::TempDir dir{"tessel-metrics"};
  std::filesystem::path path = dir / "runs.db";
  Connection conn;

  explicit TempDb(bool migrate = true) {
    conn = std::move(schema::open(path).value());
    if (migrate) {
      EXPECT_EQ(run_pending(conn).value(), kSchemaVersion);
    }
  }

  // The first column of the first row, as an integer or as text.
  int64_t scalar(const std::string& sql) {
    auto stmt = std::move(conn.prepare(sql).value());
    EXPECT_TRUE(stmt.step().value()) << sql;
    return stmt.int64(0);
  }
  std::string text(const std::string& sql) {
    auto stmt = std::move(conn.prepare(sql).value());
    EXPECT_TRUE(stmt.step().value()) << sql;
    return stmt.text(0);
  }
  void exec(const std::string& sql) { ASSERT_TRUE(conn.exec(sql).ok()) << sql; }
};

// Members of a JSON object as (key, raw JSON value) pairs.
using Members = std::vector<std::pair<std::string, std::string>>;

// The object of `base` with members replaced (an empty value removes the key) or appended;
// keys listed under `repeat` are appended even when present.
inline std::string object_text(const Members& base, const Members& changes = {}, const Members& repeat = {}) {
  Members members = base;
  for (const auto& [key, raw] : changes) {
    auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
    if (it == members.end()) {
      members.emplace_back(key, raw);
    } else if (raw.empty()) {
      members.erase(it);
    } else {
      it->second = raw;
    }
  }
  members.insert(members.end(), repeat.begin(), repeat.end());
  std::string text = "{";
  for (const auto& [key, raw] : members) text += (text.size() > 1 ? "," : "") + ("\"" + key + "\":" + raw);
  return text + "}";
}

// A run of tessel's own with one valued metric and a prompt given by body.
inline nlohmann::ordered_json valid_record_json() {
  return nlohmann::ordered_json::parse(R"({
    "schema_version": 1, "backend": "tessel", "backend_version": "0.3.0",
    "model_namespace": "mlx-community", "model": "Qwen3-8B-4bit", "weight_quant": "4bit", "kv_quant": "none",
    "ctx_max": 8192, "prompt": {"name": "greeting", "body": "Hello"}, "ts_utc": "2025-03-07T09:05:03Z",
    "hardware_tag": "m5_max_128gb", "metrics": [{"name": "decode_tps_warm", "value": 41.5}]
  })");
}

inline RunRecord valid_record() { return RunRecord::from_json_value(valid_record_json()).value(); }

}  // namespace tessel::metrics::testing
