// One Gemma 4 decoder layer: attention over its own keys and values or over an earlier layer's,
// the GeGLU feed-forward with the optional expert branch, the per-layer input and the scalar.

#include <algorithm>
#include <array>

#include "common/log.h"
#include "tessel/kv-quant/sdpa.h"
#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/gemma4/model.h"
#include "tessel/models/layers/fused.h"
#include "tessel/models/layers/mask.h"
#include "tessel/models/text_generation/decoder_stack.h"

namespace tessel::models::gemma4 {
namespace {

namespace ops = mlx::ops;
using kv_quant::SharedKv;

constexpr const char* kTarget = "tessel_models::gemma4::decoder_layer";

std::string shape_text(const std::vector<int32_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// The mask opened wherever the overlay opens it too; a mask of another shape stays as it was.
mlx::Array combine_bidi_overlay(mlx::Array mask, const mlx::Array& overlay, mlx::Device device) {
  if (mask.shape() != overlay.shape()) {
    common::log(common::LogLevel::Warn, kTarget, "gemma4 bidi overlay shape mismatch \xE2\x80\x94 image block fell back to causal",
                {{"causal", shape_text(mask.shape())}, {"overlay", shape_text(overlay.shape())}});
    return mask;
  }
  auto combined = ops::shape::maximum(mask, overlay, device);
  return combined.ok() ? std::move(combined).value() : std::move(mask);
}

// Rows of a pass up to which it runs as decode steps would: row by row over a ring, and under
// the causal mode rather than a mask array on a full layer (a verify pass).
constexpr int32_t kRowsAsSteps = 16;

// The layer's mask for `length` queries after `past` keys (see layer_attention_mask); a prompt
// chunk with an image overlay always gets an explicit array, opened inside each image block.
// A few rows of a full layer take the causal mode: attention then sums each row over exactly
// the keys a decode step at its position sees, where an array would add masked keys to the
// row's sums and group the rest differently.
Result<AttentionMask> build_attn_mask(const Attention& a, int32_t length, int32_t past, bool ring,
                                      const mlx::Array* overlay, mlx::Dtype dtype, mlx::Device device) {
  const bool sliding = a.layer_type == LayerType::SlidingAttention;
  if (!sliding && overlay == nullptr && past > 0 && length > 1 && length <= kRowsAsSteps) {
    AttentionMask out;
    out.mode = "causal";
    return out;
  }
  if (overlay == nullptr || length < 2) {
    return layer_attention_mask(sliding, past, length, ring, a.sliding_window, dtype, device);
  }
  mlx::Array mask = sliding ? TRY(layers::build_swa_prefill_mask(past, length, a.sliding_window, device))
                            : TRY(layers::build_chunked_prefill_mask(past, length, device));
  mask = combine_bidi_overlay(std::move(mask), *overlay, device);
  if (mask.dtype() != dtype) mask = TRY(mask.astype(dtype, device));
  AttentionMask out;
  out.mode = "array";
  out.array = std::move(mask);
  return out;
}

Result<layers::Rotation> rotation_of(const Attention& a) {
  if (a.layer_type == LayerType::FullAttention) {
    if (!a.proportional_rope_freqs) {
      return common::fail(Error::model("Attention(FullAttention): proportional_rope_freqs is None — build bug"));
    }
    return layers::Rotation{a.head_dim, 0.0f, &*a.proportional_rope_freqs};
  }
  return layers::Rotation{a.rope_dims, a.rope_theta};
}

Result<void> check_mask_keys(const AttentionMask& mask, int32_t keys, const char* what, const Attention& a,
                             int32_t length, const char* offset_name, int32_t offset) {
  if (!mask.array) return {};
  const int32_t mask_keys = mask.array->shape().back();
  if (mask_keys == keys) return {};
  return common::fail(Error::model(std::string("Gemma4 ") + what + " key dim " + std::to_string(mask_keys) +
                                   " != K seq dim " + std::to_string(keys) + " (layer_type=" +
                                   std::string(layers::layer_type_debug(a.layer_type)) + ", seq=" +
                                   std::to_string(length) + ", " + offset_name + "=" + std::to_string(offset) + ")"));
}

struct AttentionOut {
  mlx::Array o;  // [B, heads, L, D]
  std::optional<SharedKv> share;
};

// Rows up to which q, k and v come from their stacked product: a decode step or a verify pass,
// where each product is one job over few rows and three jobs cost more than one.
constexpr int32_t kStackedRows = 8;

// The projected heads [b, l, heads, head_dim] of the stacked q, k and v product: the one
// product of a decode step or a verify pass on a layer with its own keys and values; nothing
// otherwise.
Result<std::optional<std::array<mlx::Array, 3>>> stacked_heads(const Attention& a, const mlx::Array& n, int32_t b,
                                                               int32_t l, const LayerInputs& in, mlx::Device device) {
  if (!a.qkv || in.share != nullptr || b * l > kStackedRows) return std::optional<std::array<mlx::Array, 3>>();
  mlx::Array all = TRY(a.qkv->forward(n, device));
  return std::optional(TRY(layers::split_stacked_heads(all, b, l, a.num_heads, a.num_kv_heads, a.head_dim, device)));
}

bool rows_as_steps(const LayerInputs& in, int32_t b, int32_t l) {
  return in.rows_as_steps && in.ring && in.overlay == nullptr && b == 1 && l > 1 && l <= kRowsAsSteps;
}

// Row i of heads-first [B, heads, L, D].
Result<mlx::Array> position_row(const mlx::Array& heads, int32_t i, mlx::Device device) {
  const auto s = heads.shape();
  return heads.slice({0, 0, i, 0}, {s[0], s[1], i + 1, s[3]}, {1, 1, 1, 1}, device);
}

Result<mlx::Array> join_rows(const std::vector<mlx::Array>& rows, mlx::Device device) {
  std::vector<const mlx::Array*> refs;
  for (const mlx::Array& row : rows) refs.push_back(&row);
  return ops::arith::concatenate(refs, 2, device);
}

// A few rows over the layer's own ring, each written and attended as a decode step writes and
// attends it: a step attends the window in the order the ring stores it, and a pass over all
// rows (keys in time order, a mask per row) sums the same terms in another order, which moves
// near ties. The ring keeps the rows these writes overwrite, so a rejected draft is taken back
// exactly; each row's view of the ring goes to the layers sharing it.
Result<AttentionOut> own_ring_rows(const Attention& a, const mlx::Array& q, const mlx::Array& k,
                                   const mlx::Array& v, int32_t l, const LayerInputs& in, mlx::Device device) {
  kv_quant::KvCache& cache = *in.cache;
  cache.keep_ring_undo(l);
  std::vector<mlx::Array> outs;
  std::optional<SharedKv> last;
  if (in.row_shares_out != nullptr) in.row_shares_out->clear();
  for (int32_t i = 0; i < l; ++i) {
    const int32_t past = std::min(cache.offset(), a.sliding_window - 1);
    const AttentionMask mask = TRY(build_attn_mask(a, 1, past, true, nullptr, q.dtype(), device));
    auto [o, share] = TRY(kv_quant::update_and_sdpa_shared_source(
        cache, TRY(position_row(q, i, device)), TRY(position_row(k, i, device)), TRY(position_row(v, i, device)),
        mask.mode, mask.array ? &*mask.array : nullptr, device));
    outs.push_back(std::move(o));
    if (i + 1 < l) {
      if (in.row_shares_out != nullptr) in.row_shares_out->push_back(std::move(share));
      continue;
    }
    // The last row's view is also the layer's share; a dense one is a second handle on it.
    if (const SharedKv::Bf16* dense = share.dense(); dense != nullptr && in.row_shares_out != nullptr)
      in.row_shares_out->push_back(SharedKv(SharedKv::Bf16{TRY(dense->k.try_clone()), TRY(dense->v.try_clone())}));
    else if (in.row_shares_out != nullptr)
      in.row_shares_out->clear();
    last = std::move(share);
  }
  return AttentionOut{TRY(join_rows(outs, device)), std::move(last)};
}

// A layer of the shared tail over a source that ran row by row: each query row over the ring
// its source row saw, as in a decode step.
Result<mlx::Array> shared_ring_rows(const Attention& a, const mlx::Array& q, int32_t l, int32_t offset,
                                    const LayerInputs& in, mlx::Device device) {
  std::vector<mlx::Array> outs;
  for (int32_t i = 0; i < l; ++i) {
    const SharedKv& share = (*in.row_shares)[size_t(i)];
    const int32_t keys = TRY(share.kv_len());
    const AttentionMask mask = TRY(build_attn_mask(a, 1, keys - 1, in.ring, nullptr, q.dtype(), device));
    TRY_VOID(check_mask_keys(mask, keys, "consumer/shared-KV mask", a, 1, "offset", offset + i));
    outs.push_back(TRY(share.sdpa(in.producer, TRY(position_row(q, i, device)), mask.mode,
                                  mask.array ? &*mask.array : nullptr, device)));
  }
  return join_rows(outs, device);
}

// A layer with its own keys and values: through its cache, or attended directly. kv: the
// projected keys and values when the stacked product made them.
Result<AttentionOut> own_attention(const Attention& a, const mlx::Array& n, mlx::Array q,
                                   std::optional<std::pair<mlx::Array, mlx::Array>> kv, int32_t b, int32_t l,
                                   int32_t offset, const LayerInputs& in, mlx::Device device) {
  if (!a.k_proj) return common::fail(Error::model("Attention: has_kv=false but no shared_kv provided"));
  if (!a.v_proj) return common::fail(Error::model("Attention: has_kv=false but no v_proj"));
  if (!a.k_norm || !a.k_norm->weight || !a.q_norm.weight) {
    return common::fail(Error::model("Attention: q_norm and k_norm need learned scales on a layer with its own KV"));
  }
  mlx::Array k = kv ? std::move(kv->first)
                    : TRY(TRY(a.k_proj->forward(n, device)).reshape({b, l, a.num_kv_heads, a.head_dim}, device));
  // Norm, heads-first layout and rotation in one pass each (both with the queries' epsilon).
  const layers::Rotation rotation = TRY(rotation_of(a));
  q = TRY(layers::norm_rotated(q, &*a.q_norm.weight, a.q_norm.eps, rotation, offset, device));
  k = TRY(layers::norm_rotated(k, &*a.k_norm->weight, a.q_norm.eps, rotation, offset, device));
  mlx::Array v = kv ? std::move(kv->second)
                    : TRY(TRY(a.v_proj->forward(n, device)).reshape({b, l, a.num_kv_heads, a.head_dim}, device));
  v = TRY(TRY(a.v_norm.forward(v, device)).transpose(swap_heads_and_positions(), device));

  if (in.cache != nullptr && rows_as_steps(in, b, l)) return own_ring_rows(a, q, k, v, l, in, device);
  const int32_t c = in.cache != nullptr ? in.cache->offset() : offset;
  const int32_t past = in.ring ? std::min(c, a.sliding_window - 1) : c;
  const AttentionMask mask = TRY(build_attn_mask(a, l, past, in.ring, in.overlay, q.dtype(), device));
  const mlx::Array* mask_array = mask.array ? &*mask.array : nullptr;
  if (in.cache == nullptr) {
    mlx::Array o = TRY(mlx::fast_ops::scaled_dot_product_attention(q, k, v, mask.mode, mask_array, 1.0f, device));
    return AttentionOut{std::move(o), SharedKv(SharedKv::Bf16{std::move(k), std::move(v)})};
  }
  auto [o, share] =
      TRY(kv_quant::update_and_sdpa_shared_source(*in.cache, q, k, v, mask.mode, mask_array, device));
  TRY_VOID(check_mask_keys(mask, TRY(share.kv_len()), "attention mask", a, l, "producer_offset", c));
  return AttentionOut{std::move(o), std::move(share)};
}

// A layer of the shared tail: its queries over the source layer's keys and values.
Result<mlx::Array> shared_attention(const Attention& a, mlx::Array q, int32_t l, int32_t offset,
                                    const LayerInputs& in, mlx::Device device) {
  q = TRY(a.q_norm.forward_rotated(q, TRY(rotation_of(a)), offset, device));
  if (in.row_shares != nullptr && rows_as_steps(in, 1, l) && in.row_shares->size() == size_t(l))
    return shared_ring_rows(a, q, l, offset, in, device);
  const int32_t keys = TRY(in.share->kv_len());
  if (keys < l) {
    return common::fail(Error::model("Gemma4 consumer/shared-KV K seq dim " + std::to_string(keys) + " < query seq " +
                                     std::to_string(l) + " (layer_type=" +
                                     std::string(layers::layer_type_debug(a.layer_type)) +
                                     ", offset=" + std::to_string(offset) + ")"));
  }
  const AttentionMask mask = TRY(build_attn_mask(a, l, keys - l, in.ring, in.overlay, q.dtype(), device));
  TRY_VOID(check_mask_keys(mask, keys, "consumer/shared-KV mask", a, l, "offset", offset));
  return in.share->sdpa(in.producer, q, mask.mode, mask.array ? &*mask.array : nullptr, device);
}

}  // namespace

Result<std::pair<mlx::Array, std::optional<SharedKv>>> DecoderLayer::forward(const mlx::Array& x, int32_t offset,
                                                                              const LayerInputs& in,
                                                                              mlx::Device device) const {
  const Attention& a = self_attn;
  mlx::Array n = TRY(input_layernorm.forward(x, device));
  const auto shape = n.shape();
  const int32_t b = shape.at(0), l = shape.at(1);
  std::optional<std::array<mlx::Array, 3>> stacked = TRY(stacked_heads(a, n, b, l, in, device));
  mlx::Array q = stacked ? std::move((*stacked)[0])
                         : TRY(TRY(a.q_proj.forward(n, device)).reshape({b, l, a.num_heads, a.head_dim}, device));
  std::optional<std::pair<mlx::Array, mlx::Array>> kv;
  if (stacked) kv.emplace(std::move((*stacked)[1]), std::move((*stacked)[2]));
  std::optional<SharedKv> share;
  mlx::Array o;
  if (in.share == nullptr) {
    AttentionOut own = TRY(own_attention(a, n, std::move(q), std::move(kv), b, l, offset, in, device));
    o = std::move(own.o);
    share = std::move(own.share);
  } else {
    o = TRY(shared_attention(a, std::move(q), l, offset, in, device));
  }
  o = TRY(TRY(o.transpose(swap_heads_and_positions(), device)).reshape({b, l, a.num_heads * a.head_dim}, device));
  mlx::Array attn = TRY(a.o_proj.forward(o, device));
  auto [h, ffn_in] =
      TRY(pre_feedforward_layernorm.forward_residual(x, TRY(post_attention_layernorm.forward(attn, device)), device));

  mlx::Array f = TRY(mlp.forward(ffn_in, device));
  if (moe_block) {
    const Gemma4MoeBlock& moe = *moe_block;
    const int32_t d = h.shape().at(2);
    mlx::Array dense = TRY(moe.post_feedforward_layernorm_1.forward(f, device));
    mlx::Array tokens = TRY(h.reshape({b * l, d}, device));
    auto [indices, weights] = TRY(moe.router.forward(tokens, device));
    mlx::Array routed_in = TRY(TRY(moe.pre_feedforward_layernorm_2.forward(h, device)).reshape({b * l, d}, device));
    mlx::Array routed = TRY(moe.experts.forward(routed_in, indices, weights, device));
    routed = TRY(moe.post_feedforward_layernorm_2.forward(TRY(routed.reshape({b, l, d}, device)), device));
    f = TRY(ops::arith::add(dense, routed, device));
  }
  mlx::Array out = TRY(ops::arith::add(h, TRY(post_feedforward_layernorm.forward(f, device)), device));
  if (in.per_layer_input != nullptr && per_layer_input) {
    out = TRY(ops::arith::add(out, TRY(per_layer_input->forward(out, *in.per_layer_input, device)), device));
  }
  if (layer_scalar) out = TRY(ops::arith::multiply(out, *layer_scalar, device));
  return std::pair<mlx::Array, std::optional<SharedKv>>{std::move(out), std::move(share)};
}

}  // namespace tessel::models::gemma4
