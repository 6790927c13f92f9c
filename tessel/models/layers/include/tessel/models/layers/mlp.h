#pragma once
// The gated feed-forward block: down(act(gate x) * up x).

#include <cstdint>
#include <optional>
#include <utility>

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
  // gate and up stacked into one product (set by stack_gate_up); gate and up are then views of
  // its rows, so the weights are held once.
  std::optional<Linear> gate_up = std::nullopt;

  // gate x and up x: one product when stacked.
  Result<std::pair<mlx::Array, mlx::Array>> gate_and_up(const mlx::Array& x, mlx::Device device) const;
  Result<mlx::Array> forward(const mlx::Array& x, mlx::Device device) const;
  // The output size of gate.
  int32_t gate_rows() const;
};

// The last axis of y split at n, as views: [..., :n] and [..., n:].
Result<std::pair<mlx::Array, mlx::Array>> split_last(const mlx::Array& y, int32_t n, mlx::Device device);

// silu(gate) * up: one fused pass for float arrays of one shape, else the separate operations
// (the results are the same).
Result<mlx::Array> silu_times(const mlx::Array& gate, const mlx::Array& up, mlx::Device device);

// Stacks gate and up into mlp.gate_up when they can run as one product: both dense of one
// element type, or both quantized in one format with biases on both or neither. Each output
// comes out exactly as from its own product; a decode step then runs one parallel job and
// prepares its input once instead of twice.
Result<void> stack_gate_up(Mlp& mlp);

}  // namespace tessel::models::layers
