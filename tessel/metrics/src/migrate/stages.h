#pragma once
// What the stages of the legacy import share beyond the public interface: the log target,
// the fixed values of imported runs, and the records-page stage, which only the driver runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.h"
#include "tessel/metrics/migrate/legacy.h"

namespace tessel::metrics {

inline constexpr std::string_view kLegacyLogTarget = "tessel_metrics::migrate::legacy";

// The old runs measured the long-context prompt, 4096 tokens, in a context of 8192.
inline constexpr int64_t kLegacyPromptTokens = 4096;
inline constexpr int64_t kLegacyCtxMax = 8192;

// The prompt note of a run filed under the default prompt by its token count.
inline constexpr std::string_view kLegacyPromptNote = "legacy-import: prompt_tokens=4096 → longctx_4k.json per §7.3";

// The default prompt with a note of its own in place of the file's.
inline PromptByBody prompt_with_note(const PromptByBody& prompt, std::string_view note) {
  PromptByBody copy = prompt;
  copy.notes = std::string(note);
  return copy;
}

// A whole file as UTF-8 text; a file that is not UTF-8 fails like an unreadable one, with
// the system's "Invalid or incomplete multibyte or wide character".
common::Result<std::string, std::error_code> read_text_file(const std::filesystem::path& path);

// Lets the WAL grow while an import writes, and checkpoints once when it is done. Each run
// is its own transaction, so the usual interval would checkpoint every few dozen runs, each
// time syncing the database file and copying back the same hot index pages; the import then
// spent more time in checkpoints than in its inserts. The connection's own interval is put
// back afterwards. Failures only cost speed and are ignored.
class ImportCheckpoints {
 public:
  explicit ImportCheckpoints(Connection& conn);
  ~ImportCheckpoints();
  ImportCheckpoints(const ImportCheckpoints&) = delete;
  ImportCheckpoints& operator=(const ImportCheckpoints&) = delete;

 private:
  Connection& conn_;
  std::optional<int64_t> interval_;  // the connection's interval in pages, when it could be read
};

// migrate_tgb_csv with the import's key set, which it checks and keeps current.
Result<void> import_tgb_csv(Connection& conn, const std::filesystem::path& path, const PromptByBody& default_prompt,
                            const MigrateOptions& options, MigrateReport& report, LegacyKeySet& keys);

// Imports the records page: one run per table row under a model section, counted in
// records_md_cells_added. A page that cannot be read is logged and skipped; rows that do
// not convert or are known already are skipped silently.
void migrate_records_md(Connection& conn, const std::filesystem::path& path, const PromptByBody& prompt,
                        const MigrateOptions& options, MigrateReport& report, LegacyKeySet& keys);

}  // namespace tessel::metrics
