/*
 * Checks the CSV, JSON and JSON Lines exports of the best rows, both against exact texts and by
 * reading the CSV back with libcsv. Runs go in through Seeder and come out in a sorted order, not
 * in the order of insertion. seed_fixture supplies rows shared by the golden and the read-back
 * test, and read_csv acts as an independent reader of the exported text. The formats differ on
 * purpose-built cases: CSV leaves null and empty text alike and writes inf, while JSON keeps the
 * two apart and writes null for an infinite value.
 */
#include "tessel/metrics/export.h"

#include <csv.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "seed.h"

namespace tessel::metrics {
namespace {

using testing::SeedRun;
using testing::Seeder;
using testing::TempDb;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Records as an RFC 4180 reader sees them: fields kept whole (no blank trimming), a record
// ending at an unquoted line feed or carriage return, quoted fields unquoted. Fails the test
// on text that is not well-formed CSV.
std::vector<std::vector<std::string>> read_csv(const std::string& text) {
  // fields collects the record being read, and on_record moves it into records when the record
  // ends.
  struct Sink {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> fields;
  } sink;
  csv_parser parser;
  // CSV_STRICT makes a misplaced quote an error, and CSV_STRICT_FINI does the same for a quoted
  // field still open at the end of the text.
  EXPECT_EQ(csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI), 0);
  // libcsv strips blanks and tabs around unquoted fields unless it is told that no character is a
  // space. Without this, the description of two tabs would read back as empty.
  csv_set_space_func(&parser, [](unsigned char) { return 0; });
  // The callbacks capture nothing, so they convert to the C function pointers libcsv takes; the
  // sink reaches them through the void pointer.
  auto on_field = [](void* data, size_t size, void* out) {
    static_cast<Sink*>(out)->fields.emplace_back(data ? static_cast<const char*>(data) : "", size);
  };
  auto on_record = [](int, void* out) {
    auto* s = static_cast<Sink*>(out);
    s->records.push_back(std::move(s->fields));
    // A moved-from vector has no guaranteed content, so it is cleared before the next record.
    s->fields.clear();
  };
  // csv_parse returns the number of bytes it consumed, and a smaller number than the size means
  // that it stopped at an error.
  EXPECT_EQ(csv_parse(&parser, text.data(), text.size(), on_field, on_record, &sink), text.size())
      << csv_strerror(csv_error(&parser));
  // Delivers a last record that has no line end, so it must run before the parser is freed and the
  // records are returned.
  EXPECT_EQ(csv_fini(&parser, on_field, on_record, &sink), 0) << csv_strerror(csv_error(&parser));
  csv_free(&parser);
  return sink.records;
}

// Three cells whose texts need every quoting rule, with run ids made predictable.
void seed_fixture(TempDb& db) {
  Seeder seeder(db.conn);
  SeedRun quoted;
  quoted.model = "a,b";
  quoted.ts_utc = "2026-05-09T10:11:12Z";
  quoted.git_sha = "abc";
  // Set but empty: JSON writes an empty string here and null for a field left unset, while the CSV
  // shows nothing for either.
  quoted.description = "";
  quoted.notes = "say \"hi\"";
  quoted.metrics = {{"decode_tps_warm", 12.5}};
  seeder.add(quoted);
  SeedRun lines;
  lines.backend = "mlx_lm";
  lines.backend_version.reset();
  lines.notes = "one\ntwo";
  lines.metrics = {{"ttft_cold_ms", 3}};
  seeder.add(lines);
  SeedRun blanks;
  blanks.backend = "ollama";
  blanks.ctx_max = 1;
  blanks.backend_version = "v 1";
  blanks.description = "\t\t";
  blanks.notes = "\r";
  // JSON has no number for infinity, so this value is exported as null there and as inf in the
  // CSV.
  blanks.metrics = {{"prefill_tps", kInf}};
  seeder.add(blanks);
  // Must follow the last add, since runs added later keep the ids they were given. The three rows
  // become run-1, run-2 and run-3 in the order of seeding.
  db.exec("UPDATE observations SET run_id = 'run-' || id");
}

TEST(MetricsExport, GoldenCsvJsonAndJsonLines) {
  TempDb db;
  seed_fixture(db);

  auto csv = export_csv(db.conn);
  ASSERT_TRUE(csv.ok()) << csv.error().message();
  // The rows come out as mlx_lm, ollama, tessel, although tessel was stored first and is run-1.
  EXPECT_EQ(*csv,
            "backend,model_namespace,model,weight_quant,kv_quant,ctx_max,prompt_id,metric,value,unit,direction,run_id,"
            "ts_utc,git_sha,backend_version,hardware_tag,description,notes,inserted_by\n"
            "mlx_lm,mlx-community,m,4bit,none,8192,1,ttft_cold_ms,3,ms,lower_better,run-2,2026-05-01T10:00:00Z,,,hw,,"
            "\"one\ntwo\",seed@1\n"
            "ollama,mlx-community,m,4bit,none,1,1,prefill_tps,inf,tps,higher_better,run-3,2026-05-01T10:00:00Z,,v 1,hw,"
            "\t\t,\"\r\",seed@1\n"
            "tessel,mlx-community,\"a,b\",4bit,none,8192,1,decode_tps_warm,12.5,tps,higher_better,run-1,"
            "2026-05-09T10:11:12Z,abc,0.3.0,hw,,\"say \"\"hi\"\"\",seed@1\n");

  // The value 3 is written as 3.0 in JSON and as 3 in the CSV.
  const std::string mlx_lm =
      R"({"observation_id":2,"cell":{"backend":"mlx_lm","model_namespace":"mlx-community","model":"m","weight_quant":"4bit","kv_quant":"none","ctx_max":8192,"prompt_id":1},"metric":"ttft_cold_ms","value":3.0,"unit":"ms","direction":"lower_better","run_id":"run-2","ts_utc":"2026-05-01T10:00:00Z","git_sha":null,"backend_version":null,"hardware_tag":"hw","description":null,"notes":"one\ntwo","inserted_by":"seed@1"})";
  const std::string ollama =
      R"({"observation_id":3,"cell":{"backend":"ollama","model_namespace":"mlx-community","model":"m","weight_quant":"4bit","kv_quant":"none","ctx_max":1,"prompt_id":1},"metric":"prefill_tps","value":null,"unit":"tps","direction":"higher_better","run_id":"run-3","ts_utc":"2026-05-01T10:00:00Z","git_sha":null,"backend_version":"v 1","hardware_tag":"hw","description":"\t\t","notes":"\r","inserted_by":"seed@1"})";
  const std::string tessel =
      R"({"observation_id":1,"cell":{"backend":"tessel","model_namespace":"mlx-community","model":"a,b","weight_quant":"4bit","kv_quant":"none","ctx_max":8192,"prompt_id":1},"metric":"decode_tps_warm","value":12.5,"unit":"tps","direction":"higher_better","run_id":"run-1","ts_utc":"2026-05-09T10:11:12Z","git_sha":"abc","backend_version":"0.3.0","hardware_tag":"hw","description":"","notes":"say \"hi\"","inserted_by":"seed@1"})";
  EXPECT_EQ(export_json(db.conn).value(), "[" + mlx_lm + "," + ollama + "," + tessel + "]");
  // JSON Lines ends every object with a line feed, the last one included; the array form above has
  // commas between objects and nothing after the bracket.
  EXPECT_EQ(export_jsonl(db.conn).value(), mlx_lm + "\n" + ollama + "\n" + tessel + "\n");
}

