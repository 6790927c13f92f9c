#pragma once
// Run records: one benchmark run as it enters the metrics database (the measurement cell,
// the run context, the benchmark settings and the metrics measured), read from JSON text or
// from a JSON value built in memory, and the one validity gate before recording.

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_strict.h"
#include "tessel/metrics/error.h"

namespace tessel::metrics {

// The run-record format this program writes and understands.
inline constexpr uint32_t kRunRecordVersion = 1;

struct MetricEntry {
  std::string name;
  std::optional<double> value;   // none: the entry is kept but writes no row
  std::optional<double> stddev;

  // A NaN counts as no value: the database cannot hold it, and one unmeasured metric must
  // not cost the run its other values.
  bool is_measured() const { return value.has_value() && !std::isnan(*value); }
};

// The prompt itself; the prompt store keys it by the SHA-256 of its body.
struct PromptByBody {
  std::string name;
  nlohmann::ordered_json body;  // any JSON value, null included (refused by validation)
  std::optional<std::string> notes;
  std::optional<int64_t> tokens_approx;
};

// A prompt already registered, by the SHA-256 of its body.
struct PromptBySha256 {
  std::string sha256;
};

using PromptRef = std::variant<PromptByBody, PromptBySha256>;

using RecordReadError = common::json::JsonError;

struct RunRecord {
  uint32_t schema_version = kRunRecordVersion;
  std::string backend;
  std::optional<std::string> backend_version;
  std::string model_namespace;
  std::string model;  // also read under the key model_id
  std::string weight_quant;
  std::string kv_quant;
  int64_t ctx_max = 0;
  PromptRef prompt;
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

  // Reads one record from a complete JSON text: an object (or the 23-element array form),
  // keys matched exactly, unknown keys skipped, duplicates and missing required keys
  // refused. Errors end with the line and column of the fault.
  static common::Result<RunRecord, RecordReadError> from_json_text(std::string_view text);
  // The same rules over a value already parsed or built; errors carry no position.
  static common::Result<RunRecord, RecordReadError> from_json_value(const nlohmann::ordered_json& value);

  // Checks what reading cannot, rule by rule, and returns the first rule broken. With
  // allow_legacy the backend-version rule of tessel's own runs is skipped.
  Result<void> validate_with(bool allow_legacy) const;
};

// The allowed backends and weight quantizations, in the order error texts list them.
inline constexpr std::array<std::string_view, 8> kAllowedBackends = {
    "tessel", "mlx_lm", "mlx_lm_tq", "paroquant", "omlx", "ollama", "vllm", "llama_cpp"};
inline constexpr std::array<std::string_view, 14> kAllowedWeightQuants = {
    "bf16", "fp16", "mxfp8", "mxfp4", "nvfp4", "q8_0", "q4_k_m", "2bit", "3bit", "4bit", "5bit", "6bit", "8bit", "paro"};

// Whether a text is an ISO 8601 calendar date and time of day with a UTC offset
// (YYYY-MM-DDTHH:MM:SS, optional fraction, then Z or ±HH:MM).
bool is_iso8601_with_offset(std::string_view text);

// The same moment as stored: YYYY-MM-DDTHH:MM:SSZ in UTC (the offset applied, a fraction of a
// second dropped), so that text order is time order. InvalidTimestamp for a text that
// is_iso8601_with_offset refuses or a moment outside the years 0000 to 9999.
Result<std::string> utc_timestamp(std::string_view text);

}  // namespace tessel::metrics
