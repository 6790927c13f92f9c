/*
 * Tests the import of a benchmark summary in CSV form, from the header check to the values stored
 * for each row. Small helpers turn a good row plus a few changes into CSV text; the fixture writes
 * that text to a file, imports it into its database and collects the counts in a report. The tests
 * then compare the report, the captured log and the stored observations. Two things recur: a bad
 * header stops the import, while a bad row is only skipped, and importing the same text again
 * stores nothing new.
 */
#include <map>

#include <gtest/gtest.h>

#include "common/log.h"
#include "legacy_fixture.h"
#include "tessel/metrics/migrate/normalize.h"
#include "tessel/metrics/migrate/tgb_csv.h"

namespace tessel::metrics {
namespace {

// The order matters to one test: output_first_64 is the eleventh column, and the error for its
// invalid UTF-8 names field 11.
const std::vector<std::string> kHeader = {
    "timestamp_utc", "run_id",  "backend",     "backend_version", "model_id",   "quant_signature",
    "device",        "prompt_tokens", "max_tokens", "success",    "output_first_64", "decode_tps",
    "overall_tps",   "ttft_ms", "itl_p50_ms",  "itl_p95_ms",      "peak_rss_mb", "task_pass_at_1"};

using Row = std::map<std::string, std::string>;

const Row kGoodRow = {
    {"timestamp_utc", "2025-05-10T12:00:00Z"}, {"run_id", "r1"},
    {"backend", "mlx-lm"},                     {"backend_version", "mlx-lm 0.28.1"},
    {"model_id", "mlx-community/Qwen3-8B-4bit"}, {"quant_signature", "4bit/k8v4 (tg)"},
    {"device", "GPU"},                         {"prompt_tokens", "4096"},
    {"max_tokens", "128"},                     {"success", "true"},
    {"decode_tps", "50.5"},
};

// A field is quoted only if it holds a comma, a quote or a line break, and inner quotes are
// doubled. Blanks alone do not cause quoting, so \" padded \" reaches the importer bare.
std::string quoted(const std::string& field) {
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string out = "\"";
  for (char c : field) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string join(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) line += (i ? "," : "") + quoted(fields[i]);
  return line + "\n";
}

// The good row with changes (an empty value empties the field), in header order.
std::string row(const Row& changes = {}) {
  Row values = kGoodRow;
  // Changes win over the good row. A column name that is not in kHeader would drop out silently
  // below, since the fields are picked by header name.
  for (const auto& [column, value] : changes) values[column] = value;
  std::vector<std::string> fields;
  for (const std::string& column : kHeader) fields.push_back(values.contains(column) ? values[column] : "");
  return join(fields);
}

struct CsvImport : testing::LegacyImportFixture {
  // The importer fills this by reference, so a test that imports twice puts in a new report before
  // the second run.
  MigrateReport report;

  Result<void> import(const std::string& text) {
    const auto path = files.write("summary.csv", text);
    return migrate_tgb_csv(db.conn, path, prompt(), options, report);
  }
};

// Header names must match exactly: a leading blank or upper case makes a column count as missing.
// The four required names are timestamp_utc, backend, model_id and quant_signature. A header that
// cannot be decoded fails even though all four are there.
TEST(TollgateCsvImport, HeaderFailuresReadNoRow) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty file", "", "schema: CSV missing timestamp_utc"},
      {"a blank before backend", "timestamp_utc, backend,model_id,quant_signature\n" + row(), "schema: CSV missing backend"},
      {"a header in upper case", "timestamp_utc,backend,MODEL_ID,quant_signature\n", "schema: CSV missing model_id"},
      {"no signature", "timestamp_utc,backend,model_id\n", "schema: CSV missing quant_signature"},
      {"invalid UTF-8", "timestamp_utc,backend,model_id,quant_signature,\xff\n", "schema: CSV header error: invalid UTF-8 in field 5"},
  };
  for (const Case& c : cases) {
    CsvImport t;
    auto imported = t.import(c.text);
    ASSERT_FALSE(imported.ok()) << c.what;
    EXPECT_EQ(imported.error().message(), c.error) << c.what;
    // An untouched report shows that no row was counted, also in the case where a good row follows
    // the bad header.
    EXPECT_EQ(t.report.to_json_line(), MigrateReport{}.to_json_line()) << c.what;
    EXPECT_EQ(t.observations(), 0) << c.what;
  }

  CsvImport missing;
  auto unopened = migrate_tgb_csv(missing.db.conn, missing.files / "none.csv", missing.prompt(), missing.options, missing.report);
  ASSERT_FALSE(unopened.ok());
  EXPECT_EQ(unopened.error().kind(), ErrorKind::Io);

  CsvImport header_only;
  common::LogCapture log;
  ASSERT_TRUE(header_only.import(join(kHeader)).ok());
  EXPECT_EQ(header_only.report.to_json_line(), MigrateReport{}.to_json_line());
  ASSERT_EQ(log.find("TGB CSV migration done").size(), 1u);
  EXPECT_EQ(*log.find("TGB CSV migration done")[0].field("inserted"), "0");
}

