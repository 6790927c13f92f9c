// The buffer record of the earlier bench scripts, its conversion into the current form, and
// the order in which a record text is recognised.

#include <utility>

#include "common/json_record.h"
#include "tessel/metrics/legacy_ingest.h"
#include "utf8_text.h"

namespace common::json {

using tessel::metrics::LegacyObservation;
using tessel::metrics::LegacyRunRecord;

// The value is required in the object form as well, unlike in MetricEntry, where it may be left
// out.
template <>
const Record<LegacyObservation>& json_record<LegacyObservation>() {
  // The array form is exactly [metric, value]: both are required, so a shorter or longer
  // array fails on its length.
  static const auto record = Record<LegacyObservation>("LegacyObservation")
                                 .positional()
                                 .required("metric", &LegacyObservation::metric)
                                 .required("value", &LegacyObservation::value);
  return record;
}

template <>
const Record<LegacyRunRecord>& json_record<LegacyRunRecord>() {
  using R = LegacyRunRecord;
  // The old names model_name, max_ctx and observations stand where the current record has model,
  // ctx_max and metrics. The form is not positional, and it has no hardware tag or prompt name;
  // to_run_record supplies both.
  static const auto record = Record<R>("LegacyRunRecord")
                                 .required("backend", &R::backend)
                                 .optional("backend_version", &R::backend_version)
                                 .required("model_namespace", &R::model_namespace)
                                 .required("model_name", &R::model_name)
                                 .required("weight_quant", &R::weight_quant)
                                 .required("kv_quant", &R::kv_quant)
                                 .required("max_ctx", &R::max_ctx)
                                 .optional("prompt_body", &R::prompt_body)
                                 .required("ts_utc", &R::ts_utc)
                                 .optional("git_sha", &R::git_sha)
                                 .optional("prompt_tokens", &R::prompt_tokens)
                                 .optional("max_tokens", &R::max_tokens)
                                 .required("observations", &R::observations)
                                 .defaulted("first_32_tokens", &R::first_32_tokens);
  return record;
}

}  // namespace common::json

