/*
 * Tests the import of old benchmark results as one run over three sources: folders of JSONL files,
 * a CSV summary and a Markdown page of records. Each test writes its sources into a temporary
 * folder, points the options at them, runs the import and compares the report, the log and the
 * stored rows. Every imported run carries a hash key in its notes, and that key is how a second
 * run recognizes what it has already stored. Some tests call the folder walk, the glob reading and
 * the single-row import directly.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "common/log.h"
#include "legacy_fixture.h"
#include "tessel/metrics/migrate/normalize.h"

namespace tessel::metrics {
namespace {

namespace fs = std::filesystem;
using testing::Members;

// The values are raw JSON text, so strings bring their own quotes and numbers have none.
const Members kJsonlRow = {
    {"run_id", R"("old-1")"},
    {"ts_utc", R"("2025-04-01T10:00:00Z")"},
    {"model_path", R"("/models/mlx-community__Qwen3-8B-4bit")"},
    {"kv_quant", R"("bf16")"},
    {"decode_tps_mean", "40.5"},
    {"decode_tps_stddev", "0.5"},
    {"git_sha", R"("abc123")"},
    {"build_profile", R"("release")"},
};

std::string jsonl_row(const Members& changes = {}) { return testing::object_text(kJsonlRow, changes); }

struct Driver : testing::LegacyImportFixture {
  Result<MigrateReport> run() { return migrate_all(db.conn, options); }

  // The legacy key of a JSONL row of kJsonlRow with this timestamp.
  static std::string jsonl_key(const std::string& ts, const std::string& kv = "none", const std::string& sha = "abc123") {
    return hex_sha256("jsonl|/models/mlx-community__Qwen3-8B-4bit|" + kv + "|" + ts + "|" + sha);
  }
  // The trailing % is needed because a row's own notes may follow the key.
  static std::string with_key(const std::string& key) { return "notes LIKE 'legacy_run_key=" + key + "%'"; }
};

// The prompt file is read even when there is nothing to import, so a missing one fails the whole
// run.
TEST(LegacyImport, NoSourcesStillNeedThePrompt) {
  Driver t;
  auto report = t.run();
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->to_json_line(), MigrateReport{}.to_json_line());

  fs::remove(t.options.prompts_dir / "longctx_4k.json");
  auto missing = t.run();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(missing.error().message().starts_with("io: reading prompt file ")) << missing.error().message();
}

// The base is the folder part before the first wildcard, without trailing slashes. A pattern with
// no slash gives \".\", while one that starts with a wildcard gives an empty path.
TEST(LegacyImport, GlobBaseFolders) {
  struct Case {
    const char* glob;
    const char* base;
  } cases[] = {
      {"metrics/**/*.jsonl", "metrics"}, {"metrics//**", "metrics"}, {"runs.jsonl", "."},
      {"/data/*.json", "/data"},        {"a/b/*.jsonl", "a/b"},     {"**/*.jsonl", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonl_base_folder(c.glob), fs::path(c.base)) << c.glob;
}

// Files in the start folder and up to three folders below it are taken, so a/b/c/deep.jsonl is in
// and a/b/c/d is out. The extension must match in case. A file named just \".jsonl\" has no
// extension by the filesystem rules, whereas \"..jsonl\" has one.
TEST(LegacyImport, WalkTakesJsonlFilesDownToThreeLevels) {
  testkit::TempDir dir("legacy-walk");
  for (const char* file : {"top.jsonl", "a/b/c/deep.jsonl", "a/b/c/d/too-deep.jsonl", ".jsonl", "x.JSONL", "x.json", "a/..jsonl"})
    dir.write(file, "");
  std::vector<fs::path> files;
  ASSERT_TRUE(walk_jsonl(dir.path(), 0, files).ok());
  std::vector<std::string> found;
  for (const fs::path& f : files) found.push_back(fs::relative(f, dir.path()).string());
  // Sorting keeps the comparison independent of the order in which the walk finds the files.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"a/..jsonl", "a/b/c/deep.jsonl", "top.jsonl"}));

  std::vector<fs::path> none;
  // The walk itself reports an absent folder as an error; the full import treats an absent base
  // folder as having no files.
  EXPECT_EQ(walk_jsonl(dir / "absent", 0, none).error().kind(), ErrorKind::Io);
}

