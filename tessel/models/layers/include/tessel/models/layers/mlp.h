#pragma once
// The gated feed-forward block: down(act(gate x) * up x).

#include <cstdint>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/models/layers/linear.h"

namespace tessel::models::layers {

enum class MlpActivation : uint8_t { GeluTanh = 0, Silu = 1 };

// act(gate_out) * up_out; the tanh-GELU product is computed in f32 and comes back in the gate's
// element type.
Result<mlx::Array> gated_activation(MlpActivation activation, const mlx::Array& gate_out, const mlx::Array& up_out,
                                    mlx::Device device);

struct Mlp {
  Linear gate;
  Linear up;
  Linear down;
  MlpActivation activation = MlpActivation::Silu;

  Result<mlx::Array> forward(const mlx::Array& x, mlx::Device device) const;
};

}  // namespace tessel::models::layers
