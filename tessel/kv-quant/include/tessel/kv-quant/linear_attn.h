#pragma once
// The recurrent state of a gated-delta linear-attention layer, kept beside the KvCache values
// of a model's attention layers.

#include <cstdint>
#include <optional>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::kv_quant {

struct LinearAttnCache {
  std::optional<mlx::Array> conv_state;   // short-convolution state
  std::optional<mlx::Array> delta_state;  // delta-rule recurrent state

  // Finishes both arrays' pending work before they are handed to another thread.
  Result<void> eval_for_spill() const;
  // Element count times element size over the present arrays.
  int64_t resident_bytes() const;
  // New handles of the same arrays (arrays never change in place, so the copy is independent).
  Result<LinearAttnCache> try_deep_clone() const;
};

}  // namespace tessel::kv_quant
