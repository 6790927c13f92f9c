/*
 * Runs the text decoder from token ids to the logits of the last position. The sequence and
 * single-token entry points derive text positions from the cache offset and call forward_arr,
 * which embeds the ids, passes them through run_layers and ends in last_logits. Callers with image
 * positions can use forward_arr directly with their own three-axis index. The rotary tables are
 * built once per call and shared by all layers, while each layer has its own entry in the cache
 * list. Batch size is 1 on this path.
 */
#include "tessel/models/qwen3_vl_moe/model.h"

#include <limits>

#include "tessel/mlx/ops.h"
#include "tessel/models/layers/fused.h"
#include "tessel/models/text_generation/decoder_stack.h"

namespace tessel::models::qwen3_vl_moe {
namespace ops = mlx::ops;

namespace {

// Merges several lambdas into one visitor, so std::visit picks the call operator that matches the
// stored MLP type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

Error refuse(std::string text) { return Error::model("qwen3_vl_moe forward: " + std::move(text)); }

Result<mlx::Array> upload(const std::vector<float>& table, int32_t n, int32_t d, mlx::Device device) {
  // The two leading axes of size 1 let a single table broadcast over batch and heads. The values
  // are built as F32 and only then reduced to Bf16.
  const mlx::Array f = TRY(mlx::Array::from_bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(table.data()), table.size() * sizeof(float)),
      {1, 1, n, d}, mlx::Dtype::F32));
  return f.astype(mlx::Dtype::Bf16, device);
}

}  // namespace

Result<mlx::Array> apply_rotary(const mlx::Array& x, const mlx::Array& cos, const mlx::Array& sin,
                                mlx::Device device) {
  return rope::apply_rotate_half(x, cos, sin, device);
}

// Projects h into heads, normalises q and k, rotates them, then attends with the optional cache.
// Input is [b, l, hidden].
Result<mlx::Array> Attention::forward(const mlx::Array& h, const RotaryTables& rotary, kv_quant::KvCache* cache,
                                      int32_t attention_offset, mlx::Device device) const {
  const auto shape = h.shape();
  const int32_t b = shape.at(0), l = shape.at(1);
  mlx::Array q = TRY(TRY(q_proj.forward(h, device)).reshape({b, l, num_attention_heads, head_dim}, device));
  // Keys and values use their own head count, which may be smaller than the query's: with 8 key
  // heads of size 128, k is [b, l, 8, 128].
  mlx::Array k = TRY(TRY(k_proj.forward(h, device)).reshape({b, l, num_key_value_heads, head_dim}, device));
  mlx::Array v = TRY(TRY(v_proj.forward(h, device)).reshape({b, l, num_key_value_heads, head_dim}, device));
  // The fused call handles q and k together and needs both weights. It takes a single epsilon,
  // that of q_norm; the loader gives both norms the same one.
  if (q_norm.weight && k_norm.weight) {
    auto [qn, kn] = TRY(layers::qk_norm_fused(q, k, *q_norm.weight, *k_norm.weight, q_norm.eps, device));
    q = std::move(qn), k = std::move(kn);
  } else {
    q = TRY(q_norm.forward(q, device));
    k = TRY(k_norm.forward(k, device));
  }
  const auto& order = swap_heads_and_positions();
  // Heads move ahead of positions first, giving [b, heads, l, head_dim], so that the [1, 1, n, d]
  // tables line up with the position axis. Values are transposed but not rotated, as position only
  // affects the attention scores.
  q = TRY(apply_rotary(TRY(q.transpose(order, device)), rotary.cos, rotary.sin, device));
  k = TRY(apply_rotary(TRY(k.transpose(order, device)), rotary.cos, rotary.sin, device));
  v = TRY(v.transpose(order, device));
  // Built after normalisation and rotation, so the mask gets the dtype q finally has.
  const AttentionMask mask = TRY(attention_mask_for(attention_offset, l, q.dtype(), device));
  return attend_and_project(*this, q, k, v, mask, b, l, cache, device);
}

Result<mlx::Array> SparseMoeBlock::forward(const mlx::Array& x, mlx::Device device) const {
  const auto shape = x.shape();
  const int32_t t = shape.at(0) * shape.at(1), hidden = shape.at(2);
  // Routing works per token, so batch and sequence are folded into one axis: [1, 5, hidden]
  // becomes five rows. The original shape is restored at the end.
  const mlx::Array flat = TRY(x.reshape({t, hidden}, device));
  const layers::Routing routing =
      TRY(layers::softmax_top_k(TRY(gate.forward(flat, device)), num_experts, top_k, norm_topk_prob, device));
  const mlx::Array y = TRY(switch_mlp.forward(flat, routing.indices, routing.weights, device));
  return y.reshape(shape, device);
}

Result<mlx::Array> DecoderLayer::forward(const mlx::Array& x, const RotaryTables& rotary, kv_quant::KvCache* cache,
                                         int32_t attention_offset, mlx::Device device) const {
  const mlx::Array h = TRY(input_layernorm.forward(x, device));
  const mlx::Array a = TRY(self_attn.forward(h, rotary, cache, attention_offset, device));
  // Of the pair, r is the stream that the MLP output is added to below, and p is the MLP's input.
  auto [r, p] = TRY(post_attention_layernorm.forward_residual(x, a, device));
  const mlx::Array m = TRY(std::visit(Overloaded{[&](const SparseMoeBlock& moe) { return moe.forward(p, device); },
                                                 [&](const layers::Mlp& dense) { return dense.forward(p, device); }},
                                      mlp));
  return ops::arith::add(r, m, device);
}

