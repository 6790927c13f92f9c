/*
 * Drafts a few tokens ahead of a verifier model with a small decoder that computes queries only
 * and attends to the verifier's keys and values. For each step, draft_n joins the verifier's
 * embedding of the newest token with a hidden state, runs the layers on that single position and
 * picks the best-scoring token. The picked token and the projected hidden state feed the next
 * step, so the steps must run in order. The keys, values, mask and position stay fixed for a whole
 * call; slice_kv_len cuts keys and values to a given length between calls.
 */
#include <cmath>
#include <cstring>

#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/gemma4/model.h"
#include "tessel/models/speculative/gemma4_assistant.h"
#include "tessel/models/text_generation/decoder_stack.h"

namespace tessel::models::speculative {
namespace {

using mlx::Array;
namespace arith = mlx::ops::arith;

Result<Array> i32_array(std::span<const int32_t> values) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(int32_t));
  return Array::from_bytes(bytes, {static_cast<int32_t>(values.size())}, mlx::Dtype::I32);
}

// Clones when the dtype already matches, so a conversion is queued only where one is needed.
// Verifier arrays pass through here because their dtype may differ from the drafter's.
Result<Array> matching_dtype(const Array& a, mlx::Dtype dtype, mlx::Device device) {
  if (a.dtype() == dtype) return a.try_clone();
  return a.astype(dtype, device);
}

// The per-call inputs every layer reads.
struct DraftContext {
  // Borrowed pointers: the arrays must outlive the layer passes of the draft_n call that fills
  // this struct.
  const Array* sliding_k;
  const Array* sliding_v;
  const Array* full_k;
  const Array* full_v;
  const Array* mask;  // null: sliding layers attend unmasked
  // Rotary position of the query, the same for each step of one draft_n call.
  int32_t kv_offset;
};

// Runs one layer on x of shape [1, 1, hidden]. No key or value is computed and no cache grows, so
// the layer's heads and head_dim must fit the arrays in ctx.
Result<Array> layer_forward(const Gemma4AssistantDrafter& d, const DraftLayer& layer, const Array& x,
                            const DraftContext& ctx) {
  const mlx::Device device = d.device;
  const auto heads = static_cast<int32_t>(d.num_attention_heads);
  const auto head_dim = static_cast<int32_t>(layer.head_dim);
  Array a = TRY(layer.input_layernorm.forward(x, device));
  Array q = TRY(layer.q_proj.forward(a, device));
  // With 4 heads of 256, the 1024 projected values become [1, 1, 4, 256]. The norm then works on
  // each head's last axis, and the transpose gives the [1, heads, 1, head_dim] layout that
  // attention expects.
  q = TRY(q.reshape({1, 1, heads, head_dim}, device));
  q = TRY(layer.q_norm.forward(q, device));
  q = TRY(q.transpose({0, 2, 1, 3}, device));
  if (layer.is_full_attention) {
    // A missing table is an error, because rotating with the sliding theta would give the query
    // other angles than a full-attention layer uses.
    if (!layer.rope_freqs) return common::fail(Error::model("full-attn drafter layer missing proportional freqs"));
    q = TRY(mlx::fast_ops::rope_with_freqs(q, head_dim, ctx.kv_offset, *layer.rope_freqs, device));
  } else {
    q = TRY(mlx::fast_ops::rope(q, head_dim, ctx.kv_offset, d.sliding_rope_theta, device));
  }
  const Array& k_src = layer.is_full_attention ? *ctx.full_k : *ctx.sliding_k;
  const Array& v_src = layer.is_full_attention ? *ctx.full_v : *ctx.sliding_v;
  const Array k = TRY(matching_dtype(k_src, q.dtype(), device));
  const Array v = TRY(matching_dtype(v_src, q.dtype(), device));
  // Both calls pass scale 1.0, so scores are not divided by the square root of head_dim.
  // Full-attention layers see the whole key length even when a mask exists.
  Array o;
  if (!layer.is_full_attention && ctx.mask != nullptr) {
    const Array mask = TRY(matching_dtype(*ctx.mask, q.dtype(), device));
    o = TRY(mlx::fast_ops::scaled_dot_product_attention(q, k, v, "array", &mask, 1.0f, device));
  } else {
    o = TRY(mlx::fast_ops::scaled_dot_product_attention(q, k, v, "", nullptr, 1.0f, device));
  }
  o = TRY(o.transpose({0, 2, 1, 3}, device));
  o = TRY(o.reshape({1, 1, heads * head_dim}, device));
  o = TRY(layer.o_proj.forward(o, device));
  o = TRY(layer.post_attention_layernorm.forward(o, device));
  // The attention output is normalised before it joins the residual; the feed-forward part below
  // keeps the same order.
  Array h = TRY(arith::add(x, o, device));
  Array f = TRY(layer.pre_feedforward_layernorm.forward(h, device));
  f = TRY(layer.mlp.forward(f, device));
  f = TRY(layer.post_feedforward_layernorm.forward(f, device));
  h = TRY(arith::add(h, f, device));
  // The scalar multiplies the whole sum, residual included, not just the feed-forward output.
  if (layer.layer_scalar) h = TRY(arith::multiply(h, *layer.layer_scalar, device));
  return h;
}

}  // namespace

