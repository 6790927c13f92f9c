#pragma once
// Mixture-of-experts projections: one weight stacked over the experts on its first axis
// ([E, out, in], dense or quantized alike), multiplied only for the experts each token chose.

#include <optional>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/models/layers/linear.h"
#include "tessel/models/layers/mlp.h"

namespace tessel::models::layers {

// x [..., 1, in], whose leading axes broadcast against the indices, times the transposed
// matrices the indices pick: indices [T, k] give [T, k, 1, out], indices [P] give [P, 1, out].
// Quantized weights go through the runtime's gathered quantized product (`sorted`: the indices
// are grouped by expert, a hint for it); dense ones gather the chosen matrices.
Result<mlx::Array> gather_forward(const Linear& stacked, const mlx::Array& x, const mlx::Array& indices,
                                  mlx::Device device, bool sorted = false);

// The experts each token goes to and their weights.
struct Routing {
  mlx::Array indices;  // I32 [T, k], in no defined order
  mlx::Array weights;  // [T, k]
};

// Router logits [T, experts] -> the k most probable experts of each token under a softmax,
// weighted by their probabilities (renormalised to sum to 1 over the k when `normalize`).
Result<Routing> softmax_top_k(const mlx::Array& router_logits, int32_t num_experts, int32_t k, bool normalize,
                              mlx::Device device);

// The routed experts of a mixture-of-experts block.
struct SwitchMlp {
  Linear gate = Linear::dense(mlx::Array());  // [E, I, hidden]
  Linear up = Linear::dense(mlx::Array());    // [E, I, hidden]
  Linear down = Linear::dense(mlx::Array());  // [E, hidden, I]
  MlpActivation activation = MlpActivation::Silu;
  // gate and up stacked per expert ([E, 2 I, hidden], gate rows first; see stack_gate_up): one
  // gathered product for both. gate and up are then empty, so the banks are held once.
  std::optional<Linear> gate_up = std::nullopt;

  // x [T, hidden] through the experts indices [T, k] picked, summed with weights [T, k]:
  // [T, hidden]. From 64 token-expert pairs on, the pairs are grouped by expert so that each
  // expert's weights are read in one run; below, each token calls the bank with its experts.
  Result<mlx::Array> forward(const mlx::Array& x, const mlx::Array& indices, const mlx::Array& weights,
                             mlx::Device device) const;
  // The activation of gate and up for x against the experts of indices (gathered as
  // gather_forward does).
  Result<mlx::Array> gated(const mlx::Array& x, const mlx::Array& indices, bool sorted, mlx::Device device) const;
};

// Stacks the gate and up banks into bank.gate_up when both are dense of one element type, or
// quantized in one format with biases on both or neither; nothing changes otherwise.
Result<void> stack_gate_up(SwitchMlp& bank);

}  // namespace tessel::models::layers
