// The Tollgate summary CSV: columns found by header name, one run record per usable row, each
// recorded in its own transaction and keyed so that a second import skips it.

#include "tessel/metrics/migrate/tgb_csv.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "common/log.h"
#include "common/unicode_case.h"
#include "csv_rows.h"
#include "number_text.h"
#include "stages.h"
#include "tessel/metrics/identity.h"
#include "tessel/metrics/migrate/normalize.h"
#include "tessel/metrics/recorder.h"

namespace tessel::metrics {
namespace {


// Only the presence of these headers is required. A row with an empty value in one of them still
// reaches the import and is judged there.
constexpr std::array<std::string_view, 4> kRequiredColumns = {"timestamp_utc", "backend", "model_id", "quant_signature"};

// The metric columns in the order their entries are made.
struct MetricColumn {
  std::string_view column;
  std::string_view metric;
};
// Each pair maps a header name to the name the metric is stored under; decode_tps, for example, is
// recorded as decode_tps_warm.
constexpr std::array<MetricColumn, 7> kMetricColumns = {{
    {"decode_tps", "decode_tps_warm"},
    {"overall_tps", "overall_tps"},
    {"ttft_ms", "ttft_warm_ms"},
    {"itl_p50_ms", "itl_p50_ms"},
    {"itl_p95_ms", "itl_p95_ms"},
    {"peak_rss_mb", "peak_rss_mb"},
    {"task_pass_at_1", "task_pass_at_1"},
}};

// Weight parts that name no weight quantization (an unquantized model, or only its cache).
constexpr std::array<std::string_view, 10> kUnquantizedWeightParts = {
    "bf16", "k8v4", "k8v8", "none", "planar", "turbo4", "turbo8", "bf16 kv", "full ctx cache", "(full ctx cache)"};

// A weight token whose width the files never wrote down.
constexpr std::string_view kWidthlessWeight = "affine";

// Device names of the machine the harness ran on.
constexpr std::array<std::string_view, 2> kHarnessDevices = {"gpu", "m5_max"};
constexpr std::string_view kHarnessHardwareTag = "m5_max_128gb";

// The columns of one file, by the first header field of each name.
class Columns {
 public:
  explicit Columns(const std::vector<std::string>& header) {
    // try_emplace leaves an existing entry alone, so the first of two equal headers wins. Names
    // are compared exactly, with no trimming or case folding here.
    for (size_t i = 0; i < header.size(); ++i) index_.try_emplace(header[i], i);
  }

  bool has(std::string_view name) const { return index_.contains(std::string(name)); }

  // The trimmed value of the column in a row; none when the file has no such column. A row
  // shorter than the header reads its missing fields as empty.
  std::optional<std::string_view> field(const CsvRecord& row, std::string_view name) const {
    auto it = index_.find(std::string(name));
    if (it == index_.end()) return std::nullopt;
    if (it->second >= row.fields.size()) return std::string_view();
    // The view points into the row's own field and is valid only as long as the row is.
    return common::trim_unicode_whitespace(row.fields[it->second]);
  }
  // The value, empty when absent.
  std::string_view text(const CsvRecord& row, std::string_view name) const { return field(row, name).value_or(""); }
  // The value of an optional column; an empty value counts as absent.
  std::optional<std::string> optional(const CsvRecord& row, std::string_view name) const {
    auto value = field(row, name);
    if (!value || value->empty()) return std::nullopt;
    return std::string(*value);
  }

