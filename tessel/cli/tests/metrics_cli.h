#pragma once
// `tessel metrics` run as a user runs it: the real program in a child process, its home and
// working folder in a temp folder, logging off so that standard error holds only what the
// action prints; and rows written straight into the test's runs.db.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/sqlite.h"
#include "testkit/run_command.h"
#include "testkit/temp_dir.h"

namespace tessel::metrics_cli_testing {

namespace fs = std::filesystem;

// A text as one shell word.
inline std::string shell_word(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One observation as the tests write it; the prompt is registered by name when new.
struct Row {
  std::string backend = "tessel";
  std::string model_namespace = "mlx-community";
  std::string model = "m";
  std::string weight_quant = "4bit";
  std::string kv_quant = "none";
  int64_t ctx_max = 8192;
  std::string metric = "decode_tps_warm";
  double value = 1;
  std::string unit = "tps";
  std::string direction = "higher_better";
  std::string run_id = "run-1";
  std::string ts_utc = "2026-05-01T10:00:00Z";
  std::optional<std::string> git_sha;
  std::string prompt = "p";
  std::optional<int64_t> prompt_id;  // a registered prompt instead of `prompt`
};

class MetricsCli : public testing::Test {
 protected:
  // `tessel metrics --db <db> <args…>`.
  testkit::CommandRun metrics(const std::vector<std::string>& args, const std::string& env = "") const {
    std::vector<std::string> all = {"--db", db.string()};
    all.insert(all.end(), args.begin(), args.end());
    return tessel(all, env);
  }

  // `tessel metrics <args…>` with no --db: the environment and the home decide.
  testkit::CommandRun tessel(const std::vector<std::string>& args, const std::string& env = "",
                             const std::optional<std::string>& stdin_text = std::nullopt) const {
    std::string line =
        "cd " + shell_word(work.string()) +
        " && env -u TESSEL_METRICS_DB -u TESSEL_REPO_ROOT -u TESSEL_HARDWARE_TAG TESSEL_LOG=off NO_COLOR=1 "
        "TESSEL_HOME=" +
        shell_word(home.string()) + " " + env + " " + TESSEL_BINARY + " metrics";
    for (const auto& arg : args) line += " " + shell_word(arg);
    if (stdin_text) line += " < " + shell_word(dir.write("stdin.txt", *stdin_text).string());
    return testkit::run_command(line);
  }

  void init() const {
    const auto r = metrics({"init"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  common::sqlite::Connection open() const {
    auto conn = common::sqlite::Connection::open(db.native(), SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(conn.ok()) << conn.error().message;
    return std::move(conn).value();
  }

  void exec(const std::string& sql) const {
    auto conn = open();
    auto done = conn.exec(sql);
    ASSERT_TRUE(done.ok()) << sql << "\n" << done.error().message;
  }

  // The first column of every row, as text.
  std::vector<std::string> column(const std::string& sql) const {
    auto conn = open();
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt.ok()) << sql;
    std::vector<std::string> values;
    if (!stmt.ok()) return values;
    while (stmt->step().value()) values.push_back(stmt->text(0));
    return values;
  }

  int64_t count(const std::string& sql) const {
    const auto values = column(sql);
    return values.empty() ? -1 : std::stoll(values.front());
  }

  // Registers the prompt (by name, body the name) and writes the row; returns its id.
  int64_t add(const Row& row) const {
    auto conn = open();
    auto prompt = conn.prepare(
        "INSERT INTO prompts (sha256, name, body, first_seen_utc) VALUES (?1, ?2, ?3, "
        "'2026-01-01T00:00:00Z') "
        "ON CONFLICT(sha256) DO NOTHING");
    EXPECT_TRUE(prompt.ok());
    (void)prompt->bind(1, "sha-" + row.prompt);
    (void)prompt->bind(2, row.prompt);
    (void)prompt->bind(3, "\"" + row.prompt + "\"");
    EXPECT_TRUE(prompt->run().ok());
    auto stmt = conn.prepare(
        "INSERT INTO observations (backend, model_namespace, model, weight_quant, kv_quant, ctx_max, "
        "prompt_id, "
        "metric, value, unit, direction, run_id, ts_utc, git_sha, hardware_tag, inserted_utc, inserted_by) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, COALESCE(?15, (SELECT id FROM prompts WHERE sha256 = ?7)), ?8, ?9, "
        "?10, ?11, ?12, ?13, "
        "?14, 'hw', '2026-01-01T00:00:00Z', 'test')");
    EXPECT_TRUE(stmt.ok()) << stmt.error().message;
    (void)stmt->bind(1, row.backend);
    (void)stmt->bind(2, row.model_namespace);
    (void)stmt->bind(3, row.model);
    (void)stmt->bind(4, row.weight_quant);
    (void)stmt->bind(5, row.kv_quant);
    (void)stmt->bind(6, row.ctx_max);
    (void)stmt->bind(7, "sha-" + row.prompt);
    (void)stmt->bind(8, row.metric);
    (void)stmt->bind(9, row.value);
    (void)stmt->bind(10, row.unit);
    (void)stmt->bind(11, row.direction);
    (void)stmt->bind(12, row.run_id);
    (void)stmt->bind(13, row.ts_utc);
    (void)stmt->bind(14, row.git_sha);
    (void)stmt->bind(15, row.prompt_id);
    auto done = stmt->run();
    EXPECT_TRUE(done.ok()) << done.error().message;
    return conn.last_insert_rowid();
  }

  // A current run record of tessel's own with the given metrics.
  static nlohmann::ordered_json run_record(const std::vector<std::pair<std::string, double>>& metrics = {
                                               {"decode_tps_warm", 41.5}}) {
    nlohmann::ordered_json record = nlohmann::ordered_json::parse(R"({
      "schema_version": 1, "backend": "tessel", "backend_version": "0.3.0",
      "model_namespace": "mlx-community", "model": "Qwen3-8B-4bit", "weight_quant": "4bit", "kv_quant": "none",
      "ctx_max": 8192, "prompt": {"name": "greeting", "body": "Hello"}, "ts_utc": "2025-03-07T09:05:03Z",
      "hardware_tag": "m5_max_128gb", "metrics": []
    })");
    for (const auto& [name, value] : metrics) record["metrics"].push_back({{"name", name}, {"value", value}});
    return record;
  }

  testkit::TempDir dir{"tessel-metrics-cli"};
  fs::path home = dir / "home";
  fs::path work = dir / "work";
  fs::path db = dir / "data" / "runs.db";

  void SetUp() override {
    fs::create_directories(work);
    fs::create_directories(db.parent_path());
  }
};

// The lines of a text, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

}  // namespace tessel::metrics_cli_testing
