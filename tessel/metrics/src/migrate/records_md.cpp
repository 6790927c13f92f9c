// The records page: per model section ("### `name`"), a table of backends with their KV
// setting and decode speed, each row one run.

#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/unicode_case.h"
#include "number_text.h"
#include "stages.h"
#include "tessel/metrics/identity.h"
#include "tessel/metrics/migrate/normalize.h"
#include "tessel/metrics/recorder.h"
#include "utf8_text.h"

namespace tessel::metrics {
namespace {

constexpr std::string_view kSectionStart = "### `";
constexpr std::string_view kSource = "migrated from BENCHMARK_RECORDS.md";
// The page holds no times or revisions; every run of it gets these.
constexpr std::string_view kPageTimestamp = "2026-01-01T00:00:00Z";
constexpr std::string_view kPageGitSha = "imported-from-records-md";
constexpr int64_t kMaxTokens = 32;

// The section a heading line names, or none when it leaves the section as it was.
std::optional<std::string> section_name(std::string_view line) {
  // The line must start with kSectionStart, as the caller has checked; on a shorter line substr
  // would throw.
  const std::string_view rest = line.substr(kSectionStart.size());
  if (rest.ends_with('`')) return std::string(rest.substr(0, rest.size() - 1));
  // For a heading with text after the name: "### `org/model` (8 bit)" gives "org/model". Without a
  // closing backtick the whole rest is the name.
  const std::string_view name = common::trim_unicode_whitespace(rest.substr(0, rest.find('`')));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// Leaves out the separator and header lines by looking anywhere in the line, so a data row that
// contains "---" or "Backend" in some cell is left out too.
bool is_table_row(std::string_view line) {
  return line.starts_with('|') && line.find("---") == std::string_view::npos && line.find("Backend") == std::string_view::npos;
}

// Empty pieces are dropped, which removes those outside the outer bars but also moves later cells
// forward: "| ollama | | 41 |" yields two cells, and the caller then skips the row for having
// fewer than three.
std::vector<std::string_view> cells_of(std::string_view line) {
  std::vector<std::string_view> cells;
  size_t start = 0;
  for (;;) {
    const size_t bar = line.find('|', start);
    // With no bar left, bar is npos and the count is still larger than what remains, so substr
    // takes the rest of the line.
    const std::string_view cell = common::trim_unicode_whitespace(line.substr(start, bar - start));
    if (!cell.empty()) cells.push_back(cell);
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return cells;
}

// The lines of a text: split at line feeds, a carriage return before each removed, trimmed.
template <class F>
void for_each_line(std::string_view text, F&& fn) {
  size_t start = 0;
  // The comparison includes the end, so an empty text, or one that ends in a line feed, still
  // hands fn a last empty line.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    fn(common::trim_unicode_whitespace(line));
    if (end == text.size()) break;
    start = end + 1;
  }
}

// A table row's run and its key; none when the row does not convert or is known already.
struct PageRun {
  std::string key;
  RunRecord record;
};

// Reads cells 0 to 2 without checking, so the caller must pass at least three. Each conversion
// that fails ends the row without a log line.
std::optional<PageRun> page_run(const std::vector<std::string_view>& cells, const std::string& section,
                                const PromptByBody& prompt, const MigrateOptions& options, const LegacyKeySet& keys) {
  auto value = parse_f64(first_word(cells[2]));
  if (!value) return std::nullopt;
  auto backend = normalize_csv_backend(cells[0]);
  if (!backend) return std::nullopt;
  auto model = split_model_path("/legacy/" + section);
  if (!model.ok()) return std::nullopt;
  const std::string_view weight = infer_weight_quant_from_model(model->model);
  const std::string kv = normalize_kv_quant(cells[1]);
  if (!canonicalize_kv_quant(kv).ok()) return std::nullopt;
  PageRun run;
  // The key leaves out the speed, so two rows with the same backend, model, weight and KV setting
  // are one run: the first recorded stays, and a changed speed on the page is not imported again.
  // The leading "records_md" keeps these texts apart from those of the CSV import. Any change to
  // the parts or their order gives new keys, and runs imported before would be recorded twice.
  run.key = hex_sha256("records_md|" + *backend + "|" + model->model_namespace + "|" + model->model + "|" +
                       std::string(weight) + "|" + kv);
  if (keys.contains(run.key)) return std::nullopt;

  // The moves below empty backend and model, so they have to come after the key is built from
  // them.
  RunRecord& r = run.record;
  r.backend = std::move(*backend);
  r.model_namespace = std::move(model->model_namespace);
  r.model = std::move(model->model);
  r.weight_quant = std::string(weight);
  r.kv_quant = kv;
  r.ctx_max = kLegacyCtxMax;
  r.prompt = prompt_with_note(prompt, kSource);
  r.ts_utc = std::string(kPageTimestamp);
  r.git_sha = std::string(kPageGitSha);
  r.hardware_tag = options.hardware_tag;
  r.prompt_tokens = kLegacyPromptTokens;
  r.max_tokens = kMaxTokens;
  r.temperature = 0.0;
  r.seed = 0;
  // The marker must open the note with the key right behind it, because LegacyKeySet::load cuts
  // the key out by position.
  r.notes = std::string(kLegacyKeyMarker) + run.key + "; " + std::string(kSource);
  r.description = std::string(kSource);
  r.metrics.push_back({"decode_tps_warm", *value, std::nullopt});
  return run;
}

}  // namespace

// Returns nothing because no failure here stops the import: an unreadable page or a rejected row
// is logged as a warning and the work goes on.
void migrate_records_md(Connection& conn, const std::filesystem::path& path, const PromptByBody& prompt,
                        const MigrateOptions& options, MigrateReport& report, LegacyKeySet& keys) {
  auto text = read_text_file(path);
  if (!text.ok()) {
    common::log(common::LogLevel::Warn, std::string(kLegacyLogTarget),
                "BENCHMARK_RECORDS.md not readable: " + text.error().message() + "; skipping fallback");
    return;
  }
  Recorder recorder(conn, options.inserted_by, true);
  std::optional<std::string> section;
  for_each_line(*text, [&](std::string_view line) {
    if (line.starts_with(kSectionStart)) {
      if (auto name = section_name(line)) section = std::move(name);
      return;
    }
    // A table row before the first named section has no model to belong to and is ignored.
    if (!section || !is_table_row(line)) return;
    const std::vector<std::string_view> cells = cells_of(line);
    if (cells.size() < 3) return;
    auto run = page_run(cells, *section, prompt, options, keys);
    if (!run) return;
    auto recorded = recorder.record_run(run->record);
    if (!recorded.ok()) {
      common::log(common::LogLevel::Warn, std::string(kLegacyLogTarget), "MD fallback row rejected",
                  {{"legacy_key", run->key}, {"error", recorded.error().message()}});
      return;
    }
    // Entered only after the run is recorded, so a rejected row does not block a later row with
    // the same key.
    keys.insert(run->key);
    ++report.records_md_cells_added;
  });
  common::log(common::LogLevel::Info, std::string(kLegacyLogTarget), "MD fallback migration done",
              {common::LogField::number("added", report.records_md_cells_added)});
}

}  // namespace tessel::metrics
