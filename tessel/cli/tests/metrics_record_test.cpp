// `metrics record`: one record from the command line, a file or standard input in any of its
// three shapes, and the replay of the ingest buffer.

#include <fstream>

#include "metrics_cli.h"

namespace tessel::metrics_cli_testing {
namespace {

class MetricsRecord : public MetricsCli {
 protected:
  // The buffer lies under the home that tessel() passes as TESSEL_HOME. SetUp does not create it;
  // write() makes the folders it needs.
  fs::path pending() const { return home / "metrics" / "buffer" / "pending"; }
  fs::path failed() const { return home / "metrics" / "buffer" / "failed"; }

  fs::path write(const fs::path& path, const std::string& text) const {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // command reads it.
    std::ofstream(path) << text;
    return path;
  }

  // The buffer record of the older bench scripts.
  static nlohmann::ordered_json legacy_record() {
    // It differs from run_record() in its keys, model_name and max_ctx, has no prompt, and lists
    // observations both as an object and as a name and value pair.
    return nlohmann::ordered_json::parse(R"({
      "backend": "tessel", "backend_version": "0.3.0", "model_namespace": "mlx-community",
      "model_name": "Qwen3-8B-4bit", "weight_quant": "bf16", "kv_quant": "bf16", "max_ctx": 4096,
      "ts_utc": "2025-03-07T09:05:03Z",
      "observations": [{"metric": "ttft_ms", "value": 12}, ["decode_tps", 40.5]]
    })");
  }
};

TEST_F(MetricsRecord, InlineRecordsOneObservationPerValuedMetric) {
  init();
  auto record = run_record({{"decode_tps_warm", 41.5}, {"peak_rss_mb", 900}});
  // A metric without a value gets no row, but it is not dropped silently: its name comes back in
  // skipped_metrics.
  record["metrics"].push_back({{"name", "prefill_tps"}});
  const auto r = metrics({"record", "--inline", record.dump()});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto outcome = nlohmann::ordered_json::parse(r.out);
  // An ordered_json keeps the keys as printed, so this list pins their order as well as their
  // names.
  std::vector<std::string> keys;
  for (const auto& [key, _] : outcome.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"run_id", "observation_ids", "prompt_id", "skipped_metrics"}));
  EXPECT_EQ(outcome["observation_ids"], nlohmann::ordered_json::parse("[1,2]"));
  EXPECT_EQ(outcome["skipped_metrics"], nlohmann::ordered_json::parse(R"(["prefill_tps"])"));
  EXPECT_EQ(column("SELECT inserted_by FROM observations"),
            (std::vector<std::string>{"tessel-cli@0.3.0", "tessel-cli@0.3.0"}));

  EXPECT_EQ(metrics({"record"}).err, "Error: one of --inline, --file, or --stdin is required\n");
}

TEST_F(MetricsRecord, StdinIsReadWhole) {
  init();
  // dump(2) spreads the record over many lines; a reader that stopped at the first line feed would
  // get just "{". tessel() is called directly because metrics() has no parameter for standard
  // input.
  const auto r = tessel({"--db", db.string(), "record", "--stdin"}, "", run_record().dump(2));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations"), 1);
}

