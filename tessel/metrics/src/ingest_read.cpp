// Reading run records from JSON with the record reader's rules and failure texts.

#include <utility>

#include "common/json_record.h"
#include "tessel/metrics/ingest.h"

namespace common::json {

using tessel::metrics::MetricEntry;
using tessel::metrics::PromptByBody;
using tessel::metrics::PromptBySha256;
using tessel::metrics::PromptRef;
using tessel::metrics::RunRecord;

// As an object an entry may leave out its value, which makes it possible to name a metric that was
// not measured; validate_with later asks for at least one measured entry. In the array form the
// order of the calls below is the order of the elements, so ["x", 1.5] reads as name and value,
// and a third element is the stddev.
template <>
const Record<MetricEntry>& json_record<MetricEntry>() {
  // The positional form needs at least the name and the value.
  static const auto record = Record<MetricEntry>("MetricEntry")
                                 .positional()
                                 .required("name", &MetricEntry::name)
                                 .optional("value", &MetricEntry::value)
                                 .required_in_array()
                                 .optional("stddev", &MetricEntry::stddev);
  // The table is built on the first call and shared by later ones; the same holds for the other
  // records in this namespace.
  return record;
}

// Both name and body have to be present, but their content is not judged here: validate_prompt
// refuses an empty name or a null body. Unlike MetricEntry, this form does not declare itself
// positional.
template <>
const Record<PromptByBody>& json_record<PromptByBody>() {
  static const auto record = Record<PromptByBody>("PromptRef::ByBody", "struct variant")
                                 .required("name", &PromptByBody::name)
                                 .required("body", &PromptByBody::body)
                                 .optional("notes", &PromptByBody::notes)
                                 .optional("tokens_approx", &PromptByBody::tokens_approx);
  return record;
}

template <>
const Record<PromptBySha256>& json_record<PromptBySha256>() {
  // The length and the digits of the hash are left to validate_prompt, so a badly formed hash
  // reads successfully and fails only at validation.
  static const auto record =
      Record<PromptBySha256>("PromptRef::BySha256", "struct variant").required("sha256", &PromptBySha256::sha256);
  return record;
}

// Untagged: the first form that reads wins; the forms' own failures are not reported.
template <>
struct JsonRead<PromptRef> {
  // PromptRef has no field list of its own, so it specialises the reading step and not
  // json_record. An object with only "sha256" lacks the required name and body, so it can be read
  // only as PromptBySha256.
  static JsonResult<void> read(JsonCursor& in, PromptRef& out) { return read_untagged(in, "PromptRef", out); }
};

template <>
const Record<RunRecord>& json_record<RunRecord>() {
  using R = RunRecord;
  // The record is positional, so the order of these calls is part of the format: a field inserted
  // in the middle would shift the later elements of records written as arrays. The alias follows
  // the field it belongs to, which lets "model_id" stand for "model". Only presence and type are
  // settled here; ranges, allowed names and the timestamp are checked by validate_with.
  static const auto record = Record<R>("RunRecord")
                                 .positional()
                                 .defaulted("schema_version", &R::schema_version)
                                 .required("backend", &R::backend)
                                 .optional("backend_version", &R::backend_version)
                                 .required("model_namespace", &R::model_namespace)
                                 .required("model", &R::model)
                                 .alias("model_id")
                                 .required("weight_quant", &R::weight_quant)
                                 .required("kv_quant", &R::kv_quant)
                                 .required("ctx_max", &R::ctx_max)
                                 .required("prompt", &R::prompt)
                                 .required("ts_utc", &R::ts_utc)
                                 .optional("git_sha", &R::git_sha)
                                 .optional("build_profile", &R::build_profile)
                                 .required("hardware_tag", &R::hardware_tag)
                                 .optional("prompt_tokens", &R::prompt_tokens)
                                 .optional("max_tokens", &R::max_tokens)
                                 .optional("temperature", &R::temperature)
                                 .optional("seed", &R::seed)
                                 .optional("n_warmups", &R::n_warmups)
                                 .optional("n_measure", &R::n_measure)
                                 .optional("output_first_64", &R::output_first_64)
                                 .optional("notes", &R::notes)
                                 .optional("description", &R::description)
                                 .required("metrics", &R::metrics);
  return record;
}

}  // namespace common::json

namespace tessel::metrics {
namespace {

// Deepest nesting a record text may have; one level more fails with "recursion limit exceeded".
constexpr size_t kMaxDepth = 128;

}  // namespace

// The result is read but not validated. Callers that go on to use the record call validate_with
// themselves, as recognize_run_record does.
common::Result<RunRecord, RecordReadError> RunRecord::from_json_text(std::string_view text) {
  common::json::JsonParseOptions options;
  options.max_depth = kMaxDepth;
  return common::json::read_json<RunRecord>(text, options);
}

common::Result<RunRecord, RecordReadError> RunRecord::from_json_value(const nlohmann::ordered_json& value) {
  // No depth option is passed, because the value is already a parsed tree and kMaxDepth limits the
  // parsing of text.
  return common::json::read_json_value<RunRecord>(value);
}

}  // namespace tessel::metrics