 private:
  std::unordered_map<std::string, size_t> index_;
};

// An absent or empty device takes the tag from the options. "GPU" is lowered to "gpu", found among
// the harness devices and becomes m5_max_128gb; another name is used as it is, in lower case.
std::string hardware_tag(const std::optional<std::string>& device, const MigrateOptions& options) {
  if (!device) return options.hardware_tag;
  std::string tag = common::utf8_to_lower(*device);
  if (std::find(kHarnessDevices.begin(), kHarnessDevices.end(), tag) != kHarnessDevices.end()) return std::string(kHarnessHardwareTag);
  return tag;
}

// The version from its first digit on: "v0.6.2" and "mlx-lm 0.28.1" carry a name before it.
std::string backend_version(const std::string& written) {
  // A version without a digit, such as "nightly", is kept whole.
  const size_t digit = written.find_first_of("0123456789");
  return digit == std::string::npos ? written : written.substr(digit);
}

// A column that is absent, empty or not a number adds no entry and no failure. When nothing is
// left, import skips the row.
std::vector<MetricEntry> metric_entries(const Columns& columns, const CsvRecord& row) {
  std::vector<MetricEntry> entries;
  for (const MetricColumn& m : kMetricColumns) {
    auto value = columns.field(row, m.column);
    if (!value) continue;
    auto number = parse_f64(*value);
    if (!number) continue;
    // A pass rate of zero was the harness's mark of a task it did not run.
    if (m.metric == "task_pass_at_1" && *number == 0.0) continue;
    entries.push_back({std::string(m.metric), *number, std::nullopt});
  }
  return entries;
}

// Hashes the trimmed texts as written, before any normalizing, in the form
// "csv|backend|model_id|quant_signature|timestamp_utc|run_id". A missing run_id column leaves its
// part empty. New spellings in the backend or quant tables therefore do not change the keys of
// runs already imported, but a change to the column list, the order or the separator would, and a
// second import would then record them again.
std::string legacy_key_of(const Columns& columns, const CsvRecord& row) {
  std::string text = "csv";
  for (std::string_view column : {"backend", "model_id", "quant_signature", "timestamp_utc", "run_id"}) {
    text += '|';
    text += columns.text(row, column);
  }
  return hex_sha256(text);
}

// A row counts as failed only on "0" or "false" in any letter case. An absent or empty value, or
// some other word, lets it through.
bool is_failed_run(const std::optional<std::string>& success) {
  if (!success) return false;
  const std::string folded = common::utf8_to_lower(*success);
  return folded == "0" || folded == "false";
}

// What became of one data row.
enum class RowOutcome { Inserted, Skipped };

// Takes the rows of one file one at a time and converts, records and counts each. The prompt,
// options, report and keys are held by reference and must outlive the object; the columns are its
// own.
class CsvImport {
 public:
  CsvImport(Connection& conn, const PromptByBody& prompt, const MigrateOptions& options, MigrateReport& report,
            LegacyKeySet& keys, Columns columns)
      : recorder_(conn, options.inserted_by, true),
        prompt_(prompt),
        options_(options),
        report_(report),
        keys_(keys),
        columns_(std::move(columns)) {}

  // Each row that comes back adds one to the total and one to either inserted or skipped. A
  // failure counts as skipped and also leaves an entry in tgb_csv_parse_failures, so the failures
  // are a part of the skipped rows and not a third group.
  void row(uint64_t line, const CsvRecord& row) {
    ++report_.tgb_csv_rows_total;
    const RowOutcome outcome = import(line, row);
    if (outcome == RowOutcome::Inserted) {
      ++report_.tgb_csv_rows_inserted;
    } else {
      ++report_.tgb_csv_rows_skipped;
    }
  }

 private:
  RowOutcome failed(uint64_t line, std::string message) {
    report_.tgb_csv_parse_failures.emplace_back(line, std::move(message));
    return RowOutcome::Skipped;
  }