// Builds an additive mask over the key positions, 0 to keep and a huge negative to block. With
// length 600, window 512 and kv_offset 600, m is 600, so indices 0 to 88 are blocked and the last
// 511 stay.
std::optional<std::vector<float>> assistant_sliding_mask(int32_t length, int32_t window, int32_t kv_offset) {
  const int32_t m = std::min(length, kv_offset);
  // These conditions hold exactly when the loop below would block nothing. At length, window and
  // offset all 512 they fail, since index 0 then satisfies i <= m - window.
  if (length <= window && m < window && length - m - 1 < window) return std::nullopt;
  std::vector<float> mask(static_cast<size_t>(std::max(length, 0)), 0.0f);
  for (int32_t i = 0; i < length; ++i)
    if (i <= m - window || i >= m + window) mask[static_cast<size_t>(i)] = -1e30f;
  return mask;
}

// The array must already be I32: the bytes are copied as they are, with no dtype check. MLX builds
// arrays lazily, so eval has to come before the bytes are read.
Result<std::vector<int32_t>> bytes_to_i32(const Array& array) {
  TRY_VOID(array.eval());
  const std::vector<uint8_t> bytes = TRY(array.to_bytes());
  std::vector<int32_t> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// Keeps the first len positions of axis 2, the sequence axis, of both arrays. A len at or past the
// end keeps everything, and a negative len gives an empty axis.
Result<std::pair<Array, Array>> slice_kv_len(const Array& k, const Array& v, int32_t len, mlx::Device device) {
  auto cut = [&](const Array& a) -> Result<Array> {
    const auto shape = a.shape();
    if (shape.size() < 4) return common::fail(Error::model("slice_kv_len: expected at least four axes"));
    if (len >= shape[2]) return a.try_clone();
    std::vector<int32_t> start(shape.size(), 0), stop(shape.begin(), shape.end()), strides(shape.size(), 1);
    stop[2] = std::max(len, 0);
    return a.slice(start, stop, strides, device);
  };
  Array k2 = TRY(cut(k));
  Array v2 = TRY(cut(v));
  return std::pair<Array, Array>(std::move(k2), std::move(v2));
}

// The pointer refers into this drafter, so it is valid only as long as the drafter is. Both
// arg-max heads need the raw table, hence the error for any other embedding kind.
Result<const Array*> Gemma4AssistantDrafter::embed_tokens_weight() const {
  const auto* dense = std::get_if<layers::Embedding::Dense>(&embed_tokens.kind);
  if (dense == nullptr)
    return common::fail(Error::model("Gemma4AssistantDrafter: quantized embed_tokens unsupported (bf16 sidecar)"));
  return &dense->table;
}

// Scores y against the drafter's whole embedding table, used as the output head. No softmax is
// needed, as it would not change which entry is largest.
Result<uint32_t> Gemma4AssistantDrafter::plain_argmax(const Array& y) const {
  const Array* table = TRY(embed_tokens_weight());
  const Array row = TRY(y.reshape({1, static_cast<int32_t>(hidden_size)}, device));
  const Array table_t = TRY(table->transpose({1, 0}, device));
  const Array scores = TRY(mlx::ops::matmul::matmul(row, TRY(matching_dtype(table_t, row.dtype(), device)), device));
  const Array best = TRY(arith::argmax(scores, -1, device));
  const std::vector<int32_t> ids = TRY(bytes_to_i32(TRY(best.astype(mlx::Dtype::I32, device))));
  if (ids.empty()) return common::fail(Error::model("Gemma4AssistantDrafter: empty arg-max"));
  return static_cast<uint32_t>(ids[0]);
}

// Finds the best token without scoring the whole vocabulary: the centroids pick clusters, and only
// the tokens of those clusters are scored. With 2048 centroids, top 32 and 128 tokens each, 4096
// rows are compared instead of 262144.
Result<uint32_t> Gemma4AssistantDrafter::masked_argmax(const Array& y) const {
  if (!centroids || !token_ordering)
    return common::fail(Error::model("masked_argmax on plain-head drafter (token_ordering None)"));
  const auto nc = static_cast<int32_t>(num_centroids);
  const auto top = static_cast<int32_t>(centroid_intermediate_top_k);
  const auto per = static_cast<int32_t>(tokens_per_centroid);
  const Array scores = TRY(centroids->forward(y, device));
  // Partitioning at nc - top puts the indices of the top largest scores in the last top places, in
  // no particular order. For 2048 and 32 that is index 2016 onwards. The iterator arithmetic below
  // needs top <= nc, which load_assistant checks.
  const Array order = TRY(arith::argpartition(scores, nc - top, device));
  const Array flat = TRY(TRY(order.reshape({nc}, device)).astype(mlx::Dtype::I32, device));
  const std::vector<int32_t> all = TRY(bytes_to_i32(flat));
  const std::vector<int32_t> clusters(all.end() - top, all.end());
  const Array table = TRY(token_ordering->reshape({nc, per}, device));
  // Each row of the ordering table lists one cluster's token ids, so the chosen rows flattened are
  // the candidate ids.
  const Array rows = TRY(table.take(TRY(i32_array(clusters)), 0, device));
  const std::vector<int32_t> candidates = TRY(bytes_to_i32(TRY(rows.reshape({top * per}, device))));
  const Array* embed = TRY(embed_tokens_weight());
  const Array gathered = TRY(embed->take(TRY(i32_array(candidates)), 0, device));
  const Array row = TRY(y.reshape({1, static_cast<int32_t>(hidden_size)}, device));
  const Array gathered_t = TRY(TRY(gathered.transpose({1, 0}, device)).astype(row.dtype(), device));
  const Array cand_scores = TRY(mlx::ops::matmul::matmul(row, gathered_t, device));
  const Array best = TRY(TRY(arith::argmax(cand_scores, -1, device)).astype(mlx::Dtype::I32, device));
  const std::vector<int32_t> j = TRY(bytes_to_i32(best));
  // The arg-max is a place in candidates, not a token id, so it is bounds-checked and then mapped
  // back through the list.
  if (j.empty() || j[0] < 0 || static_cast<size_t>(j[0]) >= candidates.size())
    return common::fail(Error::model("Gemma4AssistantDrafter: candidate index out of range"));
  return static_cast<uint32_t>(candidates[static_cast<size_t>(j[0])]);
}

// Returns max(n, 2) - 1 tokens: n counts the block including last_token, so n = 4 drafts 3 and n =
// 0 still drafts 1. hidden is the state that predicted last_token.
Result<std::vector<uint32_t>> Gemma4AssistantDrafter::draft_n(const arch::Architecture& verifier, uint32_t last_token,
                                                              const Array& hidden, const Array& sliding_k,
                                                              const Array& sliding_v, const Array& full_k,
                                                              const Array& full_v, int32_t kv_offset, size_t n) const {
  const auto k_shape = sliding_k.shape();
  if (k_shape.size() < 3) return common::fail(Error::model("Gemma4AssistantDrafter: sliding_k needs three axes"));
  const int32_t length = k_shape[2];
  std::optional<Array> mask;
  // One mask serves all steps, since neither the key length nor kv_offset changes within the call.
  if (auto values = assistant_sliding_mask(length, static_cast<int32_t>(sliding_window), kv_offset)) {
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(values->data()), values->size() * sizeof(float));
    Array m = TRY(Array::from_bytes(bytes, {1, 1, 1, length}, mlx::Dtype::F32));
    mask = TRY(m.astype(mlx::Dtype::Bf16, device));
  }
  const DraftContext ctx{&sliding_k, &sliding_v, &full_k, &full_v, mask ? &*mask : nullptr, kv_offset};

  const auto* text = verifier.model_if<gemma4::Gemma4Text>();
  const size_t steps = std::max<size_t>(n, 2) - 1;
  std::vector<uint32_t> drafted;
  drafted.reserve(steps);
  uint32_t token = last_token;
  Array h = TRY(hidden.try_clone());
  for (size_t s = 0; s < steps; ++s) {
    if (text == nullptr) return common::fail(Error::model("embed_token_raw: Gemma4 only (assistant MTP)"));
    const int32_t id = static_cast<int32_t>(token);
    // The embedding comes from the verifier, not from the drafter's own table, which serves only
    // as the output head.
    Array embedded = TRY(text->embed(TRY(i32_array(std::span(&id, 1))), 1, device));
    const Array h_in = TRY(matching_dtype(h, embedded.dtype(), device));
    Array x = TRY(arith::concatenate({&embedded, &h_in}, -1, device));
    x = TRY(pre_projection.forward(x, device));
    for (const DraftLayer& layer : layers) x = TRY(layer_forward(*this, layer, x, ctx));
    const Array y = TRY(final_norm.forward(x, device));
    // The projected state replaces the verifier's hidden state as input to the next step, while
    // the token is chosen from y, before that projection.
    h = TRY(post_projection.forward(y, device));
    token = centroids ? TRY(masked_argmax(y)) : TRY(plain_argmax(y));
    drafted.push_back(token);
  }
  return drafted;
}

}  // namespace tessel::models::speculative
