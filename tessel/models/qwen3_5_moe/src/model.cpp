/*
 * Runs token ids through the hybrid decoder to logits. The forwards embed the ids, pass them
 * through run_layers (the layer loop, then the final norm), cut out the positions wanted and score
 * those with logits_from_hidden. The loop reads the start offset from the caches once, builds a
 * chunk mask if one is needed, and hands each layer its own entry of both cache lists. Failures
 * travel back as Result values, and caches that earlier layers have advanced are not rolled back.
 */
#include "tessel/models/qwen3_5_moe/model.h"

#include "tessel/mlx/ops.h"
#include "tessel/models/layers/mask.h"
#include "tessel/models/text_generation/decoder_stack.h"

namespace tessel::models::qwen3_5_moe {
namespace ops = mlx::ops;

namespace {

// Joins several lambdas into one callable, so std::visit picks the lambda by the alternative held;
// an alternative without a matching lambda does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

Error refuse(std::string text) { return Error::model(std::move(text)); }

}  // namespace

// The mixer alternative decides which state is used: a delta net gets lin_cache and no offset or
// mask, an attention block gets offset, cache and mask but not lin_cache.
Result<mlx::Array> DecoderLayer::forward(const mlx::Array& x, int32_t offset, kv_quant::KvCache* cache,
                                         kv_quant::LinearAttnCache* lin_cache, const mlx::Array* mask,
                                         mlx::Device device) const {
  mlx::Array h = TRY(input_layernorm.forward(x, device));
  mlx::Array m = TRY(std::visit(Overloaded{[&](const GatedDeltaNet& net) { return net.forward(h, lin_cache, device); },
                                           [&](const AttnBlock& attn) {
                                             return attn.forward(h, offset, cache, mask, device);
                                           }},
                                mixer));
  // r skips the MLP and is added to its output at the end; p is what the MLP reads.
  auto [r, p] = TRY(post_attention_layernorm.forward_residual(x, m, device));
  mlx::Array out = TRY(std::visit(Overloaded{[&](const SparseMoeBlock& moe) { return moe.forward(p, device); },
                                             [&](const layers::Mlp& dense) { return dense.forward(p, device); }},
                                  mlp));
  return ops::arith::add(r, out, device);
}

Result<mlx::Array> Qwen3_5MoeText::run_layers(mlx::Array h, std::vector<kv_quant::KvCache>* caches,
                                              std::vector<kv_quant::LinearAttnCache>* lin_caches,
                                              mlx::Device device) const {
  return final_norm.forward(TRY(run_layer_loop(std::move(h), caches, lin_caches, device)), device);
}

// Returns the last layer's output without the final norm. after_layer, when set, sees each layer's
// output in order, and an error from it ends the pass at that layer.
Result<mlx::Array> Qwen3_5MoeText::run_layer_loop(mlx::Array h, std::vector<kv_quant::KvCache>* caches,
                                                  std::vector<kv_quant::LinearAttnCache>* lin_caches,
                                                  mlx::Device device, const LayerObserver& after_layer) const {
  const int32_t length = h.shape().at(1);
  // Checked before the loop because it indexes both lists by layer. A null list is allowed, and so
  // is one longer than the model.
  if ((caches != nullptr && caches->size() < layers.size()) ||
      (lin_caches != nullptr && lin_caches->size() < layers.size())) {
    return common::fail(refuse("qwen3_5_moe forward: a cache list holds fewer entries than the " +
                               std::to_string(layers.size()) + " layers"));
  }
  // Positions count from the first full-attention layer's cache; the linear-attention layers'
  // KV caches stay empty.
  int32_t offset = 0;
  // With an interval of 4 this is layer 3. If the list is too short to hold that index, the offset
  // stays 0.
  const uint64_t first_full = config.full_attention_interval - 1;
  if (caches != nullptr && first_full < caches->size()) offset = (*caches)[first_full].offset();
  // One mask for a chunk after cached tokens, shared by every attention layer.
  std::optional<mlx::Array> mask;
  // A single token may look at everything cached, so it needs no mask. With 1024 tokens cached, a
  // chunk of 452 gets a mask built for offset 1024 and length 452; at offset 0 the layers receive
  // null.
  if (length != 1 && offset != 0) mask = TRY(layers::build_chunked_prefill_mask(offset, length, device));
  for (size_t i = 0; i < layers.size(); ++i) {
    kv_quant::KvCache* cache = caches != nullptr ? &(*caches)[i] : nullptr;
    kv_quant::LinearAttnCache* lin = lin_caches != nullptr ? &(*lin_caches)[i] : nullptr;
    // The offset was read before the loop, so all layers see the same start position even though
    // their caches advance during the pass.
    h = TRY(layers[i].forward(h, offset, cache, lin, mask ? &*mask : nullptr, device));
    if (after_layer) TRY_VOID(after_layer(i, h));
  }
  return h;
}

// length must be the number of ids, or the reshape to [1, length, hidden] fails. Only the last
// position is scored.
Result<mlx::Array> Qwen3_5MoeText::forward_arr(const mlx::Array& ids, int32_t length,
                                               std::vector<kv_quant::KvCache>* caches,
                                               std::vector<kv_quant::LinearAttnCache>* lin_caches,
                                               mlx::Device device) const {
  if (length < 1) return common::fail(refuse("qwen3_5_moe forward: empty token list"));
  const auto hidden = static_cast<int32_t>(config.hidden_size);
  mlx::Array h = TRY(TRY(embed_tokens.forward(ids, device)).reshape({1, length, hidden}, device));
  h = TRY(run_layers(std::move(h), caches, lin_caches, device));
  // Slicing before the head keeps the vocabulary product to one row: for length 5 it takes row 4
  // alone.
  h = TRY(TRY(h.slice({0, length - 1, 0}, {1, length, hidden}, {1, 1, 1}, device)).reshape({1, 1, hidden}, device));
  return logits_from_hidden(h, device);
}

Result<mlx::Array> Qwen3_5MoeText::forward_seq_with_cache(std::span<const uint32_t> ids,
                                                          std::vector<kv_quant::KvCache>* caches,
                                                          std::vector<kv_quant::LinearAttnCache>* lin_caches,
                                                          mlx::Device device) const {
  if (ids.empty()) return common::fail(refuse("qwen3_5_moe forward: empty token list"));
  mlx::Array arr = TRY(ids_array(ids));
  return forward_arr(arr, static_cast<int32_t>(ids.size()), caches, lin_caches, device);
}

// All positions run through the layers and advance the caches; only the last k are scored.
Result<mlx::Array> Qwen3_5MoeText::forward_arr_last_k(std::span<const uint32_t> ids, size_t k,
                                                      std::vector<kv_quant::KvCache>& caches,
                                                      std::vector<kv_quant::LinearAttnCache>* lin_caches,
                                                      mlx::Device device) const {
  const auto length = static_cast<int32_t>(ids.size());
  // This also covers an empty list, since no k is both at least 1 and at most 0.
  if (k < 1 || k > ids.size()) {
    return common::fail(refuse("forward_arr_last_k: k=" + std::to_string(k) + " out of range for seq=" +
                               std::to_string(ids.size())));
  }
  const auto hidden = static_cast<int32_t>(config.hidden_size);
  mlx::Array h = TRY(TRY(embed_token_ids(ids, device)).reshape({1, length, hidden}, device));
  h = TRY(run_layers(std::move(h), &caches, lin_caches, device));
  // Five ids with k = 2 give first = 3, so rows 3 and 4 are kept.
  const auto first = static_cast<int32_t>(ids.size() - k);
  h = TRY(h.slice({0, first, 0}, {1, length, hidden}, {1, 1, 1}, device));
  return logits_from_hidden(h, device);
}

Result<mlx::Array> Qwen3_5MoeText::embed_token_ids(std::span<const uint32_t> ids, mlx::Device device) const {
  if (ids.empty()) return common::fail(refuse("qwen3_5_moe embed_token_ids: empty token list"));
  mlx::Array arr = TRY(ids_array(ids));
  mlx::Array rows = TRY(embed_tokens.forward(arr, device));
  return rows.reshape({1, static_cast<int32_t>(ids.size()), static_cast<int32_t>(config.hidden_size)}, device);
}

// Expects states that have passed the final norm. Without an lm_head the embedding table serves as
// the output matrix.
Result<mlx::Array> Qwen3_5MoeText::logits_from_hidden(const mlx::Array& hidden, mlx::Device device) const {
  if (lm_head) return lm_head->forward(hidden, device);
  return embed_tokens.as_linear(hidden, device);
}

// For callers that hold raw layer outputs, which run_layer_loop leaves unnormalized, and need to
// score them with logits_from_hidden.
Result<mlx::Array> Qwen3_5MoeText::apply_final_norm(const mlx::Array& hidden, mlx::Device device) const {
  return final_norm.forward(hidden, device);
}

}  // namespace tessel::models::qwen3_5_moe
