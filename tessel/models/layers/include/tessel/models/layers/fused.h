#pragma once
// Compiled elementwise blocks the decoder families share: the per-head RMS norms of queries and
// keys, and the logit softcap. One closure per key serves every layer, model and shape.

#include <cstddef>
#include <utility>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::models::layers {

// The RMS norms of q and k over their last axis, each with its own weight and the one epsilon.
// Keyed by q's element type, the device and the bits of eps.
Result<std::pair<mlx::Array, mlx::Array>> qk_norm_fused(const mlx::Array& q, const mlx::Array& k,
                                                        const mlx::Array& q_weight, const mlx::Array& k_weight,
                                                        float eps, mlx::Device device);

// gelu_tanh(gate) * up, computed in f32 and returned in gate's element type: the gated
// product of the tanh-GELU feed-forward and of other GELU-gated blocks.
Result<mlx::Array> geglu_fused(const mlx::Array& gate, const mlx::Array& up, mlx::Device device);

// tanh(x / cap) * cap. The cap is an input, so one closure serves every cap; its element type
// decides the result's by the usual promotion (an f32 cap gives f32 logits).
Result<mlx::Array> softcap_fused(const mlx::Array& x, const mlx::Array& cap, mlx::Device device);

// Closures compiled so far (for tests).
size_t qk_norm_cache_size();
size_t softcap_cache_size();
size_t geglu_cache_size();

}  // namespace tessel::models::layers
