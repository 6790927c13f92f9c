#include "tessel/metrics/migrate/normalize.h"

#include <array>

#include "common/sha256.h"
#include "common/unicode_case.h"
#include "tessel/metrics/identity.h"

namespace tessel::metrics {
namespace {

struct BackendForm {
  std::string_view written;
  std::string_view canonical;
};

constexpr std::array<BackendForm, 16> kBackendForms = {{
    {"tessel", "tessel"},
    {"mlx_lm", "mlx_lm"},
    {"mlx-lm", "mlx_lm"},
    {"mlxlm", "mlx_lm"},
    {"mlx_lm_tq", "mlx_lm_tq"},
    {"mlx-lm-tq", "mlx_lm_tq"},
    {"mlx_lm_turboquant", "mlx_lm_tq"},
    {"mlx-lm-turboquant", "mlx_lm_tq"},
    {"paroquant", "paroquant"},
    {"paro_quant", "paroquant"},
    {"paro", "paroquant"},
    {"omlx", "omlx"},
    {"o_mlx", "omlx"},
    {"ollama", "ollama"},
    {"vllm", "vllm"},
    {"vllm-mlx", "vllm"},
}};

// How the older files write a cache kept at 16 bits.
constexpr std::array<std::string_view, 8> kUnquantizedKvForms = {
    "", "-", "\u2013", "none", "bf16", "bf16 kv", "full ctx cache", "(full ctx cache)"};

// One rule of the weight inference: the name ends with one of `suffixes` or contains one of
// `infixes`. Rules are tried in order; the first that matches wins.
struct WeightRule {
  std::array<std::string_view, 2> suffixes;
  std::array<std::string_view, 2> infixes;
  std::string_view label;
};

constexpr std::array<WeightRule, 12> kWeightRules = {{
    {{}, {"mxfp8"}, "mxfp8"},
    {{}, {"mxfp4"}, "mxfp4"},
    {{}, {"nvfp4"}, "nvfp4"},
    {{"-2bit", "_2bit"}, {"-mlx-2bit"}, "2bit"},
    {{"-3bit", "_3bit"}, {}, "3bit"},
    {{"-4bit", "_4bit"}, {}, "4bit"},
    {{"-5bit", "_5bit"}, {}, "5bit"},
    {{"-6bit", "_6bit"}, {}, "6bit"},
    {{"-8bit", "_8bit"}, {}, "8bit"},
    {{"-q8_0", "_q8_0"}, {"-q8_0-"}, "q8_0"},
    {{"-q4_k_m", "_q4_k_m"}, {}, "q4_k_m"},
    {{"-paro", "_paro"}, {"paro"}, "paro"},
}};

bool matches(const WeightRule& rule, std::string_view name) {
  for (std::string_view suffix : rule.suffixes)
    if (!suffix.empty() && name.ends_with(suffix)) return true;
  for (std::string_view infix : rule.infixes)
    if (!infix.empty() && name.find(infix) != std::string_view::npos) return true;
  return false;
}

std::string folded(std::string_view text) { return common::utf8_to_lower(common::trim_unicode_whitespace(text)); }

}  // namespace

std::optional<std::string> normalize_csv_backend(std::string_view text) {
  const std::string form = folded(text);
  for (const BackendForm& row : kBackendForms)
    if (row.written == form) return std::string(row.canonical);
  return std::nullopt;
}

std::string normalize_kv_quant(std::string_view text) {
  const std::string label = folded(text);
  for (std::string_view unquantized : kUnquantizedKvForms)
    if (unquantized == label) return "none";
  // The identity rules fold the other spellings of one cache (f16, rotor_v_3 …) into its
  // label, as they do for every run recorded.
  return canonicalize_kv_quant(label).value();
}

std::string_view infer_weight_quant_from_model(std::string_view model) {
  const std::string name = common::utf8_to_lower(model);
  for (const WeightRule& rule : kWeightRules)
    if (matches(rule, name)) return rule.label;
  return "bf16";
}

std::string hex_sha256(std::string_view bytes) { return common::sha256_hex(bytes); }

}  // namespace tessel::metrics