TEST(MetricsExport, EmptyDatabase) {
  TempDb db;
  const std::string header = export_csv(db.conn).value();
  // The header stands even without rows: 19 names, 18 commas and the line feed make 179
  // characters.
  EXPECT_EQ(header.size(), 179u);
  EXPECT_EQ(header.back(), '\n');
  EXPECT_EQ(export_json(db.conn).value(), "[]");
  EXPECT_EQ(export_jsonl(db.conn).value(), "");
}

TEST(MetricsExport, CsvReadsBackAsTheStoredValues) {
  TempDb db;
  seed_fixture(db);
  Seeder seeder(db.conn);
  // Texts a reader could split or trim, one per field that takes free text.
  const std::vector<std::string> texts = {"plain", "a,b", "\"q\"", "x\ny", "cr\ronly", "\r\n", "\ttab\t", " blank ", ",", "\"", ""};
  for (size_t i = 0; i < texts.size(); ++i) {
    SeedRun run;
    // The fields take the list at different offsets, so one run mixes several awkward texts. For i
    // = 9 the namespace is a lone quote, the model takes the empty text, and git_sha wraps round
    // to texts[0], plain.
    run.model_namespace = texts[i];
    run.model = "model " + texts[(i + 1) % texts.size()] + std::to_string(i);
    // The index, here and in the model name, gives each run a cell of its own, so no run displaces
    // another as the best.
    run.kv_quant = "kv" + std::to_string(i);
    run.git_sha = texts[(i + 2) % texts.size()];
    run.backend_version = texts[(i + 3) % texts.size()];
    // Odd runs leave the description unset, so null is covered as well as empty text.
    run.description = i % 2 ? std::nullopt : std::optional<std::string>(texts[(i + 4) % texts.size()]);
    run.notes = texts[(i + 5) % texts.size()];
    run.hardware_tag = "hw " + texts[(i + 6) % texts.size()];
    // A third has no short decimal form, so the value survives the trip through text only if
    // enough digits are written.
    run.metrics = {{"decode_tps_warm", 1.0 / 3 + static_cast<double>(i)}};
    seeder.add(run);
  }

  std::vector<BestRow> stored = all_bests(db.conn).value();
  // The export uses the same order, so stored[i] pairs with record i + 1; record 0 is the header.
  sort_best_rows(stored);
  const auto records = read_csv(export_csv(db.conn).value());
  ASSERT_EQ(records.size(), stored.size() + 1);
  EXPECT_EQ(records[0].size(), 19u);
  for (size_t i = 0; i < stored.size(); ++i) {
    const BestRow& row = stored[i];
    const auto& fields = records[i + 1];
    ASSERT_EQ(fields.size(), 19u) << "record " << i + 1;
    // The slot of the value repeats the field that was read, because the value is compared as a
    // number below and not as text.
    const std::vector<std::string> expected = {
        row.cell.backend, row.cell.model_namespace, row.cell.model, row.cell.weight_quant, row.cell.kv_quant,
        std::to_string(row.cell.ctx_max), std::to_string(row.cell.prompt_id), row.metric, fields[8], row.unit,
        row.direction, row.run_id, row.ts_utc, row.git_sha.value_or(""), row.backend_version.value_or(""),
        row.hardware_tag, row.description.value_or(""), row.notes.value_or(""), row.inserted_by};
    EXPECT_EQ(fields, expected) << "record " << i + 1;
    // Exact equality is meant: the written decimal must parse back to the same double.
    EXPECT_EQ(std::strtod(fields[8].c_str(), nullptr), row.value) << fields[8];
  }
}