TEST(LegacyImport, JsonlRows) {
  Driver t;
  std::string forty_words, joined;
  for (int i = 0; i < 40; ++i) {
    forty_words += std::string(i ? "," : "") + "\"word" + std::to_string(i) + "\"";
    joined += std::string(i ? " " : "") + "word" + std::to_string(i);
  }
  // Lacks ts_utc. The parser notices this only at the closing brace, so the column in the expected
  // error is the length of this text.
  const std::string missing = R"({"model_path":"/m/mlx-community__x","kv_quant":"none"})";
  t.files.write("runs/a.jsonl", "\n// a comment line\n" + jsonl_row() + "\r\n  \n" +
                                    jsonl_row({{"ts_utc", R"("2025-04-01T11:00:00Z")"}, {"step_ms_mean", "24.0"},
                                               {"notes", R"("warm")"}, {"first_32_words", "[" + forty_words + "]"}}) +
                                    "\n" + missing + "\n" + jsonl_row({{"model_path", R"("bare")"}}) + "\n/\n");
  // The \"-dirty\" in the folder name marks the rows inside. The second row's revision already
  // ends that way and must not get the suffix twice. That last line also has no line feed and
  // still counts.
  t.files.write("runs/b-dirty/c.jsonl", jsonl_row({{"ts_utc", R"("2025-04-01T12:00:00Z")"}}) + "\n" +
                                            jsonl_row({{"ts_utc", R"("2025-04-01T13:00:00Z")"}, {"git_sha", R"("def-dirty")"}}));
  t.files.write("runs/z.jsonl", jsonl_row({{"ts_utc", R"("2025-04-01T12:00:00Z")"}}) + "\n");  // the dirty file's row
  t.files.write("runs/bad.jsonl", "\xff\n");
  t.options.tessel_glob = (t.files / "runs").string() + "/**/*.jsonl";

  common::LogCapture log;
  auto report = t.run();
  ASSERT_TRUE(report.ok()) << report.error().message();
  // a.jsonl gives five rows, the dirty folder two and z.jsonl one; bad.jsonl counts as read but
  // gives none. The four skipped rows are the three that fail in a.jsonl and the duplicate in
  // z.jsonl. The duplicate is not listed as a failure, and the undecodable file is listed without
  // adding a skipped row.
  EXPECT_EQ(report->tessel_jsonl_files_read, 4u);
  EXPECT_EQ(report->tessel_jsonl_rows_total, 8u) << "blank lines and // lines are not rows; a lone / is";
  EXPECT_EQ(report->tessel_jsonl_rows_inserted, 4u);
  EXPECT_EQ(report->tessel_jsonl_rows_skipped, 4u);
  const std::string a = (t.files / "runs/a.jsonl").string();
  const std::vector<std::pair<std::string, std::string>> failures = {
      {a, "schema: JSONL parse error: missing field `ts_utc` at line 1 column " + std::to_string(missing.size())},
      {a, "identity: cannot parse model path: unrecognized model path format: bare"},
      {a, "schema: JSONL parse error: expected value at line 1 column 1"},
      {(t.files / "runs/bad.jsonl").string(), "Invalid or incomplete multibyte or wide character"},
  };
  EXPECT_EQ(report->tessel_jsonl_parse_failures, failures);
  ASSERT_EQ(log.find("JSONL migration done").size(), 1u);
  EXPECT_EQ(*log.find("JSONL migration done")[0].field("files"), "4");

  const std::string first = Driver::with_key(Driver::jsonl_key("2025-04-01T10:00:00Z"));
  // The keys on the left are SQL expressions, so several columns can be checked as one text; a
  // null in any of them would make the whole text null. The missing backend_version is accepted
  // here although a new tessel run must have one.
  t.expect_stored(first, {{"notes", "legacy_run_key=" + Driver::jsonl_key("2025-04-01T10:00:00Z")},
                          {"backend", "tessel"},
                          {"backend_version", std::nullopt},
                          {"model_namespace", "mlx-community"},
                          {"model", "Qwen3-8B-4bit"},
                          {"weight_quant", "4bit"},
                          {"kv_quant", "none"},
                          {"decode_stddev", "0.5"},
                          {"hardware_tag", "rig"},
                          {"build_profile", "release"},
                          {"n_warmups || '/' || n_measure || '/' || max_tokens || '/' || prompt_tokens", "1/3/32/4096"},
                          {"output_first_64", std::nullopt}});
  EXPECT_EQ(t.observations(first), 1);

  const std::string second = Driver::with_key(Driver::jsonl_key("2025-04-01T11:00:00Z"));
  EXPECT_EQ(t.observations(second), 2) << "step_ms_mean is a second metric";
  EXPECT_EQ(t.stored("notes", second), "legacy_run_key=" + Driver::jsonl_key("2025-04-01T11:00:00Z") + "; warm");
  // The words are joined with blanks and cut at 64 bytes. word0 to word9 take 6 bytes each with
  // their blank, which makes 60, so 4 bytes of word10 remain.
  const std::string cut = *t.stored("output_first_64", second);
  EXPECT_EQ(cut.size(), 64u);
  EXPECT_EQ(cut, joined.substr(0, 64));
  EXPECT_TRUE(cut.ends_with("word9 word")) << "cut inside word10";

  // A dirty build's file marks the revision; the key is made from the revision as written,
  // so the same row in a clean file (z.jsonl, read after it) is a duplicate.
  const std::string dirty = Driver::with_key(Driver::jsonl_key("2025-04-01T12:00:00Z"));
  EXPECT_EQ(t.observations(dirty), 1);
  EXPECT_EQ(t.stored("git_sha", dirty), "abc123-dirty");
  EXPECT_EQ(t.stored("git_sha", Driver::with_key(Driver::jsonl_key("2025-04-01T13:00:00Z", "none", "def-dirty"))), "def-dirty");
  EXPECT_EQ(t.db.scalar("SELECT COUNT(*) FROM prompts"), 1);

  auto again = t.run();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->tessel_jsonl_rows_inserted, 0u);
  EXPECT_EQ(again->tessel_jsonl_rows_skipped, 8u);
  EXPECT_EQ(again->tessel_jsonl_parse_failures, failures);
}

