/*
 * Computes the forward pass from token ids, leaving the walk over the layers to the shared decoder
 * stack. Within a layer, the normalised input feeds the attention projections and a per-head gate;
 * the gated result joins the residual path and then goes through a dense or a mixture-of-experts
 * block. Optional caches carry keys and values from one call to the next, with offset placing new
 * tokens after earlier ones.
 */
#include "tessel/models/laguna/model.h"

#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/layers/activation.h"
#include "tessel/models/text_generation/decoder_stack.h"

namespace tessel::models::laguna {
namespace ops = mlx::ops;

// Batch and length are flattened so that each token is routed on its own: [1, 2, 64] becomes [2,
// 64], and the last step restores the shape.
Result<mlx::Array> SparseMoeBlock::forward(const mlx::Array& x, mlx::Device device) const {
  const auto shape = x.shape();
  const int32_t b = shape.at(0), l = shape.at(1), hidden = shape.at(2);
  const int32_t t = b * l, e = num_experts, k = num_experts_per_tok;
  mlx::Array x2 = TRY(x.reshape({t, hidden}, device));
  mlx::Array shared = TRY(shared_expert.forward(x2, device));

  // Experts are chosen by the biased scores but weighted by the plain ones.
  mlx::Array scores = TRY(ops::arith::sigmoid(TRY(router.forward(x2, device)), device));  // [T, E]
  mlx::Array biased = TRY(ops::arith::add(scores, TRY(score_bias.reshape({1, e}, device)), device));
  // The sort is ascending, so the winners are the last k columns. Biased scores 0.2, 0.9, 0.5, 0.7
  // sort to indices 0, 2, 3, 1, and k = 2 keeps 3 and 1. This needs k between 1 and e.
  mlx::Array order = TRY(ops::arith::argsort(biased, device));
  mlx::Array chosen = TRY(order.slice({0, e - k}, {t, e}, {1, 1}, device));  // the k highest, ascending
  mlx::Array weights = TRY(ops::arith::take_along_axis(scores, chosen, device));
  // Rescales the chosen scores to sum to 1 per token: 0.7 and 0.9 become 0.4375 and 0.5625. With k
  // = 1 the weight is 1.
  weights = TRY(ops::arith::divide(weights, TRY(ops::arith::sum_axis_keepdims(weights, -1, device)), device));

  mlx::Array routed = TRY(experts.forward(x2, chosen, weights, device));
  if (routed_scaling_factor != 1.0f) {
    // The factor is cast to the type of routed, since multiplying by an f32 array would widen a
    // bf16 result.
    const mlx::Array factor =
        TRY(ops::arith::scalar_f32(routed_scaling_factor).astype(routed.dtype(), device));
    routed = TRY(ops::arith::multiply(routed, factor, device));
  }
  // The shared expert is added after scaling, so the factor does not touch it.
  return TRY(ops::arith::add(routed, shared, device)).reshape({b, l, hidden}, device);
}

Result<mlx::Array> DecoderLayer::forward(const mlx::Array& x, int32_t offset, kv_quant::KvCache* cache,
                                         mlx::Device device) const {
  const auto shape = x.shape();
  const int32_t b = shape.at(0), l = shape.at(1);
  const Attention& a = self_attn;
  mlx::Array h = TRY(input_layernorm.forward(x, device));
  mlx::Array q =
      TRY(heads_first(TRY(a.q_proj.forward(h, device)), b, l, a.num_attention_heads, a.head_dim, device));
  mlx::Array k =
      TRY(heads_first(TRY(a.k_proj.forward(h, device)), b, l, a.num_key_value_heads, a.head_dim, device));
  mlx::Array v =
      TRY(heads_first(TRY(a.v_proj.forward(h, device)), b, l, a.num_key_value_heads, a.head_dim, device));
  q = TRY(a.q_norm.forward(q, device));
  k = TRY(a.k_norm.forward(k, device));
  // Sliding layers rotate every dimension; full layers only the leading ones.
  const int32_t dims = a.sliding ? a.head_dim : a.full_rotary_dims;
  const float theta = a.sliding ? a.sliding_theta : a.full_theta;
  // With zero rotary dimensions the rotation is skipped and queries and keys carry no position
  // from it.
  if (dims > 0) {
    // Queries and keys must use the same offset, the position of this chunk's first token; after
    // six cached tokens it is 6.
    q = TRY(mlx::fast_ops::rope(q, dims, offset, theta, device));
    k = TRY(mlx::fast_ops::rope(k, dims, offset, theta, device));
  }
  // The caches keep every position; a sliding layer's window is its mask's business.
  const AttentionMask mask =
      TRY(layer_attention_mask(a.sliding, offset, l, false, a.sliding_window, q.dtype(), device));
  mlx::Array attn = TRY(attend(a, q, k, v, mask, b, l, cache, device));  // [B, L, Hq * D]

  // Softplus is positive, so the gate scales a head without flipping its sign; an input of 0 gives
  // about 0.693. g_proj must yield one number per query head for the reshape to work.
  mlx::Array gate = TRY(layers::softplus(TRY(a.g_proj.forward(h, device)), device));
  gate = TRY(gate.reshape({b, l, a.num_attention_heads, 1}, device));
  attn = TRY(attn.reshape({b, l, a.num_attention_heads, a.head_dim}, device));
  // The trailing 1 in the gate's shape spreads one factor over a whole head, after which the heads
  // are joined again for o_proj.
  attn = TRY(TRY(ops::arith::multiply(attn, gate, device))
                 .reshape({b, l, a.num_attention_heads * a.head_dim}, device));
  // x1 is the base of the second residual sum, and m is the input of the feed-forward block.
  auto [x1, m] = TRY(post_attention_layernorm.forward_residual(x, TRY(a.o_proj.forward(attn, device)), device));
  struct Forward {
    const mlx::Array& m;
    mlx::Device device;
    Result<mlx::Array> operator()(const layers::Mlp& dense) const { return dense.forward(m, device); }
    Result<mlx::Array> operator()(const std::shared_ptr<const SparseMoeBlock>& sparse) const {
      return sparse->forward(m, device);
    }
  };
  mlx::Array y = TRY(std::visit(Forward{m, device}, mlp));
  return ops::arith::add(x1, y, device);
}

Result<mlx::Array> LagunaText::forward_arr(const mlx::Array& ids, int32_t length,
                                           std::vector<kv_quant::KvCache>* caches, mlx::Device device) const {
  return decoder_stack_forward(*this, "laguna", "tessel_models::laguna::model", ids, length, caches, device);
}

// To continue a sequence, pass its chunks in order with the same caches; null runs without any.
Result<mlx::Array> LagunaText::forward_seq_with_cache(std::span<const uint32_t> ids,
                                                      std::vector<kv_quant::KvCache>* caches,
                                                      mlx::Device device) const {
  mlx::Array arr = TRY(ids_array(ids));
  return forward_arr(arr, static_cast<int32_t>(ids.size()), caches, device);
}

}  // namespace tessel::models::laguna