TEST(MetricsExport, CsvValuesArePlainShortestDecimals) {
  // Numbers are written without an exponent, however long they get: 1e21 takes 22 digits. The sum
  // 0.1 + 0.2 keeps the 17 digits that tell it from 0.3.
  struct Case {
    double value;
    const char* written;
  } cases[] = {
      {12.5, "12.5"}, {3, "3"}, {0.0000001, "0.0000001"}, {1e21, "1000000000000000000000"},
      {-0.5, "-0.5"}, {kInf, "inf"}, {-kInf, "-inf"}, {0.1 + 0.2, "0.30000000000000004"},
  };
  TempDb db;
  Seeder seeder(db.conn);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SeedRun run;
    // The names m0 to m7 sort as text in case order; with more than ten cases m10 would come
    // before m2 and break the pairing below.
    run.model = "m" + std::to_string(i);  // one cell each, in case order
    run.metrics = {{"decode_tps_warm", cases[i].value}};
    seeder.add(run);
  }
  const auto records = read_csv(export_csv(db.conn).value());
  ASSERT_EQ(records.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(records[i + 1][8], cases[i].written) << cases[i].written;

  // The database keeps a negative zero as 0; a row that holds one writes its sign.
  BestRow negative_zero;
  negative_zero.value = -0.0;
  EXPECT_EQ(read_csv(csv_row(negative_zero))[0][8], "-0");
}

TEST(MetricsExport, CsvEscapeQuotesOnlyWhatSplitsARecord) {
  // A comma, a quote, a line feed or a carriage return brings quotes round the field, and inner
  // quotes are doubled, so "hi" ends up with three quotes on either side. Tabs and blanks alone
  // leave the text as it is.
  struct Case {
    std::string text;
    std::string field;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"\"hi\"", "\"\"\"hi\"\"\""},
      {"one\ntwo", "\"one\ntwo\""},
      {"\r", "\"\r\""},  // a bare carriage return would end the record for an RFC 4180 reader
      {"\t\t", "\t\t"},
      {"  padded  ", "  padded  "},
  };
  for (const Case& c : cases) EXPECT_EQ(csv_escape(c.text), c.field) << c.text;
}

}  // namespace
}  // namespace tessel::metrics
