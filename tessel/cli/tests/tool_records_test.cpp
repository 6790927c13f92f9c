/*
 * Checks how a tool's run record is written as a JSON buffer file, ingested into the runs
 * database, and kept on disk when ingestion does not succeed. The filing test runs its blocks in
 * order over one folder and one database path, so files kept by an earlier block are part of what
 * later blocks expect. The remaining tests cover buffer file names, the values shared between
 * records, and the refusal of figures that are not finite.
 */
#include "tessel/cli/commands/tool_records.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <limits>
#include <regex>

#include "common/log.h"
#include "tessel/cli/commands/eval_ppl.h"
#include "tessel/metrics/events.h"
#include "testkit/temp_dir.h"

namespace tessel::commands {
namespace {

namespace fs = std::filesystem;

// The error code makes a folder that cannot be opened read as an empty list instead of throwing.
// Directory order is unspecified, hence the sort.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ToolRecords, BufferFileNames) {
  // The whole name must match: a timestamp with milliseconds, this process's id, then one more
  // number.
  EXPECT_TRUE(std::regex_match(baseline_buffer_file_name(),
                               std::regex(R"(\d{8}T\d{6}\.\d{3}-tessel-)" + std::to_string(::getpid()) + R"(-\d+\.json)")))
      << baseline_buffer_file_name();
  // Here a random UUID follows the timestamp; the fixed 4 that opens its third group is the
  // version digit.
  EXPECT_TRUE(std::regex_match(ppl_buffer_file_name(),
                               std::regex(R"(\d{8}T\d{6}\.\d{3}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}\.json)")))
      << ppl_buffer_file_name();
}

TEST(ToolRecords, BufferFileIsPrettyJsonUnderItsFinalNameOnly) {
  testkit::TempDir tmp;
  // An ordered object keeps insertion order, so "b" must come out before "a"; plain nlohmann::json
  // would sort the keys.
  const nlohmann::ordered_json record = {{"b", 1}, {"a", nlohmann::ordered_json::array()}, {"c", {{"x", "y"}}}};
  auto path = write_buffer_record(record, tmp / "buffer" / "pending", "r.json");
  ASSERT_TRUE(path.ok()) << path.error().chain().front();
  EXPECT_EQ(*path, tmp / "buffer" / "pending" / "r.json");
  EXPECT_EQ(testkit::read_file(*path), "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": {\n    \"x\": \"y\"\n  }\n}");
  // A leftover temporary file would appear in this list as a second name.
  EXPECT_EQ(entries(tmp / "buffer" / "pending"), std::vector<std::string>{"r.json"});

  // A folder where the record belongs: nothing a replay would take is left behind.
  fs::create_directories(tmp / "buffer" / "pending" / "taken.json" / "inner");
  auto refused = write_buffer_record(record, tmp / "buffer" / "pending", "taken.json");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().chain().front().rfind("write " + (tmp / "buffer" / "pending" / "taken.json").string() + ": ", 0), 0u);
  // The "taken.json" listed here is the folder itself, still in place after the refused write.
  EXPECT_EQ(entries(tmp / "buffer" / "pending"), (std::vector<std::string>{"r.json", "taken.json"}));

  // A regular file stands where a parent folder is needed, so the failure comes from creating the
  // folder, before any record is written.
  tmp.write("file", "");
  auto no_folder = write_buffer_record(record, tmp / "file" / "pending", "r.json");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().chain().front().rfind("create " + (tmp / "file" / "pending").string() + ": ", 0), 0u);
}

nlohmann::ordered_json ppl_record(const fs::path& model) {
  PplRunInputs in;
  in.run_id = "run";
  in.model = model;
  in.corpus = "wikitext-2";
  in.ctx_window = 16;
  in.stride = 8;
  in.report = {3.0, 1.1, 10, 2};
  // A label the store accepts; the refused case below overwrites this one field.
  in.weight_quant = "bf16";
  return build_ppl_run_record(in).value();
}