  // The order of the checks decides what is reported. A read fault comes before any field is used,
  // then runs marked as failed and rows already known leave silently, so a second import does not
  // report them again. Only after that can a bad backend or model become a failure entry.
  RowOutcome import(uint64_t line, const CsvRecord& row) {
    if (row.fault) return failed(line, "CSV read error: " + *row.fault);
    if (is_failed_run(columns_.optional(row, "success"))) return RowOutcome::Skipped;

    const std::string key = legacy_key_of(columns_, row);
    if (keys_.contains(key)) return RowOutcome::Skipped;

    const std::string_view backend_text = columns_.text(row, "backend");
    auto backend = normalize_csv_backend(backend_text);
    if (!backend) return failed(line, "unknown backend: " + std::string(backend_text));
    auto model = split_model_path(columns_.text(row, "model_id"));
    if (!model.ok()) return failed(line, "model_id parse: " + model.error().message());

    const QuantSignature signature = split_quant_signature(columns_.text(row, "quant_signature"));
    const std::string weight = normalize_weight_quant(signature.weight);
    const std::string kv = normalize_kv_quant(signature.kv);
    // An unknown weight or KV setting is a logged skip, unlike a bad backend or model: it adds to
    // the skipped count but leaves no entry among the parse failures.
    if (!canonicalize("weight_quant", weight, kAllowedWeightQuants).ok()) {
      common::log(common::LogLevel::Warn, std::string(kLegacyLogTarget), "unknown weight_quant; skipping CSV row",
                  {common::LogField::number("line", line), {"weight_quant", weight}});
      return RowOutcome::Skipped;
    }
    if (!canonicalize_kv_quant(kv).ok()) {
      common::log(common::LogLevel::Warn, std::string(kLegacyLogTarget), "unknown kv_quant; skipping CSV row",
                  {common::LogField::number("line", line), {"kv_quant", kv}});
      return RowOutcome::Skipped;
    }

    RunRecord r;
    r.backend = std::move(*backend);
    if (auto version = columns_.optional(row, "backend_version")) r.backend_version = backend_version(*version);
    r.model_namespace = std::move(model->model_namespace);
    r.model = std::move(model->model);
    r.weight_quant = weight;
    r.kv_quant = kv;
    r.ctx_max = kLegacyCtxMax;
    auto prompt_tokens = columns_.optional(row, "prompt_tokens");
    // A count that does not parse ends up the same as a missing one: "4096.0" gives no value here,
    // and resolve_prompt_ref then files the run under the default prompt.
    r.prompt_tokens = prompt_tokens ? parse_i64(*prompt_tokens) : std::nullopt;
    r.prompt = resolve_prompt_ref(r.prompt_tokens, prompt_);
    r.ts_utc = std::string(columns_.text(row, "timestamp_utc"));
    r.hardware_tag = hardware_tag(columns_.optional(row, "device"), options_);
    auto max_tokens = columns_.optional(row, "max_tokens");
    r.max_tokens = max_tokens ? parse_i64(*max_tokens) : std::nullopt;
    r.temperature = 0.0;
    r.seed = 0;
    r.output_first_64 = columns_.optional(row, "output_first_64");
    // The note must start with the marker and the key, since the next import finds the run by
    // these first characters.
    r.notes = std::string(kLegacyKeyMarker) + key + "; migrated from TGB summary.csv";
    r.metrics = metric_entries(columns_, row);
    // A run without a single metric is skipped silently, and its key stays out of the set.
    if (r.metrics.empty()) return RowOutcome::Skipped;

    auto recorded = recorder_.record_run(r);
    if (!recorded.ok()) return failed(line, "record_run: " + recorded.error().message());
    // Added after the recording succeeded, so a later row of this file with the same key is
    // skipped, while the key of a rejected row stays free.
    keys_.insert(key);
    return RowOutcome::Inserted;
  }

