/*
 * Turns a rope-scaling object into a table of rotary periods. YarnConfig::from_extras validates
 * the settings, compute_yarn_periods does the arithmetic in double on the host, and
 * compute_yarn_freqs wraps its result in an array. The magnitude factor travels beside the table
 * and is not multiplied into the periods.
 */
#include "tessel/models/rope/rope.h"

#include <algorithm>
#include <cmath>

#include "common/log.h"

namespace tessel::models::rope {
namespace {

constexpr const char* kTarget = "tessel_models::rope";
constexpr double kPi = 3.141592653589793;

// A number written as a string, such as "4", counts as absent here, so required keys disable YaRN
// and optional ones fall back to their defaults.
std::optional<float> number(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return static_cast<float>(it->get<double>());
}

}  // namespace

std::optional<YarnConfig> YarnConfig::from_extras(const nlohmann::ordered_json& object) {
  if (!object.is_object()) return std::nullopt;
  auto type = object.find("rope_type");
  // "type" is read only when "rope_type" is absent, so a "rope_type" of "linear" wins over a
  // "type" of "yarn".
  if (type == object.end()) type = object.find("type");
  if (type == object.end() || !type->is_string() || type->get_ref<const std::string&>() != "yarn") return std::nullopt;

  YarnConfig config;
  auto factor = number(object, "factor");
  if (!factor) {
    common::log(common::LogLevel::Warn, kTarget,
                "rope.YarnConfig: rope_type=yarn but 'factor' is missing or not a number; YARN disabled");
    return std::nullopt;
  }
  auto original = number(object, "original_max_position_embeddings");
  if (!original) {
    common::log(common::LogLevel::Warn, kTarget,
                "rope.YarnConfig: rope_type=yarn but 'original_max_position_embeddings' is missing or not a number; "
                "YARN disabled");
    return std::nullopt;
  }
  config.factor = *factor;
  config.original_max_position_embeddings = *original;
  config.beta_fast = number(object, "beta_fast").value_or(32.0f);
  config.beta_slow = number(object, "beta_slow").value_or(1.0f);
  return config;
}

float yarn_mscale(float factor) {
  if (factor <= 1.0f) return 1.0f;
  // Factor 4 gives 0.1 × 1.386294 + 1 = 1.138629; fma rounds once.
  return std::fma(0.1f, std::log(factor), 1.0f);
}

YarnTable compute_yarn_periods(size_t dims, const YarnConfig& config, float base) {
  YarnTable table;
  const size_t half = dims / 2;
  table.periods.assign(half, 0.0f);
  table.mscale = yarn_mscale(config.factor);
  // Sizes 0 and 1 have no pairs; leaving here avoids dividing by a zero size, with mscale already
  // set.
  if (dims <= 1) return table;

  const double d = static_cast<double>(dims);
  const double log_base = std::log(static_cast<double>(base));
  const double original = config.original_max_position_embeddings;
  const double factor = config.factor;
  // Pairs turning fewer than beta_fast times over the trained context keep their period at
  // `low` and below; pairs turning fewer than beta_slow times are fully stretched from `high`.
  double low = std::max(std::floor(d * std::log(original / (config.beta_fast * 2.0 * kPi)) / (2.0 * log_base)), 0.0);
  // With dims 128, base 1000000, original length 32768 and betas 32 and 1, the raw bounds are
  // about 23.6 and 39.7, so low is 23 and high is 40.
  double high = std::min(std::ceil(d * std::log(original / (config.beta_slow * 2.0 * kPi)) / (2.0 * log_base)), d - 1.0);
  // Equal bounds would divide by zero below; the tiny span turns the ramp into a step instead.
  double span = std::fabs(high - low) < 1e-9 ? 0.001 : high - low;
  for (size_t i = 0; i < half; ++i) {
    double t = std::pow(static_cast<double>(base), 2.0 * static_cast<double>(i) / d);
    double ramp = std::clamp((static_cast<double>(i) - low) / span, 0.0, 1.0);
    double keep = 1.0 - ramp;
    // This blends frequencies, not periods: 1 / period = keep / t + (1 − keep) / (t × factor). A
    // keep of 1 gives t, and a keep of 0 gives t × factor.
    table.periods[i] = static_cast<float>(t * (t * factor) / (t * factor * keep + t * (1.0 - keep)));
  }
  return table;
}

Result<YarnFreqs> compute_yarn_freqs(size_t dims, const YarnConfig& config, float base) {
  YarnTable table = compute_yarn_periods(dims, config, base);
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(table.periods.data()),
                                 table.periods.size() * sizeof(float));
  const int32_t half = static_cast<int32_t>(table.periods.size());
  mlx::Array freqs = TRY(mlx::Array::from_bytes(bytes, {half}, mlx::Dtype::F32));
  return YarnFreqs{std::move(freqs), table.mscale};
}

}  // namespace tessel::models::rope
