// The legacy import in one pass: the default prompt first, then the JSONL files under the
// glob's base folder, the Tollgate CSV and the records page, each when the options name it.

#include <algorithm>
#include <system_error>

#include "common/log.h"
#include "common/read_file.h"
#include "common/unicode_case.h"
#include "common/utf8.h"
#include "stages.h"
#include "tessel/metrics/migrate/legacy.h"
#include "tessel/metrics/migrate/tgb_csv.h"

namespace tessel::metrics {
namespace {

// Searched for in the whole path, so a marked folder makes the files under it count as dirty too.
constexpr std::string_view kDirtyMark = "-dirty";

bool is_comment_or_blank(std::string_view line) { return line.empty() || line.starts_with("//"); }

// Every line of a JSONL file after the first that matters goes on after a failure: one bad
// row costs that row only.
void import_jsonl_file(Connection& conn, const std::string& shown, std::string_view text, bool dirty,
                       const PromptByBody& prompt, const MigrateOptions& options, MigrateReport& report,
                       LegacyKeySet& keys) {
  size_t start = 0;
  // Lets start equal the size: a text that ends in a newline gives one more, empty line, which is
  // passed over as blank.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = common::trim_unicode_whitespace(line);
    if (!is_comment_or_blank(line)) {
      ++report.tessel_jsonl_rows_total;
      auto inserted = ingest_jsonl_row(conn, line, dirty, prompt, options, keys);
      if (!inserted.ok()) {
        // A failed row counts as skipped as well as being listed. Each counted row thus ends up as
        // either inserted or skipped, and those two add up to the total.
        report.tessel_jsonl_parse_failures.emplace_back(shown, inserted.error().message());
        ++report.tessel_jsonl_rows_skipped;
      } else if (*inserted) {
        ++report.tessel_jsonl_rows_inserted;
      } else {
        ++report.tessel_jsonl_rows_skipped;
      }
    }
    if (end == text.size()) break;
  }
}

Result<void> migrate_jsonl(Connection& conn, std::string_view glob, const PromptByBody& prompt,
                           const MigrateOptions& options, MigrateReport& report, LegacyKeySet& keys) {
  const std::filesystem::path base = jsonl_base_folder(glob);
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // A missing base folder is no error; the import then has no files. A folder that exists but
  // cannot be walked ends the import.
  if (std::filesystem::exists(base, ec) && !ec) TRY_VOID(walk_jsonl(base, 0, files));
  // Directory order is unspecified, so the sort makes imports repeatable. When two files hold the
  // same run, the one whose path sorts first is stored, with the dirty mark its own path calls
  // for.
  std::sort(files.begin(), files.end());
  report.tessel_jsonl_files_read = files.size();
  for (const std::filesystem::path& path : files) {
    const std::string shown = common::utf8_lossy(path.string());
    auto text = read_text_file(path);
    // An unreadable file is listed as a failure and the remaining files are still imported.
    if (!text.ok()) {
      report.tessel_jsonl_parse_failures.emplace_back(shown, text.error().message());
      continue;
    }
    const bool dirty = shown.find(kDirtyMark) != std::string::npos;
    import_jsonl_file(conn, shown, *text, dirty, prompt, options, report, keys);
  }
  common::log(common::LogLevel::Info, std::string(kLegacyLogTarget), "JSONL migration done",
              {common::LogField::number("files", report.tessel_jsonl_files_read),
               common::LogField::number("inserted", report.tessel_jsonl_rows_inserted),
               common::LogField::number("skipped", report.tessel_jsonl_rows_skipped),
               common::LogField::number("failures", report.tessel_jsonl_parse_failures.size())});
  return {};
}

}  // namespace

namespace {

// Pages the WAL may hold during an import (40 MB at the default page size).
constexpr int64_t kImportCheckpointPages = 10000;

}  // namespace

// Makes automatic checkpoints rarer while the object lives, so that a long import spends less time
// copying the WAL back. If the present setting cannot be read, nothing is changed and the import
// runs with it as it is.
ImportCheckpoints::ImportCheckpoints(Connection& conn) : conn_(conn) {
  auto stmt = conn_.prepare("PRAGMA wal_autocheckpoint");
  if (!stmt.ok() || !stmt->step().value_or(false)) return;
  // Remembered before the change; a set interval_ is also what tells the destructor that there is
  // something to restore.
  interval_ = stmt->int64(0);
  (void)conn_.exec("PRAGMA wal_autocheckpoint = " + std::to_string(kImportCheckpointPages));
}

// Runs on the error returns of migrate_all too. The passive checkpoint moves what it can into the
// database without waiting for readers or writers.
ImportCheckpoints::~ImportCheckpoints() {
  if (!interval_) return;
  (void)conn_.exec("PRAGMA wal_autocheckpoint = " + std::to_string(*interval_));
  (void)conn_.exec("PRAGMA wal_checkpoint(PASSIVE)");
}

// One invalid UTF-8 sequence refuses the whole file, so the callers can cut the text into lines
// and report them without checking again.
common::Result<std::string, std::error_code> read_text_file(const std::filesystem::path& path) {
  std::string text = TRY(common::read_whole_file(path));
  if (!common::is_valid_utf8(text)) return common::fail(std::make_error_code(std::errc::illegal_byte_sequence));
  return text;
}

Result<MigrateReport> migrate_all(Connection& conn, const MigrateOptions& options) {
  MigrateReport report;
  // Read before the connection is touched, so a missing prompt ends the import with the database
  // unchanged.
  const PromptByBody prompt = TRY(read_default_prompt(options.prompts_dir));
  ImportCheckpoints checkpoints(conn);
  // Loaded once and shared by the stages: a run stored by an earlier stage of this pass is
  // recognised like one that was there before.
  LegacyKeySet keys = TRY(LegacyKeySet::load(conn));
  if (options.tessel_glob) TRY_VOID(migrate_jsonl(conn, *options.tessel_glob, prompt, options, report, keys));
  if (options.tgb_csv) TRY_VOID(import_tgb_csv(conn, *options.tgb_csv, prompt, options, report, keys));
  if (options.records_md) migrate_records_md(conn, *options.records_md, prompt, options, report, keys);
  return report;
}

}  // namespace tessel::metrics