TEST_F(MetricsRecord, DryRunShowsTheRecordAndTouchesNothing) {
  // The file lies in the buffer, where a real run would remove it once recorded. init() is left
  // out so that a created database would show.
  const fs::path file =
      write(pending() / "run.json", run_record({{"decode_tps_warm", 1}, {"ttft_warm_ms", 2}}).dump());
  const auto r = metrics({"record", "--dry-run", "--file", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "dry-run: backend=tessel model=mlx-community/Qwen3-8B-4bit weight=4bit kv=none metrics=2 "
            "prompt=greeting "
            "ts=2025-03-07T09:05:03Z\n");
  EXPECT_FALSE(fs::exists(db)) << "a dry run creates no database";
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(MetricsRecord, OnlyABufferFileIsRemovedOnceRecorded) {
  init();
  // Both files hold the same record. It is stored twice, as the count of 2 below shows, so
  // repeating a record adds a row.
  const fs::path buffered = write(pending() / "run.json", run_record().dump());
  const fs::path own = write(dir / "mine" / "run.json", run_record().dump());
  ASSERT_EQ(metrics({"record", "--file", buffered.string()}).status, 0);
  EXPECT_FALSE(fs::exists(buffered));
  const auto r = metrics({"record", "--file", own.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(own)) << "a file named elsewhere is the user's";
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations"), 2);

  // A file that fails stays, wherever it is.
  auto bad = run_record();
  bad["ts_utc"] = "yesterday";
  const fs::path rejected = write(pending() / "bad.json", bad.dump());
  // A buffer file named with --file stays in pending when it is refused; only --replay-pending
  // moves such files to the failed folder.
  EXPECT_EQ(metrics({"record", "--file", rejected.string()}).status, 1);
  EXPECT_TRUE(fs::exists(rejected));
}

TEST_F(MetricsRecord, OlderShapesAreConvertedAndOtherTextsRefused) {
  init();
  // A legacy buffer record without a prompt body: the placeholder prompt, the older metric
  // names renamed, the 16-bit cache read as none, the weights as they were.
  auto r = metrics({"record", "--inline", legacy_record().dump()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(column("SELECT metric || ' ' || kv_quant || ' ' || weight_quant || ' ' || ctx_max FROM "
                   "observations ORDER BY id"),
            (std::vector<std::string>{"ttft_warm_ms none bf16 4096", "decode_tps_warm none bf16 4096"}));
  // The body is stored as JSON text, hence the quotes around the placeholder.
  EXPECT_EQ(column("SELECT name || '|' || body || '|' || notes FROM prompts"),
            std::vector<std::string>{
                "longctx_4k|\"<legacy buffer record \u2014 prompt body not captured>\"|legacy: bench "
                "script did not capture prompt_body"});

  // A current record failing validation that is also a Tollgate result.
  auto tollgate = run_record();
  // These spellings are not the stored ones. The record is then read in its other shape, which
  // turns "mlx-lm" into mlx_lm and "4-bit" into 4bit.
  tollgate["backend"] = "mlx-lm";
  tollgate["weight_quant"] = "4-bit";
  r = metrics({"record", "--inline", tollgate.dump()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(column("SELECT backend || ' ' || weight_quant FROM observations ORDER BY id DESC LIMIT 1"),
            std::vector<std::string>{"mlx_lm 4bit"});

  struct Case {
    std::string text;
    std::string err;
  };
  auto invalid = run_record();
  invalid["ts_utc"] = "yesterday";
  // The expected texts are only beginnings, so the wording of the JSON parser is not pinned. The
  // last text parses as a record, so its own validation error is shown and not a parse error.
  const Case refused[] = {
      {R"({"hello": "world"})", "Error: parse RunRecord JSON\n\nCaused by:\n    missing field"},
      {"not json", "Error: parse RunRecord JSON\n\nCaused by:\n    "},
      {invalid.dump(), "Error: ingest: invalid timestamp 'yesterday'"},
  };
  // Three rows by now: two from the legacy record and one from the Tollgate result. Refused texts
  // must leave that number alone.
  const int64_t before = count("SELECT COUNT(*) FROM observations");
  for (const Case& c : refused) {
    r = metrics({"record", "--inline", c.text});
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_TRUE(r.err.starts_with(c.err)) << c.text << "\n" << r.err;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations"), before);
}

TEST_F(MetricsRecord, ReplayRecordsGoodFilesInOrderAndMovesTheRest) {
  init();
  // The pending folder does not exist yet. That counts as nothing to replay, not as a failure, and
  // the failed folder is created all the same.
  const auto empty = metrics({"record", "--replay-pending"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "replay summary: ok=0, fail=0\n");
  EXPECT_TRUE(fs::is_directory(failed()));

  // b.json is written first but carries the later timestamp, so the order a, b seen below comes
  // from the file names and not from the order of writing.
  auto second = run_record();
  second["ts_utc"] = "2025-03-08T09:05:03Z";
  write(pending() / "b.json", second.dump());
  write(pending() / "a.json", run_record().dump());
  write(pending() / "c.json", "{\"not\": \"a record\"}");
  write(pending() / "note.txt", "not json at all");

  auto dry = metrics({"record", "--replay-pending", "--dry-run"});
  // c.json is found bad even in a dry run, and the status is the one the real replay gives.
  EXPECT_EQ(dry.status, 2);
  EXPECT_TRUE(fs::exists(pending() / "a.json") && fs::exists(pending() / "c.json"))
      << "a dry run moves nothing";
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations"), 0);

  const auto r = metrics({"record", "--replay-pending"});
  EXPECT_EQ(r.status, 2);
  const std::string a = (pending() / "a.json").string(), b = (pending() / "b.json").string();
  const auto out = lines_of(r.out);
  // Standard output holds the two successes and the summary; the failed file is named on standard
  // error. note.txt shows up in neither count because only .json files are replayed.
  ASSERT_EQ(out.size(), 3u) << r.out;
  EXPECT_EQ(out[0], "ok: " + a);
  EXPECT_EQ(out[1], "ok: " + b);
  EXPECT_EQ(out[2], "replay summary: ok=2, fail=1");
  EXPECT_TRUE(r.err.starts_with("fail: " + (pending() / "c.json").string() + ": parse RunRecord JSON"))
      << r.err;
  EXPECT_EQ(column("SELECT ts_utc FROM observations ORDER BY id"),
            (std::vector<std::string>{"2025-03-07T09:05:03Z", "2025-03-08T09:05:03Z"}));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  // A refused file leaves pending, so the next replay does not meet it again, while recorded files
  // are deleted.
  EXPECT_TRUE(fs::exists(failed() / "c.json"));
  EXPECT_TRUE(fs::exists(pending() / "note.txt"));
}

}  // namespace
}  // namespace tessel::metrics_cli_testing