  Recorder recorder_;
  const PromptByBody& prompt_;
  const MigrateOptions& options_;
  MigrateReport& report_;
  LegacyKeySet& keys_;
  Columns columns_;
};

}  // namespace

// Cuts the signature at the first parenthesis, then at the first slash: "4bit / turbo4 (test)"
// gives weight "4bit" and KV "turbo4". Without a slash the whole text is the weight and the KV
// part is "none". With more slashes, all after the first belongs to the KV part, so "a/b/c" gives
// "a" and "b/c".
QuantSignature split_quant_signature(std::string_view signature) {
  const std::string_view before_remark = common::trim_unicode_whitespace(signature.substr(0, signature.find('(')));
  const size_t slash = before_remark.find('/');
  if (slash == std::string_view::npos) return {std::string(before_remark), "none"};
  return {std::string(common::trim_unicode_whitespace(before_remark.substr(0, slash))),
          std::string(common::trim_unicode_whitespace(before_remark.substr(slash + 1)))};
}

std::string normalize_weight_quant(std::string_view weight_part) {
  const std::string folded = common::utf8_to_lower(common::trim_unicode_whitespace(weight_part));
  if (std::find(kUnquantizedWeightParts.begin(), kUnquantizedWeightParts.end(), folded) != kUnquantizedWeightParts.end())
    return "bf16";
  // Known labels have to be taken before the inference, which looks for endings with a separator:
  // a bare "4bit" has no "-4bit" or "_4bit" in it and would come out as bf16.
  if (std::find(kAllowedWeightQuants.begin(), kAllowedWeightQuants.end(), folded) != kAllowedWeightQuants.end()) return folded;
  // Returned unchanged for the same reason, which leaves the decision to the check against the
  // allowed weights in import.
  if (folded == kWidthlessWeight) return folded;
  // What is left is read like a model name: "custom-4bit" gives "4bit", and a text that no rule
  // matches gives "bf16".
  return std::string(infer_weight_quant_from_model(folded));
}

// No count, or exactly 4096, means the default prompt with the import's note. Another count gets a
// placeholder prompt of its own: 512 gives the name "legacy_unknown_512".
PromptByBody resolve_prompt_ref(std::optional<int64_t> prompt_tokens, const PromptByBody& default_prompt) {
  if (!prompt_tokens || *prompt_tokens == kLegacyPromptTokens) {
    return prompt_with_note(default_prompt, kLegacyPromptNote);
  }
  const std::string n = std::to_string(*prompt_tokens);
  PromptByBody prompt;
  prompt.name = "legacy_unknown_" + n;
  // The count is part of the body, so rows with different counts never share a body and rows with
  // the same count always do.
  prompt.body = "<UNKNOWN BODY: legacy TGB row, prompt_tokens=" + n + ">";
  prompt.notes = "prompt_tokens=" + n + " from row; unknown prompt; flag for cleanup";
  prompt.tokens_approx = *prompt_tokens;
  return prompt;
}

// The key set must already hold the database's keys, because duplicates are looked up only there.
// Header errors return before any row is recorded. A read error further down returns at once, but
// the rows before it stay recorded and counted in the report.
Result<void> import_tgb_csv(Connection& conn, const std::filesystem::path& path, const PromptByBody& default_prompt,
                            const MigrateOptions& options, MigrateReport& report, LegacyKeySet& keys) {
  CsvRows rows = TRY(CsvRows::open(path));
  auto header = TRY(rows.next());
  if (header && header->fault) return common::fail(Error::schema("CSV header error: " + *header->fault));
  // An empty file has no header and gives an empty column set, so it fails below with "CSV missing
  // timestamp_utc".
  Columns columns(header ? header->fields : std::vector<std::string>{});
  for (std::string_view required : kRequiredColumns)
    if (!columns.has(required)) return common::fail(Error::schema("CSV missing " + std::string(required)));

  CsvImport import(conn, default_prompt, options, report, keys, std::move(columns));
  for (uint64_t line = 2;; ++line) {
    auto row = TRY(rows.next());
    if (!row) break;
    import.row(line, *row);
  }
  common::log(common::LogLevel::Info, std::string(kLegacyLogTarget), "TGB CSV migration done",
              {common::LogField::number("inserted", report.tgb_csv_rows_inserted),
               common::LogField::number("skipped", report.tgb_csv_rows_skipped),
               common::LogField::number("failures", report.tgb_csv_parse_failures.size())});
  return {};
}

Result<void> migrate_tgb_csv(Connection& conn, const std::filesystem::path& path, const PromptByBody& default_prompt,
                             const MigrateOptions& options, MigrateReport& report) {
  // Declared first so that it is destroyed last, after the import has returned, whether that ended
  // well or in an error.
  ImportCheckpoints checkpoints(conn);
  LegacyKeySet keys = TRY(LegacyKeySet::load(conn));
  return import_tgb_csv(conn, path, default_prompt, options, report, keys);
}

}  // namespace tessel::metrics
