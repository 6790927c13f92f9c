/*
 * Derives the head sizes and load-time constants of the two mixers from the configuration, and
 * builds the name stem of a layer. The delta-net half works on arrays, on the CPU device, and can
 * fail; the attention half is plain arithmetic on the configuration.
 */
#include "loader_parts.h"

#include <cmath>

#include "tessel/mlx/ops.h"

namespace tessel::models::qwen3_5_moe {
namespace ops = mlx::ops;

Result<GatedDeltaNet> gated_delta_constants(const Qwen3_5MoeConfig& config, const mlx::Array& a_log,
                                            const mlx::Array& dt_bias) {
  const mlx::Device load = mlx::Device::Cpu;
  GatedDeltaNet net;
  net.num_k_heads = static_cast<int32_t>(config.linear_num_key_heads);
  net.num_v_heads = static_cast<int32_t>(config.linear_num_value_heads);
  net.head_k_dim = static_cast<int32_t>(config.linear_key_head_dim);
  net.head_v_dim = static_cast<int32_t>(config.linear_value_head_dim);
  net.key_dim = net.num_k_heads * net.head_k_dim;
  net.value_dim = net.num_v_heads * net.head_v_dim;
  net.eps = config.rms_norm_eps;
  const std::vector<int32_t> per_head = {1, 1, net.num_v_heads};
  // The cast comes before exp, so the exponential is computed and kept in F32 whatever type a_log
  // was stored in.
  net.a_exp = TRY(ops::arith::exp(TRY(TRY(a_log.reshape(per_head, load)).astype(mlx::Dtype::F32, load)), load));
  net.dt_bias = TRY(dt_bias.reshape(per_head, load));
  // For head_k_dim = 64, s is 0.125, so q_scale is 0.015625 and k_scale is 0.125.
  const float s = 1.0f / std::sqrt(static_cast<float>(net.head_k_dim));
  net.q_scale = TRY(ops::arith::scalar_f32(s * s).astype(mlx::Dtype::Bf16, load));
  net.k_scale = TRY(ops::arith::scalar_f32(s).astype(mlx::Dtype::Bf16, load));
  // MLX arrays are lazy: evaluating here does the work once and reports a failure as a load error,
  // not in the first forward.
  for (const mlx::Array* a : {&net.a_exp, &net.dt_bias, &net.q_scale, &net.k_scale}) TRY_VOID(a->eval());
  return net;
}

AttnBlock attention_constants(const Qwen3_5MoeConfig& config) {
  AttnBlock attn;
  attn.num_attention_heads = static_cast<int32_t>(config.num_attention_heads);
  attn.num_kv_heads = static_cast<int32_t>(config.num_key_value_heads);
  attn.head_dim = static_cast<int32_t>(config.head_dim);
  attn.rope_dims = static_cast<int32_t>(config.rotary_dim);
  attn.scale = std::pow(static_cast<float>(config.head_dim), -0.5f);
  attn.rope_base = config.rope_theta;
  return attn;
}

std::string layer_prefix(const std::string& prefix, uint64_t i) { return prefix + ".layers." + std::to_string(i); }

}  // namespace tessel::models::qwen3_5_moe