TEST(LegacyImport, JsonlRowReadingErrors) {
  Driver t;
  const PromptByBody prompt = t.prompt();
  // One key set serves all the calls below. It has to outlive them, because the last check expects
  // the key of the row accepted just before it to be known.
  LegacyKeySet keys;
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {"[1, 2]", "schema: JSONL parse error: invalid type: sequence, expected struct TesselJsonlRow"},
      {jsonl_row({}).insert(1, R"("kv_quant":"k8v4",)"), "schema: JSONL parse error: duplicate field `kv_quant`"},
      {jsonl_row({{"decode_tps_mean", R"("fast")"}}), "schema: JSONL parse error: invalid type: string \"fast\", expected f64"},
      {jsonl_row({{"first_32_words", "[1]"}}), "schema: JSONL parse error: invalid type: integer `1`, expected a string"},
      {jsonl_row() + " x", "schema: JSONL parse error: trailing characters"},
      {jsonl_row({{"ts_utc", R"("2025-04-01")"}}), "ingest: invalid timestamp '2025-04-01'"},
  };
  // An error means the row was refused. A row that was read without error gives true if it was
  // stored and false if its key was already there.
  for (const Case& c : cases) {
    auto row = ingest_jsonl_row(t.db.conn, c.line, false, prompt, t.options, keys);
    ASSERT_FALSE(row.ok()) << c.line;
    EXPECT_TRUE(row.error().message().starts_with(c.error)) << row.error().message();
  }
  // Integers are numbers too; an unknown key is skipped.
  EXPECT_TRUE(ingest_jsonl_row(t.db.conn, jsonl_row({{"decode_tps_mean", "40"}, {"host", R"({"a":1})"}}), false, prompt,
                               t.options, keys)
                  .value());
  EXPECT_FALSE(ingest_jsonl_row(t.db.conn, jsonl_row(), false, prompt, t.options, keys).value()) << "the same key";
}

