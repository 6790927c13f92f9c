#pragma once
// The SSD tier's hydrate source for a text family's prompt cache: the tier finds the longest
// run of whole blocks it keeps on disk that begins the prompt and rebuilds its caches; this
// turns them into a snapshot marked hydrated. Such a snapshot has no first token, so it can
// only serve as the prefix of a longer prompt.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/linear_attn.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/models/prompt_cache/prompt_cache_hooks.h"
#include "tessel/models/text_generation/snapshot.h"

namespace tessel::models {

// What the tier rebuilt: the prefix's ids, one KV cache per layer, one linear-attention state
// per layer (hybrid families; else empty) and the prefix's chained block hashes.
struct StoredPrefix {
  std::vector<uint32_t> tokens;
  std::vector<kv_quant::KvCache> kv_caches;
  std::vector<kv_quant::LinearAttnCache> lin_caches;
  std::vector<uint64_t> block_hashes;
};

// The tier's lookup of a prompt under its own layout key and cache type: the stored prefix,
// nothing, or an error.
using StoredPrefixLookup = std::function<Result<std::optional<StoredPrefix>>(std::span<const uint32_t>)>;

template <class E>
class SnapshotHydrator final : public SsdHydrate<E> {
 public:
  // cache_type: the type the tier stores its blocks in; model_key: the identity of the model
  // whose namespace the tier reads.
  SnapshotHydrator(StoredPrefixLookup lookup, kv_quant::KvQuant cache_type, uint64_t model_key)
      : lookup_(std::move(lookup)), cache_type_(std::move(cache_type)), model_key_(model_key) {}

  Result<std::optional<E>> hydrate(std::span<const uint32_t> tokens) override {
    std::optional<StoredPrefix> found = TRY(lookup_(tokens));
    if (!found) return std::optional<E>();
    E entry;
    entry.token_ids = std::move(found->tokens);
    entry.hashes = std::move(found->block_hashes);
    entry.caches = std::move(found->kv_caches);
    entry.lin_caches = std::move(found->lin_caches);
    entry.quant = KvQuantKey{cache_type_};
    entry.first_token = 0;
    entry.ssd_hydrated = true;
    entry.model = model_key_;
    return std::optional<E>(std::move(entry));
  }

 private:
  StoredPrefixLookup lookup_;
  kv_quant::KvQuant cache_type_;
  uint64_t model_key_;
};

}  // namespace tessel::models