TEST(TollgateCsvImport, EveryRowEndsInsertedOrSkipped) {
  CsvImport t;
  const std::string text = join(kHeader) +
                           row() +                                                                     // 2 inserted
                           row({{"success", "FALSE"}, {"timestamp_utc", "2025-05-10T12:00:03Z"}}) +      // 3 failed run
                           row({{"success", " false "}, {"timestamp_utc", "2025-05-10T12:00:04Z"}}) +    // 4 failed run
                           row({{"success", "0"}, {"timestamp_utc", "2025-05-10T12:00:05Z"}}) +          // 5 failed run
                           row({{"success", "yes"}, {"timestamp_utc", "2025-05-10T12:00:06Z"}}) +        // 6 inserted
                           row({{"success", ""}, {"timestamp_utc", "2025-05-10T12:00:07Z"}}) +           // 7 inserted
                           row({{"backend", "llama.cpp"}}) +                                           // 8
                           "2025-05-10T12:00:09Z\n" +                                                   // 9 short
                           row({{"model_id", "bare"}}) +                                                // 10
                           row({{"timestamp_utc", "2025-05-10 12:00:11"}}) +                            // 11
                           row({{"decode_tps", ""}, {"task_pass_at_1", "0"}, {"timestamp_utc", "2025-05-10T12:00:12Z"}}) +  // 12
                           row({{"decode_tps", ""}, {"task_pass_at_1", "0.5"}, {"timestamp_utc", "2025-05-10T12:00:13Z"}}) +  // 13 inserted
                           row({{"decode_tps", "n/a"}, {"overall_tps", "12"}, {"timestamp_utc", "2025-05-10T12:00:14Z"}}) +  // 14 inserted
                           row({{"output_first_64", "caf\xe9"}, {"timestamp_utc", "2025-05-10T12:00:15Z"}}) +  // 15
                           row({{"quant_signature", "affine/k8v4"}, {"timestamp_utc", "2025-05-10T12:00:16Z"}}) +  // 16 refused weight
                           row({{"decode_tps", "n/a"}, {"timestamp_utc", "2025-05-10T12:00:17Z"}}) +   // 17 no metric
                           row();                                                                      // 18 duplicate of 2
  common::LogCapture log;
  ASSERT_TRUE(t.import(text).ok());

  const std::vector<std::pair<uint64_t, std::string>> failures = {
      {8, "unknown backend: llama.cpp"},
      {9, "unknown backend: "},
      {10, "model_id parse: identity: cannot parse model path: unrecognized model path format: bare"},
      {11, "record_run: ingest: invalid timestamp '2025-05-10 12:00:11' — must be ISO-8601 UTC"},
      {15, "CSV read error: invalid UTF-8 in field 11"},
  };
  EXPECT_EQ(t.report.tgb_csv_parse_failures, failures);
  EXPECT_EQ(t.report.tgb_csv_rows_total, 17u);
  EXPECT_EQ(t.report.tgb_csv_rows_inserted, 5u);
  EXPECT_EQ(t.report.tgb_csv_rows_skipped, 12u);
  EXPECT_EQ(t.observations(), 5);
  EXPECT_EQ(t.observations("metric = 'overall_tps'"), 1);
  EXPECT_EQ(t.observations("metric = 'task_pass_at_1'"), 1);

  auto warnings = log.find("unknown weight_quant; skipping CSV row");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(*warnings[0].field("line"), "16");
  EXPECT_EQ(*warnings[0].field("weight_quant"), "affine");

  // A second import records nothing; the rows that failed fail again the same way.
  MigrateReport first = t.report;
  // A new report keeps the second run's counts apart. The 5 rows inserted before are now
  // duplicates, which brings the skipped rows to all 17.
  t.report = MigrateReport{};
  ASSERT_TRUE(t.import(text).ok());
  EXPECT_EQ(t.report.tgb_csv_rows_inserted, 0u);
  EXPECT_EQ(t.report.tgb_csv_rows_skipped, 17u);
  EXPECT_EQ(t.report.tgb_csv_parse_failures, first.tgb_csv_parse_failures);
  EXPECT_EQ(t.observations(), 5);
}

