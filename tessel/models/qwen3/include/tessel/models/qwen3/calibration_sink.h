#pragma once
// What a calibration forward hands out: per layer, before attention, the queries of the last
// position and the pass's keys, both after their norm and the rotary embedding.

#include <cstddef>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::models::qwen3 {

class CalibrationSink {
 public:
  virtual ~CalibrationSink() = default;
  // q: [1, query heads, 1, head_dim]; k: [1, KV heads, tokens of the pass, head_dim]. A failure
  // ends the pass and is what the forward answers.
  virtual Result<void> record(size_t layer, const mlx::Array& q, const mlx::Array& k) = 0;
};

}  // namespace tessel::models::qwen3