TEST(LegacyImport, GlobWithoutSlashWalksTheWorkingFolder) {
  Driver t;
  t.files.write("sub/runs.jsonl", jsonl_row() + "\n");
  t.options.tessel_glob = "runs.jsonl";
  // The pattern's base is \".\", so the working folder decides what is found. The file lies in sub
  // and is still read, since the walk goes down from the base.
  testkit::ScopedCwd cwd(t.files.path());
  auto report = t.run();
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->tessel_jsonl_files_read, 1u);
  EXPECT_EQ(report->tessel_jsonl_rows_inserted, 1u);

  t.options.tessel_glob = (t.files / "absent").string() + "/*.jsonl";
  auto absent = t.run();
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->tessel_jsonl_files_read, 0u);
}

// Five cells count. Rows before the first heading, header and rule lines, an unknown backend,
// \"n/a\", a short row and the foo__bar model are passed over. Prose does not end a section, so
// the row after it still belongs to the heading above. The last row repeats a cell, and the first
// value, 123.4, stays.
constexpr std::string_view kRecordsPage = R"(# Benchmark records
| tessel | none | 999 |

### `mlx-community__Qwen3-8B-4bit`
| Backend | KV | Decode |
|---|---|---|
| tessel | k8v4 | 123.4 tok/s |
| llama.cpp | none | 50 |
| MLX-LM | (full ctx cache) | 80 |
| ollama | none | n/a |
| vllm | none |
| omlx | turbo3 | 70 |
Some prose between tables.
| paro | k8v8 | 60 |

### `mlx-community__Qwen3-8B-8bit` (MLX, May)
| tessel | none | 90 |

### `foo__bar`
| tessel | none | 10 |

### `mlx-community__Qwen3-8B-4bit`
| tessel | k8v4 | 130 |
)";

TEST(LegacyImport, RecordsPage) {
  Driver t;
  t.options.records_md = t.files.write("BENCHMARK_RECORDS.md", std::string(kRecordsPage));
  common::LogCapture log;
  auto report = t.run();
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->records_md_cells_added, 5u);
  EXPECT_EQ(*log.find("MD fallback migration done")[0].field("added"), "5");

  struct Cell {
    const char* backend;
    const char* model;
    const char* weight;
    const char* kv;
    const char* value;
  } cells[] = {
      {"tessel", "Qwen3-8B-4bit", "4bit", "k8v4", "123.4"},  {"mlx_lm", "Qwen3-8B-4bit", "4bit", "none", "80.0"},
      {"omlx", "Qwen3-8B-4bit", "4bit", "turbo3", "70.0"},   {"paroquant", "Qwen3-8B-4bit", "4bit", "k8v8", "60.0"},
      {"tessel", "Qwen3-8B-8bit", "8bit", "none", "90.0"},
  };
  for (const Cell& c : cells) {
    // The key is built from the normalized names and leaves out the value, which is why the later
    // 130 for the same cell counts as a duplicate.
    const std::string key = hex_sha256(std::string("records_md|") + c.backend + "|mlx-community|" + c.model + "|" + c.weight + "|" + c.kv);
    const std::string where = Driver::with_key(key);
    ASSERT_EQ(t.observations(where), 1) << c.backend << " " << c.model;
    t.expect_stored(where, {{"backend || ' ' || model_namespace || ' ' || model || ' ' || weight_quant || ' ' || kv_quant",
                             std::string(c.backend) + " mlx-community " + c.model + " " + c.weight + " " + c.kv},
                            {"value", c.value},
                            {"notes", "legacy_run_key=" + key + "; migrated from BENCHMARK_RECORDS.md"},
                            {"description", "migrated from BENCHMARK_RECORDS.md"},
                            {"git_sha || ' ' || ts_utc", "imported-from-records-md 2026-01-01T00:00:00Z"},
                            {"prompt_tokens || '/' || max_tokens", "4096/32"},
                            {"n_warmups", std::nullopt}});
  }

  auto again = t.run();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->records_md_cells_added, 0u);
  EXPECT_EQ(t.observations(), 5);
}