// The table width is the full head_dim, and there is one row per position. Mismatched axis lengths
// or section sizes are rejected while the tables are built.
Result<RotaryTables> Qwen3VlMoeText::rotary_tables(const RopeIndex3D& positions, mlx::Device device) const {
  const auto [cos, sin] = TRY(build_interleaved_mrope_tables(positions, config.head_dim, config.mrope_section,
                                                             static_cast<double>(config.rope_theta)));
  const auto n = static_cast<int32_t>(positions.size()), d = static_cast<int32_t>(config.head_dim);
  return RotaryTables{TRY(upload(cos, n, d, device)), TRY(upload(sin, n, d, device))};
}

// Runs the layers in order over h, which is [1, n, hidden]. Null caches mean no caching; a list
// longer than the layer count is accepted and the extra entries are left alone.
Result<mlx::Array> Qwen3VlMoeText::run_layers(mlx::Array h, const RopeIndex3D& positions, int32_t attention_offset,
                                              std::vector<kv_quant::KvCache>* caches, mlx::Device device,
                                              const LayerHook& after_layer) const {
  // One cache per layer: a shorter list would leave the later layers without one.
  if (caches != nullptr && caches->size() < layers.size()) {
    return common::fail(refuse(std::to_string(caches->size()) + " caches for " + std::to_string(layers.size()) +
                               " layers"));
  }
  const RotaryTables rotary = TRY(rotary_tables(positions, device));
  for (size_t i = 0; i < layers.size(); ++i) {
    kv_quant::KvCache* cache = caches != nullptr ? &(*caches)[i] : nullptr;
    h = TRY(layers[i].forward(h, rotary, cache, attention_offset, device));
    // The hook's result replaces h as input to the next layer, or as the return value after the
    // last one, so it must keep the shape.
    if (after_layer) h = TRY(after_layer(i, std::move(h)));
  }
  return h;
}

Result<mlx::Array> Qwen3VlMoeText::last_logits(const mlx::Array& h, mlx::Device device) const {
  const auto shape = h.shape();
  const int32_t n = shape.at(1), hidden = shape.at(2);
  // Keeps only the last position, giving [1, 1, hidden], before the norm and the vocabulary
  // projection. The norm works on each position separately, so cutting first gives the same logits
  // with far less work.
  mlx::Array last = TRY(h.slice({0, n - 1, 0}, {1, n, hidden}, {1, 1, 1}, device));
  last = TRY(norm.forward(last, device));
  if (lm_head) return lm_head->forward(last, device);
  return embed_as_linear(last, device);
}

Result<mlx::Array> Qwen3VlMoeText::embed_as_linear(const mlx::Array& hidden, mlx::Device device) const {
  return embed_tokens.as_linear(hidden, device);
}

// n is passed apart from ids and fixes the reshape, so it must equal the number of ids. The
// position index needs exactly n entries, as each token takes one row of the rotary tables.
Result<mlx::Array> Qwen3VlMoeText::forward_arr(const mlx::Array& ids, int32_t n, const RopeIndex3D& positions,
                                               int32_t attention_offset, std::vector<kv_quant::KvCache>* caches,
                                               mlx::Device device) const {
  if (n < 1) return common::fail(refuse("empty token list"));
  if (positions.size() != static_cast<size_t>(n)) {
    return common::fail(refuse(std::to_string(positions.size()) + " positions for " + std::to_string(n) + " tokens"));
  }
  const auto hidden = static_cast<int32_t>(config.hidden_size);
  mlx::Array h = TRY(TRY(embed_tokens.forward(ids, device)).reshape({1, n, hidden}, device));
  h = TRY(run_layers(std::move(h), positions, attention_offset, caches, device));
  return last_logits(h, device);
}

Result<mlx::Array> Qwen3VlMoeText::forward_seq_with_cache(std::span<const uint32_t> ids,
                                                          std::vector<kv_quant::KvCache>* caches,
                                                          mlx::Device device) const {
  if (ids.empty()) return common::fail(refuse("empty token list"));
  // The first cache speaks for all layers, so they must have advanced together. The offset feeds
  // both the rotary positions and the attention mask, which keeps the two in step. An empty list
  // gives 0 here and is then refused by run_layers if the model has layers.
  const int32_t offset = caches != nullptr && !caches->empty() ? (*caches)[0].offset() : 0;
  const auto n = static_cast<int32_t>(ids.size());
  return forward_arr(TRY(ids_array(ids)), n, RopeIndex3D::text(offset, ids.size()), offset, caches, device);
}

// Single-step variant for decoding: the token is already an array, so no host list is uploaded,
// and n is fixed at 1.
Result<mlx::Array> Qwen3VlMoeText::forward_token(const mlx::Array& token, std::vector<kv_quant::KvCache>* caches,
                                                 mlx::Device device) const {
  const int32_t offset = caches != nullptr && !caches->empty() ? (*caches)[0].offset() : 0;
  return forward_arr(token, 1, RopeIndex3D::text(offset, 1), offset, caches, device);
}

}  // namespace tessel::models::qwen3_vl_moe