TEST(ToolRecords, FilingIngestsOrKeepsTheFileForReplay) {
  testkit::TempDir tmp;
  fs::create_directories(tmp / "model");
  const RecordFiling where{tmp / "pending", tmp / "runs.db"};
  const nlohmann::ordered_json record = ppl_record(tmp / "model");

  {  // No database that opens: kept, with a warning, and the run succeeds.
    // A directory at the database path cannot be opened as an SQLite file. It has to be removed at
    // the end of the block, or the recorder could not create the real database there.
    fs::create_directories(where.db_path);
    common::LogCapture logs;
    ASSERT_TRUE(file_run_record(record, "a.json", where, "baseline", "test").ok());
    EXPECT_TRUE(logs.contains(common::LogLevel::Warn, "baseline: cannot open metrics DB; leaving buffer file for replay"));
    EXPECT_EQ(entries(where.buffer_dir), std::vector<std::string>{"a.json"});
    fs::remove_all(where.db_path);
  }
  // Creates the database up front, so the blocks that follow get past opening and test the ingest
  // itself.
  ASSERT_TRUE(metrics::EventRecorder::open_at("setup", metrics::MetricsMode::Full, where.db_path).ok());
  {  // A record the store refuses: kept.
    // Works on a copy, because the unchanged record is filed again in the next block.
    nlohmann::ordered_json refused = record;
    refused["weight_quant"] = "17bit";
    common::LogCapture logs;
    ASSERT_TRUE(file_run_record(refused, "b.json", where, "baseline", "test").ok());
    EXPECT_TRUE(logs.contains(common::LogLevel::Warn, "baseline: inline ingest failed; leaving buffer file for replay"));
    EXPECT_EQ(entries(where.buffer_dir), (std::vector<std::string>{"a.json", "b.json"}));
  }
  {  // Stored: the file goes.
    common::LogCapture logs;
    ASSERT_TRUE(file_run_record(record, "c.json", where, "ppl", "test").ok());
    auto done = logs.find("ppl: ingested record into runs.db");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(*done[0].field("inserted"), "6");
    // Only the file of the stored record is gone; filing it does not replay the two already
    // waiting.
    EXPECT_EQ(entries(where.buffer_dir), (std::vector<std::string>{"a.json", "b.json"}));
  }
  {  // Not a run record at all: an error, and the file stays.
    // The call fails here, unlike the refused ingest above, yet "d.json" is in the folder
    // afterwards: the file is written before the record is parsed.
    auto unreadable = file_run_record({{"schema_version", 1}}, "d.json", where, "ppl", "test");
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().chain().front().rfind("deserialize RunRecord: ", 0), 0u);
    EXPECT_EQ(entries(where.buffer_dir), (std::vector<std::string>{"a.json", "b.json", "d.json"}));
  }
}

TEST(ToolRecords, SharedFields) {
  auto config = [](std::optional<std::string> mode, uint8_t bits) {
    loader::ModelConfig c;
    c.quantization = loader::QuantConfig{64, bits, std::move(mode), std::nullopt};
    return std::optional<loader::ModelConfig>(std::move(c));
  };
  EXPECT_EQ(weight_quant_label(std::nullopt), "bf16");
  EXPECT_EQ(weight_quant_label(loader::ModelConfig{}), "bf16");
  // With no mode, or with "affine", the label is built from the bit count, so 4 gives "4bit"; the
  // other modes tested are their own label.
  EXPECT_EQ(weight_quant_label(config(std::nullopt, 4)), "4bit");
  EXPECT_EQ(weight_quant_label(config("affine", 8)), "8bit");
  EXPECT_EQ(weight_quant_label(config("mxfp4", 4)), "mxfp4");
  EXPECT_EQ(weight_quant_label(config("mxfp8", 8)), "mxfp8");
  EXPECT_EQ(weight_quant_label(config("nvfp4", 4)), "nvfp4");
  EXPECT_EQ(git_sha_value(std::nullopt), nullptr);
  // Blank text counts as no value, but text with content keeps its surrounding spaces, as the next
  // check shows.
  EXPECT_EQ(git_sha_value(" \t\n"), nullptr);
  EXPECT_EQ(git_sha_value(" abc "), " abc ");
  // JSON has no form for NaN or infinity, so such numbers become null.
  EXPECT_EQ(number_or_null(std::nan("")), nullptr);
  EXPECT_EQ(number_or_null(-std::numeric_limits<double>::infinity()), nullptr);
  EXPECT_EQ(number_or_null(2.5), 2.5);
}

TEST(ToolRecords, ANonFiniteFigureFailsTheRunNamingIt) {
  EXPECT_TRUE(check_finite_figures("ppl", {{"ppl", 3.5}, {"mean_nll", 1.25}}).ok());
  const struct {
    double value;
    const char* message;
  } cases[] = {
      {std::nan(""), "baseline: decode_tps is nan: the run failed and is not recorded"},
      {std::numeric_limits<double>::infinity(), "baseline: decode_tps is inf: the run failed and is not recorded"},
      {-std::numeric_limits<double>::infinity(), "baseline: decode_tps is -inf: the run failed and is not recorded"},
  };
  for (const auto& c : cases) {
    // The last figure is NaN as well, yet the message must name decode_tps: figures are reported
    // in list order and the first bad one decides. The finite load_ms before it is passed over.
    const auto checked = check_finite_figures("baseline", {{"load_ms", 12}, {"decode_tps", c.value}, {"ttft_ms", NAN}});
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().chain().front(), c.message);
  }
}

}  // namespace
}  // namespace tessel::commands
