#pragma once
// What the prompt cache needs of a family's snapshot type. Each family's entry holds the
// prompt's token ids, their chained block hashes, its per-layer KV caches (and, for hybrid
// models, linear-attention states), the cache type it was built under and the identity of the
// model that built it. The cache never looks inside the layers: it asks the entry.

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tessel/core/error.h"

namespace tessel::models {

// How a snapshot is copied to serve a prompt: whole (its prompt is a prefix of the new one),
// or cut back to its first n tokens.
enum class ReuseMode : uint8_t { PrefixExact, CutBack };

// The fewest prompt rows a prefill resumed from a snapshot's raw rows runs. The runtime takes a
// product of fewer rows through its decode kernels, whose bits differ from the prefill kernels',
// so rows prefilled in a smaller chunk would not be the rows the whole prompt's prefill writes.
// A prefill never ends on a smaller chunk either (the last rows join the chunk before them).
inline constexpr uint64_t kMinPrefillRows = 16;

// The KV cache type as the cache uses it: compared for equality, printed in log fields and
// mixed into the hash seed.
template <class Q>
concept CacheTypeKey = std::equality_comparable<Q> && std::copyable<Q> && requires(const Q& q) {
  { q.display() } -> std::convertible_to<std::string>;
  { q.cache_key_salt() } -> std::convertible_to<uint64_t>;
};

template <class E>
concept PromptCacheEntry = std::movable<E> && CacheTypeKey<typename E::Quant> &&
    requires(const E& e, ReuseMode mode, uint64_t n) {
  { e.tokens() } -> std::convertible_to<std::span<const uint32_t>>;
  { e.block_hashes() } -> std::convertible_to<std::span<const uint64_t>>;
  // Identity of the model whose weights produced the KV (see model_identity_key); snapshots
  // of one model never serve another.
  { e.model_key() } -> std::convertible_to<uint64_t>;
  { e.kv_quant() } -> std::convertible_to<std::optional<typename E::Quant>>;
  { e.is_hydrated() } -> std::convertible_to<bool>;
  // Sum of the resident bytes of every layer cache and linear-attention state.
  { e.resident_bytes() } -> std::convertible_to<uint64_t>;
  // Independent copies (every layer cache copied); the source is never handed out.
  { e.deep_clone() } -> std::same_as<Result<E>>;
  { e.prepare_reuse(mode, n) } -> std::same_as<Result<E>>;
  // Some layer is unquantized with its bf16 decode mirror missing (an incomplete rebuild).
  { e.has_payload_less_layer() } -> std::convertible_to<bool>;
  // Every layer can be cut back: no sliding-window ring, or one that has not filled its window.
  { e.all_layers_truncatable() } -> std::convertible_to<bool>;
  // The snapshot holds its prompt's rows as the prefill wrote them, before the end of prefill
  // encoded them: a prefill resumed from it writes the rows the whole prompt's prefill writes,
  // at any position (resume_step 1, the rest of the prompt at least kMinPrefillRows long) or at
  // the multiples of resume_step (a model whose products group a chunk's rows, resumed where a
  // chunk of the whole prompt's prefill ends). Otherwise only a block boundary is such a
  // position (past the first block, a prefill with the SSD tier attached attends over the rows a
  // block reads back).
  { e.resumes_anywhere() } -> std::convertible_to<bool>;
  { e.resume_step() } -> std::convertible_to<uint64_t>;
};

}  // namespace tessel::models
