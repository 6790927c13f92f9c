/*
 * Runs the decoder: token ids are embedded and scaled, passed through the layers by the shared
 * decoder-stack driver, and turned into logits with an optional softcap. Ids and ready-made
 * embeddings meet in forward_h, so both share everything after the embedding step. Within a layer
 * the un-normed residual and its normed copy travel side by side, and a layer can also prepare the
 * normed input of the next one, which saves a pass. The weights are only read; state between calls
 * lives in the caller's caches.
 */
#include "tessel/models/gemma3/model.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/gemma3/layers.h"
#include "tessel/models/layers/fused.h"
#include "tessel/models/layers/quant.h"
#include "tessel/models/layers/scale.h"
#include "tessel/models/text_generation/decoder_stack.h"

namespace tessel::models::gemma3 {
namespace {

constexpr const char* kTarget = "tessel_models::gemma3::model";

// (x + delta, norm of that sum): an f16 residual is clipped as clip_residual_fused clips it; any
// other is the plain add, which the norm takes in the same pass.
Result<std::pair<mlx::Array, mlx::Array>> residual_and_norm(const mlx::Array& x, const mlx::Array& delta,
                                                            const layers::RmsNorm& norm, mlx::Device device) {
  // For f16 the norm must see the clipped sum, so adding and norming are two steps there.
  if (x.dtype() != mlx::Dtype::F16) return norm.forward_residual(x, delta, device);
  mlx::Array h = TRY(clip_residual_fused(x, delta, device));
  mlx::Array m = TRY(norm.forward(h, device));
  return std::pair(std::move(h), std::move(m));
}

// The queries, keys and values of the normed input n [b, l, hidden], heads first, queries and
// keys normed and rotated. A decode step with the stacked quantized product runs one job whose
// pieces write each head as its rows are done, with the bits of the separate steps below.
Result<std::array<mlx::Array, 3>> attention_heads(const Attention& a, const mlx::Array& n, int32_t b, int32_t l,
                                                  int32_t offset, mlx::Device device) {
  // Null when nothing was stacked or when the stacked product is not a quantized matrix; both
  // cases take the separate steps.
  const auto* stacked = a.qkv ? std::get_if<layers::QuantizedMatrix>(&a.qkv->kind) : nullptr;
  // The single job handles one token of one sequence and takes a single epsilon for both norms, so
  // a longer prompt or differing epsilons fall through to the general path.
  if (stacked != nullptr && b * l == 1 && a.q_norm.eps == a.k_norm.eps) {
    const mlx::Array* qw = a.q_norm.weight ? &*a.q_norm.weight : nullptr;
    const mlx::Array* kw = a.k_norm.weight ? &*a.k_norm.weight : nullptr;
    const layers::QuantizedMatrix& w = *stacked;
    auto heads = TRY(mlx::fast_ops::quantized_qkv_heads(
        n, w.weight, w.scales, w.biases ? &*w.biases : nullptr, w.group_size, w.bits, w.mode,
        a.num_attention_heads, a.num_key_value_heads, a.head_dim, qw, kw, a.q_norm.eps, a.head_dim, offset,
        a.rope_base, nullptr, device));
    return std::array<mlx::Array, 3>{std::move(heads.q), std::move(heads.k), std::move(heads.v)};
  }
  mlx::Array q = TRY(TRY(a.q_proj.forward(n, device)).reshape({b, l, a.num_attention_heads, a.head_dim}, device));
  mlx::Array k = TRY(TRY(a.k_proj.forward(n, device)).reshape({b, l, a.num_key_value_heads, a.head_dim}, device));
  const layers::Rotation rotation{a.head_dim, a.rope_base};
  // forward_rotated also brings the heads ahead of the positions, so only the values need the
  // explicit transpose further down. The rotation starts at offset, which keeps cached and new
  // tokens on one position scale.
  q = TRY(a.q_norm.forward_rotated(q, rotation, offset, device));
  k = TRY(a.k_norm.forward_rotated(k, rotation, offset, device));
  // Values are neither normed nor rotated; they are only split into heads and transposed.
  mlx::Array v = TRY(TRY(a.v_proj.forward(n, device)).reshape({b, l, a.num_key_value_heads, a.head_dim}, device));
  v = TRY(v.transpose(swap_heads_and_positions(), device));
  return std::array<mlx::Array, 3>{std::move(q), std::move(k), std::move(v)};
}

}  // namespace

Result<mlx::Array> DecoderLayer::forward(const mlx::Array& x, int32_t offset, kv_quant::KvCache* cache,
                                         mlx::Device device) const {
  // With no normed input and no next norm, the chained form does the whole layer itself, and only
  // the residual output is of interest.
  return TRY(forward_chained(x, nullptr, nullptr, offset, cache, device)).h;
}

Result<LayerOutput> DecoderLayer::forward_chained(const mlx::Array& x, const mlx::Array* normed,
                                                  const layers::RmsNorm* next_norm, int32_t offset,
                                                  kv_quant::KvCache* cache, mlx::Device device) const {
  const auto shape = x.shape();
  const int32_t b = shape.at(0), l = shape.at(1);
  const Attention& a = self_attn;
  std::optional<mlx::Array> own_norm;
  // A supplied normed must equal input_layernorm(x); nothing here checks that.
  if (normed == nullptr) own_norm = TRY(input_layernorm.forward(x, device));
  const mlx::Array& n = normed != nullptr ? *normed : *own_norm;
  auto [q, k, v] = TRY(attention_heads(a, n, b, l, offset, device));

  // A ring holds at most window - 1 earlier positions besides the new ones.
  const bool ring = cache != nullptr && cache->rotating().has_value();
  // With a window of 1024, offset 5000 gives 1023 earlier positions, while offset 10 gives 10
  // because the ring is not yet full. Without a ring every earlier position counts. The mask is
  // built from this number, so it has to match the keys the cache holds.
  const int32_t past = ring ? std::min(offset, a.sliding_window - 1) : offset;
  const AttentionMask mask =
      TRY(layer_attention_mask(a.is_sliding, past, l, ring, a.sliding_window, q.dtype(), device));
  mlx::Array attn = TRY(attend_and_project(a, q, k, v, mask, b, l, cache, device));

  // First residual: h is the plain sum that the second residual builds on, and m is the same sum
  // normed for the feed-forward.
  auto [h, m] = TRY(residual_and_norm(x, TRY(post_attention_layernorm.forward(attn, device)),
                                      pre_feedforward_layernorm, device));
  m = TRY(mlp.forward(m, device));
  m = TRY(post_feedforward_layernorm.forward(m, device));
  // Without a next norm only the sum is needed. For element types other than f16
  // clip_residual_fused adds plainly, so both exits give the same residual.
  if (next_norm == nullptr) return LayerOutput{TRY(clip_residual_fused(h, m, device)), std::nullopt};
  // The second array can be passed to the following layer as its normed argument, provided
  // next_norm is that layer's input norm.
  auto [out, out_normed] = TRY(residual_and_norm(h, m, *next_norm, device));
  return LayerOutput{std::move(out), std::move(out_normed)};
}

Result<mlx::Array> Gemma3Text::forward_seq_with_cache(std::span<const uint32_t> ids,
                                                      std::vector<kv_quant::KvCache>* caches,
                                                      mlx::Device device) const {
  mlx::Array arr = TRY(ids_array(ids));
  return forward_arr(arr, static_cast<int32_t>(ids.size()), caches, device);
}

Result<mlx::Array> Gemma3Text::forward_arr(const mlx::Array& ids, int32_t length,
                                           std::vector<kv_quant::KvCache>* caches, mlx::Device device) const {
  mlx::Array h = TRY(embed_tokens.forward(ids, device));
  // Token embeddings are scaled here, by about 50.6 for a width of 2560, and not in forward_h. A
  // caller that enters through forward_h must therefore bring embeddings that are already scaled.
  h = TRY(layers::scale_in_dtype(h, std::sqrt(static_cast<float>(config.hidden_size)), device));
  // The ids have no batch axis, so one of size 1 is added for the layers. Here length must equal
  // the number of ids, or the reshape fails.
  h = TRY(h.reshape({1, length, static_cast<int32_t>(config.hidden_size)}, device));
  return forward_h(std::move(h), length, caches, device);
}

Result<mlx::Array> Gemma3Text::forward_h(mlx::Array h, int32_t length, std::vector<kv_quant::KvCache>* caches,
                                         mlx::Device device) const {
  mlx::Array logits = TRY(decoder_stack_from_hidden(*this, "gemma3", kTarget, std::move(h), length, caches, device));
  if (!config.final_logit_softcapping) return logits;
  // The cap is cast to the logits' element type so that an f32 scalar does not widen them.
  mlx::Array cap = TRY(mlx::ops::arith::scalar_f32(*config.final_logit_softcapping).astype(logits.dtype(), device));
  return layers::softcap_fused(logits, cap, device);
}

}  // namespace tessel::models::gemma3