TEST(LegacyImport, RecordsPageFailuresAreLogged) {
  Driver unreadable;
  // A page that cannot be read gives a warning and no cells, and the run still succeeds.
  unreadable.options.records_md = unreadable.files / "absent.md";
  common::LogCapture log;
  auto report = unreadable.run();
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->records_md_cells_added, 0u);
  EXPECT_TRUE(log.contains(common::LogLevel::Warn,
                           "BENCHMARK_RECORDS.md not readable: No such file or directory; skipping fallback"));

  Driver rejected;
  // An empty hardware tag breaks a record rule, so the row is rejected when it is recorded, after
  // its key was made. The warning names that key.
  rejected.options.hardware_tag = "";
  rejected.options.records_md = rejected.files.write("records.md", "### `mlx-community__m-4bit`\n| tessel | none | 9 |\n");
  ASSERT_TRUE(rejected.run().ok());
  auto warnings = log.find("MD fallback row rejected");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(*warnings[0].field("legacy_key"), hex_sha256("records_md|tessel|mlx-community|m-4bit|4bit|none"));
  EXPECT_EQ(*warnings[0].field("error"), "ingest: invalid value for hardware_tag: must not be empty");
}

TEST(LegacyImport, AllSourcesInOnePass) {
  Driver t;
  t.files.write("runs/r.jsonl", jsonl_row() + "\n");
  t.options.tessel_glob = (t.files / "runs").string() + "/*.jsonl";
  // This header has no run_id, success or device column: beyond the four required ones, columns
  // may be left out.
  t.options.tgb_csv = t.files.write(
      "summary.csv",
      "timestamp_utc,backend,model_id,quant_signature,decode_tps,prompt_tokens\n"
      "2025-05-10T12:00:00Z,mlx-lm,mlx-community/Qwen3-8B-4bit,4bit/k8v4,50,4096\n"
      "2025-05-10T12:00:01Z,mlx-lm,mlx-community/Qwen3-8B-4bit,4bit/k8v4,51,2048\n");
  t.options.records_md = t.files.write("records.md", "### `mlx-community__Qwen3-8B-4bit`\n| tessel | none | 90 |\n");
  // 321 differs from SQLite's default of 1000, so the check after the run can tell a restored
  // setting from a reset one.
  t.db.exec("PRAGMA wal_autocheckpoint = 321");
  auto report = t.run();
  EXPECT_EQ(t.db.scalar("PRAGMA wal_autocheckpoint"), 321) << "the import gives the connection its own interval back";
  ASSERT_TRUE(report.ok()) << report.error().message();
  // The JSON line gives parse failures as counts, while the report itself holds them as lists.
  EXPECT_EQ(report->to_json_line(),
            R"({"tessel_jsonl_files_read":1,"tessel_jsonl_rows_total":1,"tessel_jsonl_rows_inserted":1,)"
            R"("tessel_jsonl_rows_skipped":0,"tessel_jsonl_parse_failures":0,"tgb_csv_rows_total":2,)"
            R"("tgb_csv_rows_inserted":2,"tgb_csv_rows_skipped":0,"tgb_csv_parse_failures":0,"records_md_cells_added":1})");
  // The long-context prompt is registered once for every source; the 2048-token row has its own.
  EXPECT_EQ(t.db.scalar("SELECT COUNT(*) FROM prompts"), 2);

  auto again = t.run();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->to_json_line(),
            R"({"tessel_jsonl_files_read":1,"tessel_jsonl_rows_total":1,"tessel_jsonl_rows_inserted":0,)"
            R"("tessel_jsonl_rows_skipped":1,"tessel_jsonl_parse_failures":0,"tgb_csv_rows_total":2,)"
            R"("tgb_csv_rows_inserted":0,"tgb_csv_rows_skipped":2,"tgb_csv_parse_failures":0,"records_md_cells_added":0})");
  // One JSONL row, two CSV rows and one cell of the records page; the second run added none.
  EXPECT_EQ(t.observations(), 4);

  // A CSV with a bad header fails the whole import, unlike an unreadable records page or an absent
  // JSONL folder.
  t.options.tgb_csv = t.files.write("broken.csv", "backend\n");
  auto broken = t.run();
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "schema: CSV missing timestamp_utc");
}

}  // namespace
}  // namespace tessel::metrics
