#pragma once
// The pieces of the decoder the text families share: the attention mask of a chunk, the
// attention tail of a layer and the stack forward (embedding, the layer loop over optional
// per-layer caches, final norm, last-position slice and the head or the tied embedding). Each
// family passes its own word and log target for the texts it writes.

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/core/error.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/sdpa.h"
#include "tessel/mlx/array.h"
#include "tessel/mlx/fast.h"

namespace tessel::models {

// The attention mask of a chunk of `length` queries at `offset`: mode and optional array.
struct AttentionMask {
  const char* mode = "causal";
  std::optional<mlx::Array> array;
};
Result<AttentionMask> attention_mask_for(int32_t offset, int32_t length, mlx::Dtype dtype, mlx::Device device);

// The mask of a layer that attends either globally or over a sliding window of `window`
// positions, for `length` queries after `past` earlier keys. `ring`: the keys come from a
// sliding-window ring, which already holds only the window, so a one-token step needs no mask.
// A global layer gets attention_mask_for's mask.
Result<AttentionMask> layer_attention_mask(bool sliding, int32_t past, int32_t length, bool ring, int32_t window,
                                           mlx::Dtype dtype, mlx::Device device);

// Token ids as the I32 array [L] the forwards take (same bit patterns).
Result<mlx::Array> ids_array(std::span<const uint32_t> ids);

// The axis order {0, 2, 1, 3} that swaps heads and positions ([B, L, heads, D] and
// [B, heads, L, D]), held once: a decode step transposes with it several times per layer.
const std::vector<int32_t>& swap_heads_and_positions();

// A projection's output [B, L, heads * D] as attention takes it: [B, heads, L, D].
Result<mlx::Array> heads_first(const mlx::Array& y, int32_t b, int32_t l, int32_t heads, int32_t d,
                               mlx::Device device);

// Attention of rotated q, k, v [B, heads, L, D] under `mask` (through the layer's cache when
// there is one), back to [B, L, heads * D].
// Attn: a family attention with num_attention_heads, head_dim and scale.
template <typename Attn>
Result<mlx::Array> attend(const Attn& a, const mlx::Array& q, const mlx::Array& k, const mlx::Array& v,
                          const AttentionMask& mask, int32_t b, int32_t l, kv_quant::KvCache* cache,
                          mlx::Device device) {
  const mlx::Array* mask_array = mask.array ? &*mask.array : nullptr;
  mlx::Array attn = cache != nullptr
                        ? TRY(kv_quant::update_and_sdpa(*cache, q, k, v, mask.mode, mask_array, a.scale, device))
                        : TRY(mlx::fast_ops::scaled_dot_product_attention(q, k, v, mask.mode, mask_array, a.scale,
                                                                          device));
  // One position: [B, heads, 1, D] already lies in the order of [B, 1, heads, D].
  if (l != 1) attn = TRY(attn.transpose(swap_heads_and_positions(), device));
  return attn.reshape({b, l, a.num_attention_heads * a.head_dim}, device);
}

// The same through the output projection (Attn also has o_proj).
template <typename Attn>
Result<mlx::Array> attend_and_project(const Attn& a, const mlx::Array& q, const mlx::Array& k, const mlx::Array& v,
                                      const AttentionMask& mask, int32_t b, int32_t l, kv_quant::KvCache* cache,
                                      mlx::Device device) {
  return a.o_proj.forward(TRY(attend(a, q, k, v, mask, b, l, cache, device)), device);
}

// Rows of a pass over a decoding cache up to which causal attention takes each row as a decode
// step would (a verify pass of a few drafted tokens).
inline constexpr int32_t kRowsAsSteps = 16;

// Whether causal attention of `l` rows through `cache` takes them one at a time: a batch of one,
// 2 to kRowsAsSteps rows, a cache past its prefill that holds every position (not a ring).
bool attends_rows_as_steps(const kv_quant::KvCache& cache, int32_t b, int32_t l);

// Causal attention of rotated q, k, v [1, heads, L, D] through a decoding cache, row by row:
// each row's keys and values are written and its query attends the cache as a one-row decode
// step does, so every row gets the step's bits (a pass over all rows with a mask sums over the
// masked keys too and groups the rest differently, which moves near ties). [1, heads, L, D].
Result<mlx::Array> attend_rows_as_steps(kv_quant::KvCache& cache, const mlx::Array& q, const mlx::Array& k,
                                        const mlx::Array& v, float scale, mlx::Device device);

// The same under causal attention at `offset`; a few rows over a decoding cache are attended as
// decode steps (attend_rows_as_steps).
template <typename Attn>
Result<mlx::Array> attend_and_project(const Attn& a, const mlx::Array& q, const mlx::Array& k, const mlx::Array& v,
                                      int32_t offset, int32_t b, int32_t l, kv_quant::KvCache* cache,
                                      mlx::Device device) {
  if (cache != nullptr && attends_rows_as_steps(*cache, b, l)) {
    mlx::Array attn = TRY(attend_rows_as_steps(*cache, q, k, v, a.scale, device));
    attn = TRY(attn.transpose(swap_heads_and_positions(), device));
    return a.o_proj.forward(TRY(attn.reshape({b, l, a.num_attention_heads * a.head_dim}, device)), device);
  }
  const AttentionMask mask = TRY(attention_mask_for(offset, l, q.dtype(), device));
  return attend_and_project(a, q, k, v, mask, b, l, cache, device);
}

// What a chained layer forward (see decoder_stack_from_hidden) answers: the residual stream, and
// the stack's next norm of it when one was asked for.
struct LayerOutput {
  mlx::Array h;
  std::optional<mlx::Array> normed;
};

// A layer that can take its input norm made by the layer before it and make the next one's:
//   forward_chained(h, normed h or null, next norm or null, offset, cache, device) -> LayerOutput
// with an input_layernorm for the layer before it to apply.
template <typename Layer, typename Norm>
concept ChainedLayer = requires(const Layer& layer, const mlx::Array& h, const Norm* next, kv_quant::KvCache* cache,
                                mlx::Device device) {
  { layer.forward_chained(h, &h, next, int32_t{0}, cache, device) } -> std::same_as<Result<LayerOutput>>;
  { layer.input_layernorm } -> std::convertible_to<const Norm&>;
};

// Which positions a stack forward answers logits for: the last one, every one, or the last
// last_k positions.
enum class LogitRows : uint8_t { Last, All, LastK };

// The layer loop and the head over hidden states h [1, L, hidden]: every layer at the offset of
// the first cache, the final norm, and the logits through the head or the tied embedding:
// [1, 1, vocab] for the last position, [1, L, vocab] for all of them, or [1, last_k, vocab] for
// the last last_k (LogitRows::LastK; 1 <= last_k <= L).
// Text: a model with embed_tokens, layers, norm, optional lm_head and config.hidden_size.
// caches: one per layer, or null/empty for an uncached run.
template <typename Text>
Result<mlx::Array> decoder_stack_from_hidden(const Text& text, const std::string& word, const char* target,
                                             mlx::Array h, int32_t length, std::vector<kv_quant::KvCache>* caches,
                                             mlx::Device device, LogitRows rows = LogitRows::Last,
                                             int32_t last_k = 1) {
  if (rows == LogitRows::LastK && (last_k < 1 || last_k > length)) {
    return common::fail(Error::model(word + " forward: last_k=" + std::to_string(last_k) + " out of range for seq=" +
                                     std::to_string(length)));
  }
  const bool cached = caches != nullptr && !caches->empty();
  if (cached && caches->size() < text.layers.size()) {
    return common::fail(Error::model(word + " forward: " + std::to_string(caches->size()) + " caches for " +
                                     std::to_string(text.layers.size()) + " layers"));
  }
  const int32_t offset = cached ? (*caches)[0].offset() : 0;
  const auto hidden = static_cast<int32_t>(text.config.hidden_size);
  const bool debug = common::min_log_level() <= common::LogLevel::Debug;
  using Layer = typename decltype(text.layers)::value_type;
  using Norm = decltype(text.norm);
  // A chained stack hands each layer's residual add to the norm after it (the next layer's input
  // norm, or the final norm), one pass for both.
  std::optional<mlx::Array> normed;
  for (size_t i = 0; i < text.layers.size(); ++i) {
    if (debug) {
      COMMON_LOG(common::LogLevel::Debug, target, cached ? word + " forward layer (cached)" : word + " forward layer",
                 {{"layer", std::to_string(i)}});
    }
    kv_quant::KvCache* cache = cached ? &(*caches)[i] : nullptr;
    if constexpr (ChainedLayer<Layer, Norm>) {
      const Norm* next = i + 1 < text.layers.size() ? &text.layers[i + 1].input_layernorm : &text.norm;
      LayerOutput out = TRY(text.layers[i].forward_chained(h, normed ? &*normed : nullptr, next, offset, cache, device));
      h = std::move(out.h);
      normed = std::move(out.normed);
    } else {
      h = TRY(text.layers[i].forward(h, offset, cache, device));
    }
  }
  h = normed ? std::move(*normed) : TRY(text.norm.forward(h, device));
  if (rows != LogitRows::All) {
    const int32_t keep = rows == LogitRows::LastK ? last_k : 1;
    h = TRY(h.slice({0, length - keep, 0}, {1, length, hidden}, {1, 1, 1}, device));
    h = TRY(h.reshape({1, keep, hidden}, device));
  }
  if (text.lm_head) return text.lm_head->forward(h, device);
  return text.embed_tokens.as_linear(h, device);
}

// The embedding of ids I32 [L] as [1, L, hidden], then decoder_stack_from_hidden. An empty
// sequence is refused.
template <typename Text>
Result<mlx::Array> decoder_stack_forward(const Text& text, const std::string& word, const char* target,
                                         const mlx::Array& ids, int32_t length,
                                         std::vector<kv_quant::KvCache>* caches, mlx::Device device,
                                         LogitRows rows = LogitRows::Last, int32_t last_k = 1) {
  if (length < 1) {
    return common::fail(Error::model(word + " forward: seq must be >= 1, got " + std::to_string(length)));
  }
  mlx::Array h = TRY(text.embed_tokens.forward(ids, device));
  h = TRY(h.reshape({1, length, static_cast<int32_t>(text.config.hidden_size)}, device));
  return decoder_stack_from_hidden(text, word, target, std::move(h), length, caches, device, rows, last_k);
}

}  // namespace tessel::models
