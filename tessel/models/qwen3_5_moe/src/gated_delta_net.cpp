// The linear-attention mixer: projections, the causal depthwise convolution over the last K - 1
// projected rows and the new ones, L2-normalised heads, then the gated-delta recurrence.

#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/layers/activation.h"
#include "tessel/models/layers/gated_delta.h"
#include "tessel/models/qwen3_5_moe/linear_state_trail.h"
#include "tessel/models/qwen3_5_moe/model.h"

namespace tessel::models::qwen3_5_moe {
namespace ops = mlx::ops;

namespace {

// The heads of q or k [B, L, H, D] normed without weight and scaled: together an L2 norm (and
// for q a further 1 / sqrt(D)). The epsilon is fixed, not the model's.
Result<mlx::Array> unit_heads(const mlx::Array& x, const mlx::Array& scale, mlx::Device device) {
  mlx::Array normed = TRY(mlx::fast_ops::rms_norm(x, nullptr, 1e-6f, device));
  return ops::arith::multiply(normed, scale, device);
}

Result<mlx::Array> last_axis_range(const mlx::Array& y, int32_t b, int32_t l, int32_t begin, int32_t end,
                                   mlx::Device device) {
  return y.slice({0, 0, begin}, {b, l, end}, {1, 1, 1}, device);
}

}  // namespace

Result<mlx::Array> GatedDeltaNet::forward(const mlx::Array& h, kv_quant::LinearAttnCache* cache,
                                          mlx::Device device) const {
  const auto shape = h.shape();
  const int32_t b = shape.at(0), l = shape.at(1);
  const int32_t conv_dim = 2 * key_dim + value_dim;
  const int32_t kernel = conv1d_weight.shape().at(1);
  mlx::Array qkv, z, beta_in, a;
  if (in_proj_stacked) {
    const mlx::Array all = TRY(in_proj_stacked->forward(h, device));
    qkv = TRY(last_axis_range(all, b, l, 0, conv_dim, device));
    z = TRY(last_axis_range(all, b, l, conv_dim, conv_dim + value_dim, device));
    beta_in = TRY(last_axis_range(all, b, l, conv_dim + value_dim, conv_dim + value_dim + num_v_heads, device));
    a = TRY(last_axis_range(all, b, l, conv_dim + value_dim + num_v_heads, conv_dim + value_dim + 2 * num_v_heads,
                            device));
  } else {
    qkv = TRY(in_proj_qkv.forward(h, device));
    z = TRY(in_proj_z.forward(h, device));
    beta_in = TRY(in_proj_b.forward(h, device));
    a = TRY(in_proj_a.forward(h, device));
  }

  // The convolution sees the K - 1 rows before this chunk; a fresh sequence sees zeros.
  mlx::Array conv_state;
  if (cache != nullptr && cache->conv_state) {
    conv_state = TRY(cache->conv_state->try_clone());
  } else {
    conv_state = TRY(TRY(ops::arith::zeros({b, kernel - 1, conv_dim}, mlx::Dtype::F32, device)).astype(qkv.dtype(), device));
  }
  mlx::Array joined = TRY(ops::arith::concatenate({&conv_state, &qkv}, 1, device));
  mlx::Array conv = TRY(ops::shape::conv1d(joined, conv1d_weight, 1, 0, 1, conv_dim, device));
  conv = TRY(ops::activation::silu(conv, device));

  mlx::Array q = TRY(TRY(last_axis_range(conv, b, l, 0, key_dim, device)).reshape({b, l, num_k_heads, head_k_dim}, device));
  mlx::Array k = TRY(TRY(last_axis_range(conv, b, l, key_dim, 2 * key_dim, device))
                         .reshape({b, l, num_k_heads, head_k_dim}, device));
  mlx::Array v = TRY(TRY(last_axis_range(conv, b, l, 2 * key_dim, conv_dim, device))
                         .reshape({b, l, num_v_heads, head_v_dim}, device));
  q = TRY(unit_heads(q, q_scale, device));
  k = TRY(unit_heads(k, k_scale, device));

  mlx::Array beta = TRY(ops::arith::sigmoid(beta_in, device));
  mlx::Array decay_rate = TRY(layers::softplus(TRY(ops::arith::add(a, dt_bias, device)), device));
  mlx::Array g = TRY(ops::arith::exp(TRY(ops::arith::negative(TRY(ops::arith::multiply(a_exp, decay_rate, device)), device)), device));

  mlx::Array state;
  if (cache != nullptr && cache->delta_state) {
    state = TRY(cache->delta_state->try_clone());
  } else {
    state = TRY(ops::arith::zeros({b, num_v_heads, head_v_dim, head_k_dim}, mlx::Dtype::F32, device));
  }
  if (g.dtype() != mlx::Dtype::F32) g = TRY(g.astype(mlx::Dtype::F32, device));
  if (q.dtype() != v.dtype()) q = TRY(q.astype(v.dtype(), device));
  if (k.dtype() != v.dtype()) k = TRY(k.astype(v.dtype(), device));
  if (beta.dtype() != v.dtype()) beta = TRY(beta.astype(v.dtype(), device));
  // A speculative round that may keep only a prefix of this chunk keeps what the recurrence read.
  if (LinearStateTrail* trail = cache != nullptr && l > 1 ? RecordLinearStates::active() : nullptr) {
    trail->chunks.insert_or_assign(
        cache, LinearChunk{TRY(q.try_clone()), TRY(k.try_clone()), TRY(v.try_clone()), TRY(g.try_clone()),
                           TRY(beta.try_clone()), TRY(state.try_clone()), TRY(joined.try_clone()), kernel});
  }
  layers::GatedDeltaOutput step = TRY(layers::gated_delta_step(q, k, v, g, beta, state, device));

  if (cache != nullptr) {
    cache->delta_state = std::move(step.state);
    // The state keeps the K - 1 most recent projected rows, whatever the chunk's length.
    cache->conv_state = TRY(joined.slice({0, l, 0}, {b, l + kernel - 1, conv_dim}, {1, 1, 1}, device));
  }

  mlx::Array gate = TRY(ops::activation::silu(TRY(z.reshape({b, l, num_v_heads, head_v_dim}, device)), device));
  mlx::Array o = TRY(mlx::fast_ops::rms_norm(step.y, &norm_weight, eps, device));
  o = TRY(TRY(ops::arith::multiply(o, gate, device)).reshape({b, l, value_dim}, device));
  return out_proj.forward(o, device);
}

Result<void> GatedDeltaNet::stack_projections() {
  in_proj_stacked = TRY(layers::stack_rows({&in_proj_qkv, &in_proj_z, &in_proj_b, &in_proj_a}));
  return {};
}

}  // namespace tessel::models::qwen3_5_moe