TEST(TollgateCsvImport, RowKeysAndStoredValues) {
  CsvImport t;
  const std::string text = join(kHeader) + row() + row({{"run_id", "r2"}}) + row({{"run_id", ""}});
  ASSERT_TRUE(t.import(text).ok());
  EXPECT_EQ(t.report.tgb_csv_rows_inserted, 3u) << "rows that differ only in run_id are different runs";

  // The key is a hash of the fields as written in the CSV, before they are normalized: it takes
  // \"mlx-lm\" and the whole signature, while the row stores \"mlx_lm\", \"4bit\" and \"k8v4\".
  // Changing what goes into it would make rows that are already imported look new.
  const std::string key = hex_sha256("csv|mlx-lm|mlx-community/Qwen3-8B-4bit|4bit/k8v4 (tg)|2025-05-10T12:00:00Z|r1");
  const std::string where = "notes LIKE 'legacy_run_key=" + key + "%'";
  t.expect_stored(where, {{"notes", "legacy_run_key=" + key + "; migrated from TGB summary.csv"},
                          {"backend", "mlx_lm"},
                          {"backend_version", "0.28.1"},
                          {"model_namespace", "hf"},
                          {"model", "mlx-community/Qwen3-8B-4bit"},
                          {"weight_quant", "4bit"},
                          {"kv_quant", "k8v4"},
                          {"ctx_max", "8192"},
                          {"hardware_tag", "m5_max_128gb"},
                          {"max_tokens", "128"},
                          {"temperature", "0.0"},
                          {"seed", "0"},
                          {"metric", "decode_tps_warm"},
                          {"value", "50.5"},
                          {"inserted_by", "migrate@0.3.0"},
                          {"git_sha", std::nullopt}});
  // An empty run_id still leaves its separator, so the hashed text ends in '|'.
  const std::string no_run_id = hex_sha256("csv|mlx-lm|mlx-community/Qwen3-8B-4bit|4bit/k8v4 (tg)|2025-05-10T12:00:00Z|");
  EXPECT_EQ(t.observations("notes LIKE 'legacy_run_key=" + no_run_id + "%'"), 1);
}

// Tokens that do not parse as an integer, such as \"4096.0\", are stored as null and the row gets
// the long-context prompt; \"+4096\" does parse. Another count, such as 2048, gets a prompt named
// after it. An unlisted device is put in lower case and an empty one becomes \"rig\". A version
// loses its leading \"v\" or backend name, but \"main\" stays as it is.
TEST(TollgateCsvImport, PromptDeviceAndVersionRules) {
  struct Case {
    Row changes;
    const char* prompt_name;
    std::optional<const char*> prompt_tokens;
    const char* hardware_tag;
    std::optional<const char*> backend_version;
  } cases[] = {
      {{{"prompt_tokens", "4096"}}, "longctx_4k", "4096", "m5_max_128gb", "0.28.1"},
      {{{"prompt_tokens", ""}, {"device", "M5_MAX"}}, "longctx_4k", std::nullopt, "m5_max_128gb", "0.28.1"},
      {{{"prompt_tokens", "2048"}, {"device", "Studio-M2"}, {"backend_version", "v0.6.2"}}, "legacy_unknown_2048", "2048",
       "studio-m2", "0.6.2"},
      {{{"prompt_tokens", "4096.0"}, {"device", ""}, {"backend_version", "main"}}, "longctx_4k", std::nullopt, "rig", "main"},
      {{{"prompt_tokens", "+4096"}, {"backend_version", ""}}, "longctx_4k", "4096", "m5_max_128gb", std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    CsvImport t;
    ASSERT_TRUE(t.import(join(kHeader) + row(cases[i].changes)).ok()) << i;
    // The checks below select with the condition \"1\", which is true for every row, so they need
    // a database with exactly one run in it.
    ASSERT_EQ(t.report.tgb_csv_rows_inserted, 1u) << i;
    EXPECT_EQ(t.db.text("SELECT p.name FROM observations o JOIN prompts p ON p.id = o.prompt_id"), cases[i].prompt_name) << i;
    const std::optional<std::string> tokens = cases[i].prompt_tokens ? std::optional<std::string>(*cases[i].prompt_tokens) : std::nullopt;
    EXPECT_EQ(t.stored("prompt_tokens", "1"), tokens) << i;
    EXPECT_EQ(t.stored("hardware_tag", "1"), cases[i].hardware_tag) << i;
    const std::optional<std::string> version =
        cases[i].backend_version ? std::optional<std::string>(*cases[i].backend_version) : std::nullopt;
    EXPECT_EQ(t.stored("backend_version", "1"), version) << i;
  }
}

TEST(TollgateCsvImport, QuotedFieldsAndLineEndings) {
  CsvImport t;
  std::string crlf_header = join(kHeader);
  // Replaces the final line feed; together with the \"\\n\" added below, the header ends in CR LF.
  crlf_header.back() = '\r';
  std::string cr_row = row({{"timestamp_utc", "2025-05-10T12:00:01Z"}, {"output_first_64", "cr"}});
  // This row ends in a carriage return alone, which must end a record just as a line feed does.
  // The line feed inside the quoted field of the row before it must not.
  cr_row.back() = '\r';
  const std::string text = crlf_header + "\n" + row({{"output_first_64", "Hi, \"you\"\nthere"}}) + cr_row +
                           row({{"timestamp_utc", "2025-05-10T12:00:02Z"}, {"output_first_64", " padded "}});
  ASSERT_TRUE(t.import(text).ok());
  EXPECT_TRUE(t.report.tgb_csv_parse_failures.empty());
  EXPECT_EQ(t.report.tgb_csv_rows_inserted, 3u);
  EXPECT_EQ(t.stored("output_first_64", "ts_utc = '2025-05-10T12:00:00Z'"), "Hi, \"you\"\nthere");
  EXPECT_EQ(t.stored("output_first_64", "ts_utc = '2025-05-10T12:00:01Z'"), "cr");
  EXPECT_EQ(t.stored("output_first_64", "ts_utc = '2025-05-10T12:00:02Z'"), "padded");
}

}  // namespace
}  // namespace tessel::metrics
