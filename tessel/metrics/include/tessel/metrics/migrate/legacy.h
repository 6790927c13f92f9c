#pragma once
// The one-time import of older benchmark results: tessel's earlier line-delimited JSON runs,
// the Tollgate harness's summary CSV and the records page in markdown, each old row turned
// into a run record and written through the run recorder. Every imported run carries a legacy
// key (a digest of what identifies its old row) at the start of its notes, so an import run
// again over the same files records nothing new.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessel/metrics/error.h"
#include "tessel/metrics/ingest.h"
#include "tessel/metrics/schema.h"

namespace tessel::metrics {

struct MigrateOptions {
  std::string hardware_tag;               // written into every imported run
  std::filesystem::path prompts_dir;      // holds longctx_4k.json
  std::string inserted_by;                // the writer name of every imported observation
  std::optional<std::string> tessel_glob; // only its base folder is used
  std::optional<std::filesystem::path> tgb_csv;
  std::optional<std::filesystem::path> records_md;
};

struct MigrateReport {
  std::vector<std::pair<std::string, std::string>> tessel_jsonl_parse_failures;  // (file, message)
  std::vector<std::pair<uint64_t, std::string>> tgb_csv_parse_failures;         // (line, message)
  uint64_t tessel_jsonl_files_read = 0;
  uint64_t tessel_jsonl_rows_total = 0;  // blank and comment lines not counted
  uint64_t tessel_jsonl_rows_inserted = 0;
  uint64_t tessel_jsonl_rows_skipped = 0;  // duplicates and failed rows
  uint64_t tgb_csv_rows_total = 0;
  uint64_t tgb_csv_rows_inserted = 0;
  uint64_t tgb_csv_rows_skipped = 0;
  uint64_t records_md_cells_added = 0;

  // One compact JSON object of the ten counts (each failure list as its length), keys in
  // declaration order starting with tessel_jsonl_files_read; no line break.
  std::string to_json_line() const;
};

// What the notes of an imported run begin with, followed by its 64-digit legacy key.
inline constexpr std::string_view kLegacyKeyMarker = "legacy_run_key=";

// The prompt every imported run is filed under, built from the prompt file's document: the
// member "name" when a string (else "longctx_4k"), "messages" when an array (else the whole
// document) as the body, "notes" when a string, "tokens_approx" when an integer within 64 bits.
PromptByBody default_prompt_from_document(const nlohmann::ordered_json& document);

// Reads prompts_dir/longctx_4k.json into the default prompt. Io "reading prompt file {}: {}"
// when it cannot be read, Schema "prompt file {} is not valid JSON: {}" when it does not parse.
Result<PromptByBody> read_default_prompt(const std::filesystem::path& prompts_dir);

// Whether some observation's notes begin with the marker and the key, with SQLite's LIKE
// (ASCII letters in any case, "_" any one character). One scan of the unindexed notes.
Result<bool> observation_exists_by_legacy_key(Connection& conn, std::string_view key);

// The legacy keys already in the database, read with one scan and kept current by the
// import as it records runs, so that the duplicate check of every row is a lookup instead of
// a scan of the observations. Answers exactly as observation_exists_by_legacy_key does while
// only this import writes.
class LegacyKeySet {
 public:
  static Result<LegacyKeySet> load(Connection& conn);

  bool contains(std::string_view key) const;
  void insert(std::string_view key);

 private:
  std::unordered_set<std::string> keys_;  // ASCII lower case, as LIKE compares them
};

// Imports what the options name, in order: the JSONL files under the glob's base folder, the
// Tollgate CSV, the records page. Each run is written in its own transaction; an error ends
// the import and leaves the runs written before it in place.
Result<MigrateReport> migrate_all(Connection& conn, const MigrateOptions& options);

// The folder a glob's files are searched in: the text before its first "**" (trailing
// slashes removed), else before its last "/", else ".".
std::filesystem::path jsonl_base_folder(std::string_view glob);

// Appends every file with the extension "jsonl" (exact case) in the folder and its
// subfolders down to depth 3 (the folder itself is depth `depth`), in listing order.
Result<void> walk_jsonl(const std::filesystem::path& folder, int depth, std::vector<std::filesystem::path>& files);

// Imports one line of an older JSONL file: true when recorded, false when its key is known.
// `dirty` marks the git revision of a row from a file of a dirty build. Schema "JSONL parse
// error: …" for a line that does not read; the recorder's and the identity rules' errors pass
// through.
Result<bool> ingest_jsonl_row(Connection& conn, std::string_view line, bool dirty, const PromptByBody& prompt,
                              const MigrateOptions& options, LegacyKeySet& keys);

}  // namespace tessel::metrics
