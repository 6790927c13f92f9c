#pragma once
// YaRN rotary scaling: the settings read from a model's rope-scaling object and the per-pair
// period table the runtime's rotary embedding takes as its frequencies.

#include <cstddef>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::models::rope {

struct YarnConfig {
  float factor = 1.0f;                            // "factor": the context stretch
  float original_max_position_embeddings = 0.0f;  // the trained context length
  float beta_fast = 32.0f;                        // rotation count where the blend starts
  float beta_slow = 1.0f;                         // rotation count where the blend ends

  // A YaRN setting when the object's "rope_type" (or, without one, "type") is "yarn";
  // nothing otherwise. A YaRN object without a usable "factor" or
  // "original_max_position_embeddings" gives nothing after a warning.
  static std::optional<YarnConfig> from_extras(const nlohmann::ordered_json& object);
};

// The table of dims / 2 periods and the attention magnitude factor, on the host.
struct YarnTable {
  std::vector<float> periods;
  float mscale = 1.0f;
};

YarnTable compute_yarn_periods(size_t dims, const YarnConfig& config, float base);

// The period table as the F32 array [dims / 2] that the runtime's rotary embedding takes as
// its frequencies, with the attention magnitude factor.
struct YarnFreqs {
  mlx::Array freqs;
  float mscale = 1.0f;
};

Result<YarnFreqs> compute_yarn_freqs(size_t dims, const YarnConfig& config, float base);

// 1 for factor <= 1, else 0.1 * ln(factor) + 1 in single precision.
float yarn_mscale(float factor);

}  // namespace tessel::models::rope
