#pragma once
// Older shapes of a run record that may still arrive for recording: the buffer record that
// the earlier bench scripts left in the ingest buffer, and the result record of the Tollgate
// benchmark harness. Both convert into a RunRecord; recognize_run_record decides which shape
// a text has and hands back the record to write.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessel/metrics/error.h"
#include "tessel/metrics/ingest.h"

namespace tessel::metrics {

// One measured metric of a legacy buffer record: {"metric": …, "value": …} or the
// two-element array [metric, value].
struct LegacyObservation {
  std::string metric;  // in the older scripts' naming ("ttft_ms", "decode_tps", …)
  double value = 0;
};

// The buffer record of the earlier bench scripts. Nothing writes it any more; buffer files
// of this shape may still wait in the pending folder.
struct LegacyRunRecord {
  std::string backend;
  std::optional<std::string> backend_version;
  std::string model_namespace;
  std::string model_name;  // its presence marks the shape
  std::string weight_quant;
  std::string kv_quant;
  int64_t max_ctx = 0;
  std::optional<nlohmann::ordered_json> prompt_body;  // any JSON value; null reads as absent
  std::string ts_utc;
  std::optional<std::string> git_sha;
  std::optional<int64_t> prompt_tokens;
  std::optional<int64_t> max_tokens;
  std::vector<LegacyObservation> observations;           // may be empty
  std::vector<nlohmann::ordered_json> first_32_tokens;  // missing reads as empty; null is refused

  // Reads one JSON object: keys exact, unknown keys skipped, a field given twice, a value of
  // the wrong type or anything but white space after the object refused.
  static common::Result<LegacyRunRecord, RecordReadError> from_json_text(std::string_view text);

  // The run the record describes, in the current form (not validated): model_name as model,
  // max_ctx as ctx_max, kv_quant "bf16" as "none", the metrics "ttft_ms" and "decode_tps" as
  // "ttft_warm_ms" and "decode_tps_warm", the prompt "longctx_4k" (a placeholder body when
  // none was captured), the string tokens joined by blanks as output_first_64.
  RunRecord to_run_record() const;
};

// A result file of the Tollgate harness: a RunRecord lookalike with the harness's backend
// names, a compound weight_quant ("mxfp4 + kv-turbo4"), no schema_version and a prompt of any
// JSON shape.
struct LegacyTgbRecord {
  std::string backend;
  std::optional<std::string> backend_version;
  std::string model_namespace;
  std::string model;
  std::string weight_quant;
  int64_t ctx_max = 0;
  std::optional<std::string> kv_quant;  // only decides recognition
  nlohmann::ordered_json prompt;        // required, null included
  std::string ts_utc;
  std::optional<std::string> git_sha;
  std::optional<std::string> build_profile;
  std::string hardware_tag;
  std::optional<int64_t> prompt_tokens;
  std::optional<int64_t> max_tokens;
  std::optional<double> temperature;
  std::optional<int64_t> seed;
  std::optional<int64_t> n_warmups;
  std::optional<int64_t> n_measure;
  std::optional<std::string> output_first_64;
  std::optional<std::string> notes;
  std::optional<std::string> description;
  std::vector<MetricEntry> metrics;

  static common::Result<LegacyTgbRecord, RecordReadError> from_json_text(std::string_view text);

  // The run in the current form (not validated), or none when the backend, the weight token
  // or the KV part of weight_quant has no mapping, or when there are no metrics.
  std::optional<RunRecord> to_run_record() &&;
};

// The converted run of a text that is a Tollgate result record; none for anything else (not
// JSON, not an object, a native record, a record that does not read or convert).
std::optional<RunRecord> try_parse_tgb(std::string_view text);

enum class RecordForm : uint8_t { Current, LegacyBuffer, Tollgate };

struct RecognizedRecord {
  RecordForm form = RecordForm::Current;
  RunRecord record;  // validated, ready for the recorder
};

// Why a text gave no record: it reads as no shape at all (the reading error of the current
// form, which callers report under "parse RunRecord JSON"), or the record it gave breaks a
// validation rule (the store's error; its message is the whole report).
using RecognitionError = std::variant<RecordReadError, Error>;

// Tries the current form, then the legacy buffer record, then the Tollgate record, and
// validates the record chosen with the rules of new runs (allow_legacy clear). A current
// record that fails validation is still offered to the Tollgate reader; a legacy buffer
// record that fails validation is reported with no further fallback.
common::Result<RecognizedRecord, RecognitionError> recognize_run_record(std::string_view text);

}  // namespace tessel::metrics