namespace tessel::metrics {
namespace {

constexpr size_t kMaxDepth = 128;  // as deep as a current record may nest
// The limit handed to utf8_prefix for output_first_64. It applies to the joined text, not to the
// number of tokens.
constexpr size_t kFirstTokensChars = 64;

// The older scripts' names of metrics that the registry knows under another name.
struct MetricRename {
  std::string_view legacy;
  std::string_view current;
};
// Names are compared exactly, and one that is not listed passes through unchanged. So "ttft_ms"
// becomes "ttft_warm_ms", and a name the registry does not know is left for validate_with to
// refuse.
constexpr MetricRename kMetricRenames[] = {
    {"ttft_ms", "ttft_warm_ms"},
    {"decode_tps", "decode_tps_warm"},
};

std::string current_metric_name(const std::string& legacy) {
  for (const MetricRename& rename : kMetricRenames)
    if (rename.legacy == legacy) return std::string(rename.current);
  return legacy;
}

common::json::JsonParseOptions parse_options() {
  common::json::JsonParseOptions options;
  options.max_depth = kMaxDepth;
  return options;
}

// Whether the text is a JSON object with a top-level key model_name, whatever its value.
bool names_a_legacy_model(std::string_view text) {
  // Text that does not parse counts as not legacy, and the failure is dropped here;
  // recognize_run_record still has the error of its own first read to report.
  auto tree = common::json::parse_tree(text, parse_options());
  return tree.ok() && tree->is_object() && tree->find("model_name") != nullptr;
}

// The error is a variant in which index 0 holds a read failure and index 1 a validation failure.
// It is wrapped by hand because validate_with returns a different error type from this function.
common::Result<RecognizedRecord, RecognitionError> validated(RecordForm form, RunRecord record) {
  auto valid = record.validate_with(false);
  if (!valid.ok()) return common::fail(RecognitionError(std::in_place_index<1>, std::move(valid).error()));
  return RecognizedRecord{form, std::move(record)};
}

}  // namespace

common::Result<LegacyRunRecord, RecordReadError> LegacyRunRecord::from_json_text(std::string_view text) {
  return common::json::read_json<LegacyRunRecord>(text, parse_options());
}

// Fills a current record without checking it; recognize_run_record passes the result to
// validated().
RunRecord LegacyRunRecord::to_run_record() const {
  RunRecord r;
  // The converted record has the current layout, so it declares the current version whatever its
  // source was.
  r.schema_version = kRunRecordVersion;
  r.backend = backend;
  r.backend_version = backend_version;
  r.model_namespace = model_namespace;
  r.model = model_name;
  r.weight_quant = weight_quant;
  r.kv_quant = kv_quant == "bf16" ? "none" : kv_quant;
  r.ctx_max = max_ctx;
  PromptByBody prompt;
  prompt.name = "longctx_4k";
  if (prompt_body) {
    prompt.body = *prompt_body;
  } else {
    // The placeholder keeps the body from being null, which validate_prompt would refuse, and the
    // note tells such a record from one with a real prompt.
    prompt.body = "<legacy buffer record — prompt body not captured>";
    prompt.notes = "legacy: bench script did not capture prompt_body";
  }
  r.prompt = std::move(prompt);
  r.ts_utc = ts_utc;
  r.git_sha = git_sha;
  // The old form carries no hardware tag and validation refuses an empty one. The value is the
  // same text as kDefaultHardwareTag in identity.cpp, but the environment variable read there has
  // no effect here.
  r.hardware_tag = "m5_max_128gb";
  r.prompt_tokens = prompt_tokens;
  r.max_tokens = max_tokens;

  std::string tokens;
  // The flag is needed because a token may be empty: ["", "a"] joins to " a", which a test for
  // empty text would get wrong. It also tells a list without strings, which leaves the output
  // absent, from one holding only an empty string, which sets it to empty text.
  bool any_token = false;
  for (const nlohmann::ordered_json& token : first_32_tokens) {
    if (!token.is_string()) continue;
    if (any_token) tokens += ' ';
    tokens += token.get_ref<const std::string&>();
    any_token = true;
  }
  if (any_token) r.output_first_64 = std::string(utf8_prefix(tokens, kFirstTokensChars));

  r.description = "ingested from legacy buffer (schema pre-§8.5)";
  // The last member stays empty because the old observations have no stddev.
  for (const LegacyObservation& o : observations) r.metrics.push_back({current_metric_name(o.metric), o.value, {}});
  return r;
}

common::Result<RecognizedRecord, RecognitionError> recognize_run_record(std::string_view text) {
  // The current form is tried first, so a record that reads and validates as current is never
  // converted. Its result is kept, as its error may be the one reported at the end.
  auto current = RunRecord::from_json_text(text);
  if (current.ok()) {
    auto valid = current->validate_with(false);
    if (valid.ok()) return RecognizedRecord{RecordForm::Current, std::move(current).value()};
    // A Tollgate file can read as a current record and only then fail validation (its
    // harness's backend names, a compound weight_quant, kv "bf16").
    if (auto converted = try_parse_tgb(text)) return validated(RecordForm::Tollgate, std::move(*converted));
    // The text did read as a current record and no other form claimed it, so the validation
    // failure says more than a read failure would.
    return common::fail(RecognitionError(std::in_place_index<1>, std::move(valid).error()));
  }
  if (names_a_legacy_model(text)) {
    auto legacy = LegacyRunRecord::from_json_text(text);
    // A legacy record that fails to read or has no observations is not reported here; the text
    // goes on to the last form. One that converts is final, even if its validation then fails.
    if (legacy.ok() && !legacy->observations.empty()) return validated(RecordForm::LegacyBuffer, legacy->to_run_record());
  }
  if (auto converted = try_parse_tgb(text)) return validated(RecordForm::Tollgate, std::move(*converted));
  // When no form fits, the error is the one from reading the text as a current record, not one
  // from the legacy attempt.
  return common::fail(RecognitionError(std::in_place_index<0>, std::move(current).error()));
}

}  // namespace tessel::metrics
