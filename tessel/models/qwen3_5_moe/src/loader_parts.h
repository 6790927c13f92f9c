#pragma once
// What the plain and the rotation-quantized loaders build alike: the sizes and load-time
// constants of each mixer, and the layer loop by layer kind.

#include <cstdint>
#include <string>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/models/qwen3_5_moe/config.h"
#include "tessel/models/qwen3_5_moe/model.h"

namespace tessel::models::qwen3_5_moe {

// A gated delta net with its sizes, exp(A_log) as F32 [1, 1, Hv], dt_bias as [1, 1, Hv] and the
// head scales, all evaluated; its linears and weights are left for the loader.
Result<GatedDeltaNet> gated_delta_constants(const Qwen3_5MoeConfig& config, const mlx::Array& a_log,
                                            const mlx::Array& dt_bias);

// An attention block with its sizes, rotary settings and scale; linears and norms left for the
// loader.
AttnBlock attention_constants(const Qwen3_5MoeConfig& config);

// "{prefix}.layers.{i}".
std::string layer_prefix(const std::string& prefix, uint64_t i);

}  // namespace tessel::models::qwen3_5_moe
