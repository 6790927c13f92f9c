/*
 * Runs the Qwen3 decoder layers and offers the model's forwards as thin calls to the shared
 * decoder_stack_forward. A layer norms its input, then tries attend_writing_cache, which handles a
 * single decode position by writing keys and values straight into the cache. When that declines,
 * attention_heads builds the heads and attend_and_project does the rest. Both attention routes
 * prefer stacked q, k and v products. A YaRN attention factor rules out the one-pass kernels, so
 * norm, scaling and rotation then run as separate steps.
 */
#include "tessel/models/qwen3/model.h"

#include "common/log.h"
#include "tessel/kv-quant/sdpa.h"
#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/layers/fused.h"
#include "tessel/models/text_generation/decoder_stack.h"

namespace tessel::models::qwen3 {
namespace ops = mlx::ops;

namespace {

// Inputs of up to this many rows (decode and verification steps) take the product of the stacked
// dense q, k and v weight, whose small-row kernel gives every column the bits of the three
// products. Longer inputs run the three products side by side as one job (stacked_linear): a
// plain product of the stacked weight might be tiled, and so rounded, differently.
constexpr int64_t kStackedMaxRows = 32;

// std::get throws on a quantized projection, so this is only for layers where qkv_dense is set and
// the three projections are dense views.
const mlx::Array& dense_weight(const Linear& l) { return std::get<Linear::Dense>(l.kind).weight; }

// Multiplies every dimension but the last: [2, 5, 1024] has 10 rows, and a one-dimensional input
// has 1.
int64_t rows_of(const mlx::Array& x) {
  const auto shape = x.shape();
  int64_t rows = 1;
  for (size_t i = 0; i + 1 < shape.size(); ++i) rows *= shape[i];
  return rows;
}

}  // namespace

// The projections are passed by pointer because a successful stacking rewrites them as views.
Result<std::optional<FusedQkvProjection>> FusedQkvProjection::try_from_separate(Linear& q, Linear& k, Linear& v) {
  std::optional<Linear> stacked = TRY(layers::stack_quantized_rows({&q, &k, &v}));
  if (!stacked) return std::optional<FusedQkvProjection>();
  FusedQkvProjection fused;
  fused.matrix = std::move(std::get<layers::QuantizedMatrix>(stacked->kind));
  // The first dimension of a weight is its output width, so these counts are where the stacked
  // output is cut. With 16 query heads, 8 key-value heads and head_dim 64, q_out is 1024 and k_out
  // is 512, and the values take what remains.
  fused.q_out = std::get<layers::QuantizedMatrix>(q.kind).weight.shape().at(0);
  fused.k_out = std::get<layers::QuantizedMatrix>(k.kind).weight.shape().at(0);
  return std::optional<FusedQkvProjection>(std::move(fused));
}

// Picks the product by layer kind and input size. An empty result is not an error: it tells the
// caller to run the three projections separately.
Result<std::optional<mlx::Array>> Attention::stacked_projection(const mlx::Array& x, mlx::Device device) const {
  if (fused) return std::optional<mlx::Array>(TRY(fused->matrix.matmul_transposed(x, device)));
  if (!qkv_dense) return std::optional<mlx::Array>();
  // The limit is inclusive: 32 rows take the stacked weight, while 33 go to the three products run
  // as one job.
  if (rows_of(x) <= kStackedMaxRows) return std::optional<mlx::Array>(TRY(qkv_dense->forward(x, device)));
  return std::optional<mlx::Array>(TRY(ops::matmul::stacked_linear(
      x, {&dense_weight(q_proj), &dense_weight(k_proj), &dense_weight(v_proj)}, device)));
}

// Gives the same layout with or without a stacked product, so the later steps need not know which
// was used. Order in the result is q, k, v.
Result<std::vector<mlx::Array>> Attention::project_heads(const mlx::Array& x, int32_t b, int32_t l,
                                                        mlx::Device device) const {
  std::vector<mlx::Array> out;
  std::optional<mlx::Array> qkv = TRY(stacked_projection(x, device));
  if (!qkv) {
    out.push_back(TRY(TRY(q_proj.forward(x, device)).reshape({b, l, num_attention_heads, head_dim}, device)));
    out.push_back(TRY(TRY(k_proj.forward(x, device)).reshape({b, l, num_key_value_heads, head_dim}, device)));
    out.push_back(TRY(TRY(v_proj.forward(x, device)).reshape({b, l, num_key_value_heads, head_dim}, device)));
    return out;
  }
  auto parts =
      TRY(layers::split_stacked_heads(*qkv, b, l, num_attention_heads, num_key_value_heads, head_dim, device));
  for (mlx::Array& part : parts) out.push_back(std::move(part));
  return out;
}

// Tries the one-pass kernels first and falls back to separate projection, norm and rotation. All
// routes return the same layout, so callers can treat them alike.
Result<std::array<mlx::Array, 3>> Attention::attention_heads(const mlx::Array& x, int32_t b, int32_t l, int32_t offset,
                                                             mlx::Device device) const {
  // The one-pass kernels take no attention factor, so a layer that has one must go through the
  // separate steps below.
  if (!yarn_mscale) {
    const mlx::Array* qw = q_norm.weight ? &*q_norm.weight : nullptr;
    const mlx::Array* kw = k_norm.weight ? &*k_norm.weight : nullptr;
    std::optional<mlx::fast_ops::QkvHeads> heads;
    if (fused && rows_of(x) == 1) {
      // A decode step: the stacked product's job writes the heads as their rows are done, with
      // the bits of the product followed by qkv_heads.
      const layers::QuantizedMatrix& w = fused->matrix;
      heads = TRY(mlx::fast_ops::quantized_qkv_heads(x, w.weight, w.scales, w.biases ? &*w.biases : nullptr,
                                                     w.group_size, w.bits, w.mode,
                                                     num_attention_heads, num_key_value_heads, head_dim, qw, kw,
                                                     q_norm.eps, head_dim, offset, rope_theta, yarn_freqs.get(), device));
    } else if (std::optional<mlx::Array> qkv = TRY(stacked_projection(x, device))) {
      // The cut into heads, both norms, the rotations and the layout in one pass, with the bits
      // of the steps below.
      heads = TRY(mlx::fast_ops::qkv_heads(*qkv, num_attention_heads, num_key_value_heads, head_dim, qw, kw,
                                           q_norm.eps, head_dim, offset, rope_theta, yarn_freqs.get(), device));
    }
    // Still empty when the layer has no stacked form at all, in which case the steps below do the
    // work.
    if (heads) return std::array<mlx::Array, 3>{std::move(heads->q), std::move(heads->k), std::move(heads->v)};
  }
  // Values are neither normed nor rotated; they only need their head and position axes swapped.
  auto heads = TRY(project_heads(x, b, l, device));
  auto rotated = TRY(normed_rotated_heads(heads[0], heads[1], offset, device));
  return std::array<mlx::Array, 3>{std::move(rotated.first), std::move(rotated.second),
                                   TRY(heads[2].transpose(swap_heads_and_positions(), device))};
}

// Joins projection and cache update for one decode step, then attends over the keys and values the
// cache hands back.
Result<std::optional<mlx::Array>> Attention::attend_writing_cache(const mlx::Array& x, int32_t b, int32_t l,
                                                                 int32_t offset, kv_quant::KvCache* cache,
                                                                 mlx::Device device) const {
  // Every condition is tested before anything is computed or written, so an empty answer leaves
  // the cache as it was and the caller can run the ordinary route. One row with l equal to 1 also
  // means a batch of one. The offset must match the cache, because the rotation uses the offset
  // while the rows land at the cache's own position.
  if (yarn_mscale || (!fused && !qkv_dense) || l != 1 || rows_of(x) != 1 || x.ndim() != 3 || cache == nullptr ||
      !cache->takes_written_rows() || cache->offset() != offset) {
    return std::optional<mlx::Array>();
  }
  const mlx::Array* qw = q_norm.weight ? &*q_norm.weight : nullptr;
  const mlx::Array* kw = k_norm.weight ? &*k_norm.weight : nullptr;
  // The dense stacked product runs first; the quantized one writes the heads in its own job.
  std::optional<mlx::Array> qkv;
  if (!fused) qkv = TRY(qkv_dense->forward(x, device));
  // Filled inside the callback, since the kernel that writes keys and values also produces the
  // queries. It is read only after the update has succeeded.
  std::optional<mlx::Array> q;
  // Taken before the update moves the cache on, so that a failed attention can name the position
  // to return to.
  const int32_t offset_before = cache->offset();
  kv_quant::KvPair kv = TRY(cache->update_written(
      1,
      [&](mlx::Array& k_cache, mlx::Array& v_cache, int32_t position) -> Result<kv_quant::KvPair> {
        mlx::fast_ops::QkvIntoCache heads;
        if (fused) {
          const layers::QuantizedMatrix& w = fused->matrix;
          heads = TRY(mlx::fast_ops::quantized_qkv_heads_into(
              x, w.weight, w.scales, w.biases ? &*w.biases : nullptr, w.group_size, w.bits,
              w.mode, num_attention_heads, num_key_value_heads, head_dim, qw, kw, q_norm.eps,
              head_dim, offset, rope_theta, yarn_freqs.get(), k_cache, v_cache, position, device));
        } else {
          heads = TRY(mlx::fast_ops::qkv_heads_into(*qkv, num_attention_heads, num_key_value_heads, head_dim, qw, kw,
                                                    q_norm.eps, head_dim, offset, rope_theta, yarn_freqs.get(),
                                                    k_cache, v_cache, position, device));
        }
        q = std::move(heads.q);
        // The pair handed back becomes kv, which is what the attention below reads.
        return kv_quant::KvPair{std::move(heads.k_seen), std::move(heads.v_seen)};
      },
      device));
  const AttentionMask mask = TRY(attention_mask_for(offset, l, q->dtype(), device));
  auto attended = mlx::fast_ops::scaled_dot_product_attention(*q, kv.first, kv.second, mask.mode,
                                                              mask.array ? &*mask.array : nullptr, scale, device);
  // The result is held unopened until here because TRY would return at once, leaving the cache
  // counting a step whose attention failed.
  if (!attended.ok()) cache->forget_failed_step(offset_before);
  // One position: [b, heads, 1, head_dim] already lies in the order of [b, 1, heads, head_dim].
  mlx::Array out = TRY(TRY(std::move(attended)).reshape({b, l, num_attention_heads * head_dim}, device));
  return std::optional<mlx::Array>(TRY(o_proj.forward(out, device)));
}

// Chooses between a combined pass and explicit steps by whether an attention factor is set. Values
// are absent here because neither the norm nor the rotation applies to them.
Result<std::pair<mlx::Array, mlx::Array>> Attention::normed_rotated_heads(const mlx::Array& q, const mlx::Array& k,
                                                                        int32_t offset, mlx::Device device) const {
  if (!yarn_mscale) {
    // Norm, heads-first layout and rotation in one pass each: the same bits as the three steps.
    const layers::Rotation rotation{head_dim, rope_theta, yarn_freqs.get()};
    return std::pair(TRY(layers::norm_rotated(q, q_norm.weight ? &*q_norm.weight : nullptr, q_norm.eps, rotation,
                                              offset, device)),
                     TRY(layers::norm_rotated(k, k_norm.weight ? &*k_norm.weight : nullptr, q_norm.eps, rotation,
                                              offset, device)));
  }
  // The YaRN attention factor scales the normed heads before the rotation.
  auto normed = TRY(layers::qk_norm_fused(q, k, *q_norm.weight, *k_norm.weight, q_norm.eps, device));
  // Scaling has to come after the norm, which would otherwise cancel most of the factor, since RMS
  // normalisation divides out the size of its input.
  mlx::Array qs = TRY(ops::arith::multiply(TRY(normed.first.transpose(swap_heads_and_positions(), device)),
                                           *yarn_mscale, device));
  mlx::Array ks = TRY(ops::arith::multiply(TRY(normed.second.transpose(swap_heads_and_positions(), device)),
                                           *yarn_mscale, device));
  // The table is dereferenced directly, relying on the loader setting yarn_mscale only when
  // yarn_freqs exists.
  return std::pair(TRY(mlx::fast_ops::rope_with_freqs(qs, head_dim, offset, *yarn_freqs, device)),
                   TRY(mlx::fast_ops::rope_with_freqs(ks, head_dim, offset, *yarn_freqs, device)));
}

Result<mlx::Array> DecoderLayer::forward(const mlx::Array& h, int32_t offset, kv_quant::KvCache* cache,
                                         mlx::Device device) const {
  // With both norm pointers null, the layer norms its own input and returns the plain sum without
  // a normed copy.
  LayerOutput out = TRY(forward_chained(h, nullptr, nullptr, offset, cache, device));
  return std::move(out.h);
}

// Chaining lets neighbouring layers share work: the normed output of one layer can be passed as
// the normed input of the next. For that, next_norm must be the norm the next consumer would
// apply.
Result<LayerOutput> DecoderLayer::forward_chained(const mlx::Array& h, const mlx::Array* normed,
                                                  const layers::RmsNorm* next_norm, int32_t offset,
                                                  kv_quant::KvCache* cache, mlx::Device device) const {
  const auto shape = h.shape();
  const int32_t b = shape.at(0), l = shape.at(1);
  const Attention& a = self_attn;
  std::optional<mlx::Array> own_norm;
  if (normed == nullptr) own_norm = TRY(input_layernorm.forward(h, device));
  // x refers either to the caller's array or to own_norm, which is declared outside the branch so
  // that it lives until the layer is done.
  const mlx::Array& x = normed != nullptr ? *normed : *own_norm;
  // An empty result means the fast step did not apply; a real failure leaves through TRY and is
  // not retried on the other route.
  std::optional<mlx::Array> written = TRY(a.attend_writing_cache(x, b, l, offset, cache, device));
  if (!written) {
    auto [q, k, v] = TRY(a.attention_heads(x, b, l, offset, device));
    written = TRY(attend_and_project(a, q, k, v, offset, b, l, cache, device));
  }
  const mlx::Array& o = *written;
  // Adds the attention output to h and norms the sum: h2 carries the residual on, and m feeds the
  // feed-forward.
  auto [h2, m] = TRY(post_attention_layernorm.forward_residual(h, o, device));
  mlx::Array mlp_out = TRY(mlp.forward(m, device));
  if (next_norm == nullptr) return LayerOutput{TRY(ops::arith::add(h2, mlp_out, device)), std::nullopt};
  // Here the last residual and the next norm are made together, and the caller gets both the raw
  // sum and its normed form.
  auto [out, out_normed] = TRY(next_norm->forward_residual(h2, mlp_out, device));
  return LayerOutput{std::move(out), std::move(out_normed)};
}

Result<mlx::Array> Qwen3Text::forward_arr(const mlx::Array& ids, int32_t length,
                                          std::vector<kv_quant::KvCache>* caches, mlx::Device device) const {
  return decoder_stack_forward(*this, "qwen3", "tessel_models::qwen3", ids, length, caches, device);
}

Result<mlx::Array> Qwen3Text::forward_seq_logits_all(const mlx::Array& ids, mlx::Device device) const {
  int32_t length = 1;
  // Flattening accepts both input forms: [1, 7] and [7] each give a length of 7.
  for (int32_t d : ids.shape()) length *= d;
  mlx::Array flat = TRY(ids.reshape({length}, device));
  // The null caches mean that nothing is kept between calls, and LogitRows::All asks for every
  // position instead of the last.
  return decoder_stack_forward(*this, "qwen3 forward_seq_logits_all", "tessel_models::qwen3", flat, length, nullptr,
                               device, LogitRows::All);
}

Result<mlx::Array> Qwen3Text::forward_seq_with_cache(std::span<const uint32_t> ids,
                                                     std::vector<kv_quant::KvCache>* caches,
                                                     mlx::Device device) const {
  mlx::Array arr = TRY(ids_array(ids));
  // The length comes from the span, so it matches the array built from the same ids.
  return forward_arr(arr, static_cast<int32_t>(ids.size()), caches, device);
}

Result<mlx::Array> Qwen3Text::forward_last_k(std::span<const uint32_t> ids, size_t k,
                                         std::vector<kv_quant::KvCache>& caches, mlx::Device device) const {
  mlx::Array arr = TRY(ids_array(ids));
  // k counts positions from the end of ids: with 6 ids and k of 4, the logits are those of
  // positions 2 to 5.
  return decoder_stack_forward(*this, "qwen3 forward_last_k", "tessel_models::qwen3", arr, static_cast<int32_t>(ids.size()),
                               &caches, device, LogitRows::LastK, static_cast<int32_t>(k));
}

}  // namespace tessel::models::qwen3
