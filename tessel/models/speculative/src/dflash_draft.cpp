/*
 * Drafts a whole block of tokens in one pass instead of one after another. The anchor and a run of
 * mask tokens are embedded by the verifier's own table and pass through the drafter's layers,
 * where each block position attends to the verifier's captured states and to the block itself; the
 * verifier's head then turns every row after the first into a token. Nothing is cached between
 * calls, so each layer computes the context's keys and values again. The context must already have
 * gone through project_condition, as draft_block does not apply it.
 */
#include <cmath>

#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/speculative/dflash.h"
#include "tessel/models/speculative/round_state.h"

namespace tessel::models::speculative {
namespace {

using mlx::Array;

// Takes the dtype of the other operand, as an f32 array would promote a half-precision one to f32.
Result<Array> scalar_like(float value, const Array& like, mlx::Device device) {
  return mlx::ops::arith::scalar_f32(value).astype(like.dtype(), device);
}

// x [1, L, heads * head_dim] as heads [1, L, heads, head_dim].
Result<Array> split_heads(const Array& x, uint64_t heads, uint64_t head_dim, mlx::Device device) {
  const int32_t length = x.shape().at(1);
  return x.reshape({1, length, static_cast<int32_t>(heads), static_cast<int32_t>(head_dim)}, device);
}

}  // namespace

Result<Array> DFlashDrafter::project_condition(const Array& captured) const {
  return hidden_norm.forward(TRY(fc.forward(captured, device)), device);
}

// Positions run along the second to last axis, so x must come with its heads already first.
Result<Array> DFlashDrafter::apply_rope(const Array& x, int32_t offset) const {
  const auto dims = static_cast<int32_t>(head_dim);
  if (!yarn_freqs) return mlx::fast_ops::rope(x, dims, offset, rope_theta, device);
  // Queries and keys both pass here, so the attention scores grow by mscale squared: 1.1 gives
  // 1.21.
  if (std::abs(mscale - 1.0f) > 1e-6f) {
    const Array scaled = TRY(mlx::ops::arith::multiply(x, TRY(scalar_like(mscale, x, device)), device));
    return mlx::fast_ops::rope_with_freqs(scaled, dims, offset, *yarn_freqs, device);
  }
  return mlx::fast_ops::rope_with_freqs(x, dims, offset, *yarn_freqs, device);
}

Result<std::vector<uint32_t>> DFlashDrafter::draft_block(const arch::Architecture& verifier, uint32_t anchor,
                                                         const Array& context, size_t block) const {
  // A block counts the anchor, so a size of 0 or 1 leaves nothing to draft.
  if (block < 2) return std::vector<uint32_t>{};
  std::vector<uint32_t> tokens(block, mask_token_id);
  tokens[0] = anchor;
  Array h = TRY(verifier.embed_tokens_raw(tokens, device));
  const int32_t context_len = context.shape().at(1);
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  // This permutation is its own inverse, so it also puts the heads back behind the positions after
  // attention.
  const std::vector<int32_t> heads_first = {0, 2, 1, 3};
  for (const DFlashLayer& layer : layers) {
    const Array x = TRY(layer.input_layernorm.forward(h, device));
    // Queries and keys of a stream: projected, normed per head, heads first, rotated.
    auto rotated = [&](const layers::Linear& proj, const layers::RmsNorm& norm, const Array& in,
                       uint64_t heads, int32_t offset) -> Result<Array> {
      Array projected = TRY(split_heads(TRY(proj.forward(in, device)), heads, head_dim, device));
      projected = TRY(TRY(norm.forward(projected, device)).transpose(heads_first, device));
      return apply_rope(projected, offset);
    };
    auto values = [&](const Array& in) -> Result<Array> {
      Array v =
          TRY(split_heads(TRY(layer.v_proj.forward(in, device)), num_key_value_heads, head_dim, device));
      return v.transpose(heads_first, device);
    };
    // The context holds positions 0 to context_len - 1 and the block follows on from context_len,
    // for queries and keys alike.
    const Array q = TRY(rotated(layer.q_proj, layer.q_norm, x, num_attention_heads, context_len));
    const Array kc = TRY(rotated(layer.k_proj, layer.k_norm, context, num_key_value_heads, 0));
    const Array kb = TRY(rotated(layer.k_proj, layer.k_norm, x, num_key_value_heads, context_len));
    const Array vc = TRY(values(context));
    const Array vb = TRY(values(x));
    // Keys and values must be joined in the same order, context first, or a key would weigh
    // another position's value.
    const Array k = TRY(mlx::ops::arith::concatenate({&kc, &kb}, 2, device));
    const Array v = TRY(mlx::ops::arith::concatenate({&vc, &vb}, 2, device));
    // Every block position sees the whole context and the whole block.
    Array attn = TRY(mlx::fast_ops::scaled_dot_product_attention(q, k, v, "", nullptr, scale, device));
    attn = TRY(
        TRY(attn.transpose(heads_first, device))
            .reshape({1, static_cast<int32_t>(block), static_cast<int32_t>(num_attention_heads * head_dim)},
                     device));
    h = TRY(mlx::ops::arith::add(h, TRY(layer.o_proj.forward(attn, device)), device));
    const Array mlp = TRY(layer.mlp.forward(TRY(layer.post_attention_layernorm.forward(h, device)), device));
    h = TRY(mlx::ops::arith::add(h, mlp, device));
  }
  h = TRY(norm.forward(h, device));
  const int32_t width = h.shape().back();
  std::vector<uint32_t> drafts;
  drafts.reserve(block - 1);
  // Row 0 belongs to the anchor, which is already known; a block of 4 yields 3 drafts.
  for (int32_t j = 1; j < static_cast<int32_t>(block); ++j) {
    const Array row = TRY(h.slice({0, j, 0}, {1, j + 1, width}, {1, 1, 1}, device));
    Array logits = TRY(verifier.logits_from_hidden(row, device));
    // Squeezes the logits into the range -cap to cap while keeping their order, up to ties from
    // rounding: with a cap of 30, 60 becomes about 28.9.
    if (final_logit_softcapping) {
      const Array cap = TRY(scalar_like(*final_logit_softcapping, logits, device));
      logits = TRY(mlx::ops::arith::multiply(
          TRY(mlx::ops::activation::tanh(TRY(mlx::ops::arith::divide(logits, cap, device)), device)), cap,
          device));
    }
    drafts.push_back(TRY(argmax_ids(logits, device)).at(0));
  }
  return drafts;
}

}  // namespace tessel::models::speculative
