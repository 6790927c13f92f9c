// The router of a Gemma 4 layer's expert branch and the per-layer inputs.

#include <cmath>

#include "tessel/mlx/ops.h"
#include "tessel/models/gemma4/model.h"
#include "tessel/models/layers/fused.h"
#include "tessel/models/layers/scale.h"

namespace tessel::models::gemma4 {
namespace {

namespace ops = mlx::ops;

}  // namespace

// Picks top_k experts for each of the N rows of x and returns their indices and mixing weights,
// both shaped [N, top_k].
Result<std::pair<mlx::Array, mlx::Array>> Gemma4Router::forward(const mlx::Array& x, mlx::Device device) const {
  const int32_t n = x.shape().at(0);
  // The factor is cast to the type of x first, so that an f32 scalar does not promote the
  // multiplication.
  mlx::Array factor = TRY(ops::arith::scalar_f32(root_size).astype(x.dtype(), device));
  mlx::Array s = TRY(ops::arith::multiply(scale, factor, device));
  const layers::RmsNorm input_norm{std::move(s), eps};
  mlx::Array normed = TRY(input_norm.forward(x, device));
  mlx::Array logits = TRY(proj.forward(normed, device));  // [N, E]
  // A partition is enough because the order among the winners does not matter: the top_k largest
  // logits end up in the last columns. With 8 experts and top_k 2 the split is at 6 and the slice
  // takes columns 6 and 7.
  mlx::Array order = TRY(ops::arith::argpartition(logits, num_experts - top_k, device));
  mlx::Array indices = TRY(order.slice({0, num_experts - top_k}, {n, num_experts}, {1, 1}, device));
  indices = TRY(indices.astype(mlx::Dtype::I32, device));
  mlx::Array chosen = TRY(ops::arith::take_along_axis(logits, indices, device));
  // The softmax sees only the chosen logits. Two equal logits give 0.5 each, and expert scales of
  // 2 and 1 then make them 1.0 and 0.5, so the final weights need not sum to 1.
  mlx::Array weights = TRY(ops::activation::softmax(chosen, device));
  mlx::Array flat = TRY(indices.reshape({n * top_k}, device));
  mlx::Array expert_scale = TRY(TRY(per_expert_scale.take(flat, 0, device)).reshape({n, top_k}, device));
  weights = TRY(ops::arith::multiply(weights, expert_scale, device));
  return std::pair(std::move(indices), std::move(weights));
}

// The gate is computed from h and combined with this layer's slice from compute_per_layer_inputs.
// The result is returned without h added to it.
Result<mlx::Array> PerLayerInput::forward(const mlx::Array& h, const mlx::Array& per_layer, mlx::Device device) const {
  mlx::Array g = TRY(per_layer_input_gate.forward(h, device));
  mlx::Array a = TRY(layers::geglu_fused(g, per_layer, device));
  mlx::Array r = TRY(per_layer_projection.forward(a, device));
  return post_per_layer_input_norm.forward(r, device);
}

Result<std::optional<std::vector<mlx::Array>>> Gemma4Text::compute_per_layer_inputs(const mlx::Array& ids,
                                                                                     const mlx::Array& h0,
                                                                                     mlx::Device device) const {
  using Out = std::optional<std::vector<mlx::Array>>;
  // The three parts work only together; if one is absent the model has no per-layer inputs, and
  // run_layers passes null to each layer.
  if (!embed_tokens_per_layer || !per_layer_model_projection || !per_layer_projection_norm) return Out();
  int32_t length = 1;
  for (int32_t dim : ids.shape()) length *= dim;
  const auto n = static_cast<int32_t>(layers.size());
  const auto p = static_cast<int32_t>(config.hidden_size_per_layer_input);
  mlx::Array flat_ids = TRY(ids.reshape({length}, device));
  mlx::Array e = TRY(embed_tokens_per_layer->forward(flat_ids, device));
  e = TRY(layers::scale_in_dtype(e, std::sqrt(static_cast<float>(p)), device));
  e = TRY(e.reshape({1, length, n, p}, device));
  mlx::Array proj = TRY(per_layer_model_projection->forward(h0, device));
  // Divides by the square root of hidden_size: a width of 1024 gives a factor of 1/32.
  proj = TRY(layers::scale_in_dtype(proj, std::pow(static_cast<float>(config.hidden_size), -0.5f), device));
  proj = TRY(proj.reshape({1, length, n, p}, device));
  proj = TRY(per_layer_projection_norm->forward(proj, device));
  mlx::Array sum = TRY(ops::arith::add(proj, e, device));
  // The factor is 1/sqrt(2), which keeps the sum of two terms of similar, independent spread at
  // the spread of one.
  sum = TRY(layers::scale_in_dtype(sum, 0.70710677f, device));
  std::vector<mlx::Array> out;
  out.reserve(n);
  for (int32_t i = 0; i < n; ++i) {
    // Entry i belongs to layer i; run_layers indexes the vector by layer number.
    mlx::Array slice = TRY(sum.slice({0, 0, i, 0}, {1, length, i + 1, p}, {1, 1, 1, 1}, device));
    out.push_back(TRY(slice.reshape({1, length, p}, device)));
  }
  return Out(std::move(out));
}

}  // namespace tessel::models::gemma4
