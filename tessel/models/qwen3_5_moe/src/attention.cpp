// The gated full-attention mixer: per-head query and output gate from one projection, normed
// queries and keys, partial rotary positions, attention over the layer's cache and a sigmoid
// gate on the result.

#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/layers/fused.h"
#include "tessel/models/layers/mask.h"
#include "tessel/models/layers/mlp.h"
#include "tessel/models/qwen3_5_moe/model.h"
#include "tessel/models/text_generation/decoder_stack.h"

namespace tessel::models::qwen3_5_moe {
namespace ops = mlx::ops;

namespace {

// The mask of a chunk of `length` queries at `offset`: causal for a first chunk, none for a
// single decode step, else the caller's chunk mask (or one made here) in the queries' type.
Result<AttentionMask> chunk_mask(int32_t offset, int32_t length, const mlx::Array* given, mlx::Dtype dtype,
                                 mlx::Device device) {
  if (offset == 0) return AttentionMask{"causal", std::nullopt};
  if (length == 1) return AttentionMask{"", std::nullopt};
  mlx::Array mask = given != nullptr ? TRY(given->try_clone())
                                     : TRY(layers::build_chunked_prefill_mask(offset, length, device));
  if (mask.dtype() != dtype) mask = TRY(mask.astype(dtype, device));
  return AttentionMask{"array", std::move(mask)};
}

}  // namespace

Result<mlx::Array> AttnBlock::forward(const mlx::Array& h, int32_t offset, kv_quant::KvCache* cache,
                                      const mlx::Array* mask, mlx::Device device) const {
  const auto shape = h.shape();
  const int32_t b = shape.at(0), l = shape.at(1), hd = head_dim, nh = num_attention_heads;
  mlx::Array q_out, k_out, v_out;
  if (qkv_stacked) {
    const mlx::Array all = TRY(qkv_stacked->forward(h, device));
    const int32_t q_width = nh * 2 * hd, kv_width = num_kv_heads * hd;
    auto [q_part, kv] = TRY(layers::split_last(all, q_width, device));
    auto [k_part, v_part] = TRY(layers::split_last(kv, kv_width, device));
    q_out = std::move(q_part), k_out = std::move(k_part), v_out = std::move(v_part);
  } else {
    q_out = TRY(q_proj.forward(h, device));
    k_out = TRY(k_proj.forward(h, device));
    v_out = TRY(v_proj.forward(h, device));
  }
  mlx::Array qg = TRY(q_out.reshape({b, l, nh, 2 * hd}, device));
  mlx::Array queries = TRY(qg.slice({0, 0, 0, 0}, {b, l, nh, hd}, {1, 1, 1, 1}, device));
  mlx::Array gate = TRY(TRY(qg.slice({0, 0, 0, hd}, {b, l, nh, 2 * hd}, {1, 1, 1, 1}, device)).reshape({b, l, nh * hd}, device));
  mlx::Array keys = TRY(k_out.reshape({b, l, num_kv_heads, hd}, device));
  mlx::Array values = TRY(v_out.reshape({b, l, num_kv_heads, hd}, device));

  auto [qn, kn] = TRY(layers::qk_norm_fused(queries, keys, *q_norm.weight, *k_norm.weight, q_norm.eps, device));
  const auto& order = swap_heads_and_positions();
  mlx::Array q = TRY(mlx::fast_ops::rope(TRY(qn.transpose(order, device)), rope_dims, offset, rope_base, device));
  mlx::Array k = TRY(mlx::fast_ops::rope(TRY(kn.transpose(order, device)), rope_dims, offset, rope_base, device));
  mlx::Array v = TRY(values.transpose(order, device));

  const AttentionMask m = TRY(chunk_mask(offset, l, mask, q.dtype(), device));
  mlx::Array out = TRY(attend(*this, q, k, v, m, b, l, cache, device));
  out = TRY(ops::arith::multiply(out, TRY(ops::arith::sigmoid(gate, device)), device));
  return o_proj.forward(out, device);
}

Result<void> AttnBlock::stack_projections() {
  qkv_stacked = TRY(layers::stack_rows({&q_proj, &k_proj, &v_proj}));
  return {};
}

}  // namespace tessel::models::qwen3_5_moe
