/*
 * Runs the Qwen2 decoder. The Qwen2Text entry points bring token ids into an array with its length
 * and pass them to the shared decoder_stack_forward, with or without KV caches.
 * DecoderLayer::forward is the work of one layer: norm, attention with a residual, then norm and
 * MLP with a second residual.
 */
#include "common/log.h"
#include "tessel/kv-quant/sdpa.h"
#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/qwen2/model.h"
#include "tessel/models/text_generation/decoder_stack.h"

namespace tessel::models::qwen2 {
namespace ops = mlx::ops;

namespace {

// Projection plus optional bias, as [B, heads, L, D].
Result<mlx::Array> project_heads(const Linear& proj, const std::optional<mlx::Array>& bias, const mlx::Array& h,
                                 int32_t b, int32_t l, int32_t heads, int32_t d, mlx::Device device) {
  mlx::Array y = TRY(proj.forward(h, device));
  // The bias has one value per output feature, heads * d of them, so it is added before the output
  // is split into heads.
  if (bias) y = TRY(ops::arith::add(y, *bias, device));
  return heads_first(y, b, l, heads, d, device);
}

}  // namespace

Result<mlx::Array> DecoderLayer::forward(const mlx::Array& x, int32_t offset, kv_quant::KvCache* cache,
                                         mlx::Device device) const {
  const auto shape = x.shape();
  const int32_t b = shape.at(0), l = shape.at(1);
  const Attention& a = self_attn;
  mlx::Array h = TRY(input_layernorm.forward(x, device));
  mlx::Array q = TRY(project_heads(a.q_proj, a.q_bias, h, b, l, a.num_attention_heads, a.head_dim, device));
  // Keys and values use their own head count, which may be smaller than that of the queries, but
  // share the head size.
  mlx::Array k = TRY(project_heads(a.k_proj, a.k_bias, h, b, l, a.num_key_value_heads, a.head_dim, device));
  mlx::Array v = TRY(project_heads(a.v_proj, a.v_bias, h, b, l, a.num_key_value_heads, a.head_dim, device));
  q = TRY(mlx::fast_ops::rope(q, a.head_dim, offset, a.rope_theta, device));
  k = TRY(mlx::fast_ops::rope(k, a.head_dim, offset, a.rope_theta, device));
  mlx::Array o = TRY(attend_and_project(a, q, k, v, offset, b, l, cache, device));
  // h2 is the residual that the last line adds back; m is what the MLP reads.
  auto [h2, m] = TRY(post_attention_layernorm.forward_residual(x, o, device));
  mlx::Array mlp_out = TRY(mlp.forward(m, device));
  return ops::arith::add(h2, mlp_out, device);
}

Result<mlx::Array> Qwen2Text::forward_arr(const mlx::Array& ids, int32_t length,
                                          std::vector<kv_quant::KvCache>* caches, mlx::Device device) const {
  // MLX arrays are lazy, so evaluating the ids here returns an error in producing them before any
  // layer work is set up.
  TRY_VOID(ids.eval());
  return decoder_stack_forward(*this, "qwen2", "tessel_models::qwen2::model", ids, length, caches, device);
}

Result<mlx::Array> Qwen2Text::forward_seq_with_cache(std::span<const uint32_t> ids,
                                                     std::vector<kv_quant::KvCache>* caches,
                                                     mlx::Device device) const {
  mlx::Array arr = TRY(ids_array(ids));
  return forward_arr(arr, static_cast<int32_t>(ids.size()), caches, device);
}

Result<mlx::Array> Qwen2Text::forward_seq_logits_all(const mlx::Array& ids, mlx::Device device) const {
  // The product of the dimensions: ids of shape [2, 3] become one sequence of 6, not two rows of
  // 3. Starting at 1 lets a scalar count as one token.
  int32_t length = 1;
  for (int32_t d : ids.shape()) length *= d;
  mlx::Array flat = TRY(ids.reshape({length}, device));
  // No caches are passed, so the whole sequence is computed in this one call and no KV state is
  // kept.
  return decoder_stack_forward(*this, "qwen2 forward_seq_logits_all", "tessel_models::qwen2::model", flat, length,
                               nullptr, device, LogitRows::All);
}

}  // namespace tessel::models::qwen2
