// Reading run records from JSON with the record reader's rules and failure texts.

#include <utility>

#include "common/json_read.h"
#include "tessel/metrics/ingest.h"

namespace tessel::metrics {
namespace {

namespace json = common::json;
using json::FieldReadFn;
using json::FieldSpec;
using json::JsonResult;
using json::JsonValue;
using json::StructSpec;

// Deepest nesting a record text may have; one level more fails with "recursion limit exceeded".
constexpr size_t kMaxDepth = 128;

template <class T, class Read>
FieldReadFn into(T& slot, Read read) {
  return [&slot, read](const JsonValue& v) -> JsonResult<void> {
    slot = TRY(read(v));
    return {};
  };
}

// Optional fields take null as absent.
template <class T, class Read>
FieldReadFn into_optional(std::optional<T>& slot, Read read) {
  return [&slot, read](const JsonValue& v) -> JsonResult<void> {
    if (v.is_null()) {
      slot.reset();
      return {};
    }
    slot = TRY(read(v));
    return {};
  };
}

JsonResult<MetricEntry> read_metric_entry(const JsonValue& value) {
  // The positional form needs at least the name and the value.
  if (value.is_array() && value.items.size() < 2)
    return common::fail(json::invalid_length(value.items.size(), "struct MetricEntry with 3 elements", value.end));
  MetricEntry entry;
  const FieldSpec fields[] = {
      {"name", true, into(entry.name, json::read_string)},
      {"value", false, into_optional(entry.value, json::read_f64)},
      {"stddev", false, into_optional(entry.stddev, json::read_f64)},
  };
  TRY_VOID(json::read_struct(value, StructSpec{"MetricEntry", true}, fields));
  return entry;
}

JsonResult<std::vector<MetricEntry>> read_metrics(const JsonValue& value) {
  std::vector<MetricEntry> entries;
  TRY_VOID(json::read_items(value, [&](const JsonValue& item) -> JsonResult<void> {
    entries.push_back(TRY(read_metric_entry(item)));
    return {};
  }));
  return entries;
}

JsonResult<PromptByBody> read_prompt_by_body(const JsonValue& value) {
  PromptByBody prompt;
  const FieldSpec fields[] = {
      {"name", true, into(prompt.name, json::read_string)},
      {"body", true,
       [&prompt](const JsonValue& v) -> JsonResult<void> {
         prompt.body = json::to_ordered_json(v);
         return {};
       }},
      {"notes", false, into_optional(prompt.notes, json::read_string)},
      {"tokens_approx", false, into_optional(prompt.tokens_approx, json::read_i64)},
  };
  TRY_VOID(json::read_struct(value, StructSpec{"variant PromptRef::ByBody"}, fields));
  return prompt;
}

JsonResult<PromptBySha256> read_prompt_by_sha256(const JsonValue& value) {
  PromptBySha256 prompt;
  const FieldSpec fields[] = {{"sha256", true, into(prompt.sha256, json::read_string)}};
  TRY_VOID(json::read_struct(value, StructSpec{"variant PromptRef::BySha256"}, fields));
  return prompt;
}

// Untagged: the first form that reads wins; the forms' own failures are not reported.
JsonResult<PromptRef> read_prompt(const JsonValue& value) {
  if (auto by_body = read_prompt_by_body(value); by_body.ok()) return PromptRef(std::move(by_body).value());
  if (auto by_sha = read_prompt_by_sha256(value); by_sha.ok()) return PromptRef(std::move(by_sha).value());
  return common::fail(json::data_error("data did not match any variant of untagged enum PromptRef", value.end));
}

JsonResult<RunRecord> read_run_record(const JsonValue& value) {
  RunRecord r;
  const FieldSpec fields[] = {
      {"schema_version", false, into(r.schema_version, json::read_u32)},
      {"backend", true, into(r.backend, json::read_string)},
      {"backend_version", false, into_optional(r.backend_version, json::read_string)},
      {"model_namespace", true, into(r.model_namespace, json::read_string)},
      {"model", true, into(r.model, json::read_string), "model_id"},
      {"weight_quant", true, into(r.weight_quant, json::read_string)},
      {"kv_quant", true, into(r.kv_quant, json::read_string)},
      {"ctx_max", true, into(r.ctx_max, json::read_i64)},
      {"prompt", true, into(r.prompt, read_prompt)},
      {"ts_utc", true, into(r.ts_utc, json::read_string)},
      {"git_sha", false, into_optional(r.git_sha, json::read_string)},
      {"build_profile", false, into_optional(r.build_profile, json::read_string)},
      {"hardware_tag", true, into(r.hardware_tag, json::read_string)},
      {"prompt_tokens", false, into_optional(r.prompt_tokens, json::read_i64)},
      {"max_tokens", false, into_optional(r.max_tokens, json::read_i64)},
      {"temperature", false, into_optional(r.temperature, json::read_f64)},
      {"seed", false, into_optional(r.seed, json::read_i64)},
      {"n_warmups", false, into_optional(r.n_warmups, json::read_i64)},
      {"n_measure", false, into_optional(r.n_measure, json::read_i64)},
      {"output_first_64", false, into_optional(r.output_first_64, json::read_string)},
      {"notes", false, into_optional(r.notes, json::read_string)},
      {"description", false, into_optional(r.description, json::read_string)},
      {"metrics", true, into(r.metrics, read_metrics)},
  };
  TRY_VOID(json::read_struct(value, StructSpec{"RunRecord", true}, fields));
  return r;
}

}  // namespace

common::Result<RunRecord, RecordReadError> RunRecord::from_json_text(std::string_view text) {
  json::JsonParseOptions options;
  options.max_depth = kMaxDepth;
  const JsonValue tree = TRY(json::parse_tree(text, options));
  return read_run_record(tree);
}

common::Result<RunRecord, RecordReadError> RunRecord::from_json_value(const nlohmann::ordered_json& value) {
  return read_run_record(json::to_tree(value));
}

}  // namespace tessel::metrics
