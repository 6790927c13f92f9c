#pragma once
// Joins a family's process-wide prompt cache to the shared text generation driver: the look-up
// under the family's reuse policy, the snapshot push and the last-generation KV byte figure.

#include <functional>
#include <string>
#include <utility>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/models/prompt_cache/arch_prompt_cache.h"
#include "tessel/models/text_generation/generate.h"

namespace tessel::models {

// What a family logs once its snapshot was admitted.
struct SavedSnapshot {
  size_t prompt_len = 0;
  uint32_t token = 0;
  bool resumed = false;  // the run continued a stored prefix
  PromptCacheStats stats;  // after the push
  size_t n_slots = 0;
};
using SavedSnapshotLog = std::function<void(const SavedSnapshot&)>;

// The cache reuses snapshots as its family row's name says. saved_log: the family's record of an
// admitted snapshot; by default the shared miss-path record.
template <class E>
void bind_prompt_cache(TextFamily& family, ArchPromptCache<E>& cache, uint64_t model_key,
                       SavedSnapshotLog saved_log = {}) {
  family.snapshots_spill = cache.ssd_attached();
  family.serves_block_prefixes = family.snapshots_spill && cache.rules().prefix_reuse && cache.rules().block_prefix;
  family.lookup = [&cache, model_key](std::span<const uint32_t> prompt, const kv_quant::KvQuant& run,
                                      uint64_t slots, bool replay) -> std::optional<CacheReuse> {
    cache.ensure(static_cast<size_t>(slots));
    auto decided = cache.decide(prompt, KvQuantKey{run}, model_key, replay);
    if (!decided.entry) return std::nullopt;
    CacheReuse reuse;
    reuse.snapshot = std::move(static_cast<TextSnapshot&>(*decided.entry));
    switch (decided.kind) {
      case Consumed<E>::Kind::Exact:
        reuse.kind = CacheReuse::Kind::Exact;
        reuse.prefix_len = prompt.size();
        break;
      case Consumed<E>::Kind::PrefixExact:
        reuse.kind = CacheReuse::Kind::PrefixExact;
        reuse.prefix_len = decided.length;
        break;
      case Consumed<E>::Kind::Prefix:
        reuse.kind = CacheReuse::Kind::CutBack;
        reuse.prefix_len = decided.length;
        break;
      case Consumed<E>::Kind::Miss:
        return std::nullopt;
    }
    return reuse;
  };
  if (!saved_log) {
    const std::string pushed = family.word + " generate_greedy: pushed snapshot to prompt cache (miss path)";
    saved_log = [pushed, target = family.target](const SavedSnapshot& saved) {
      COMMON_LOG(common::LogLevel::Debug, target, pushed,
                 {{"prompt_len", std::to_string(saved.prompt_len)}, {"cache_hits", std::to_string(saved.stats.hits)},
                  {"cache_misses", std::to_string(saved.stats.misses)},
                  {"cache_bytes", std::to_string(saved.stats.bytes)}});
    };
  }
  family.push_snapshot = [&cache, model_key, saved_log](TextSnapshot snapshot, bool resumed) {
    E entry;
    static_cast<TextSnapshot&>(entry) = std::move(snapshot);
    entry.model = model_key;
    entry.hashes = chained_block_hashes_seeded(entry.token_ids, cache.seed_for(*entry.quant));
    SavedSnapshot saved{entry.token_ids.size(), entry.first_token, resumed, {}, 0};
    cache.with_inner_mut([&](PromptCache<E>& inner) {
      if (!inner.push(std::move(entry))) return;
      saved.stats = inner.stats();
      saved.n_slots = inner.slots().size();
      saved_log(saved);
    });
  };
  family.store_kv_bytes = [&cache](uint64_t bytes) { cache.store_kv_cache_bytes(bytes); };
}

}  // namespace tessel::models
