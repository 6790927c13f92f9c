/*
 * Fills a text family's hooks with closures over the prompt cache chosen for that family. The
 * lookup hook turns a cache decision into a snapshot to resume from, and the push hook files a
 * snapshot back under the same model_key that lookups pass. The closures hold the cache by
 * reference, so it has to outlive them.
 */
#include "tessel/models/text_generation/prompt_cache_binding.h"

#include <string>
#include <utility>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/models/text_generation/family_prompt_cache.h"

namespace tessel::models {

void bind_prompt_cache(TextFamily& family, uint64_t model_key, SavedSnapshotLog saved_log) {
  using E = TextCacheEntry;
  TextPromptCache& cache = prompt_cache(family.family);
  family.snapshots_spill = cache.ssd_attached();
  family.serves_block_prefixes = family.snapshots_spill && cache.rules().prefix_reuse && cache.rules().block_prefix;
  family.serves_longer_prompts = cache.rules().policy == ReusePolicy::Partial;
  family.lookup = [&cache, model_key](std::span<const uint32_t> prompt, const kv_quant::KvQuant& run,
                                      uint64_t slots, bool replay) -> std::optional<CacheReuse> {
    // The slot count is applied before the decision, so the lookup runs against a cache already
    // set up for this run.
    cache.ensure(static_cast<size_t>(slots));
    auto decided = cache.decide(prompt, KvQuantKey{run}, model_key, replay);
    if (!decided.entry) return std::nullopt;
    CacheReuse reuse;
    // Only the TextSnapshot part moves out; the model key and block hashes that the entry adds are
    // left behind.
    reuse.snapshot = std::move(static_cast<TextSnapshot&>(*decided.entry));
    switch (decided.kind) {
      case Consumed<E>::Kind::Exact:
        reuse.kind = CacheReuse::Kind::Exact;
        // An exact hit covers the whole prompt; the other hits take the length the cache decided
        // on.
        reuse.prefix_len = prompt.size();
        break;
      case Consumed<E>::Kind::PrefixExact:
        reuse.kind = CacheReuse::Kind::PrefixExact;
        reuse.prefix_len = decided.length;
        break;
      case Consumed<E>::Kind::Prefix:
        reuse.kind = CacheReuse::Kind::CutBack;
        reuse.prefix_len = decided.length;
        reuse.cut_from = decided.cut_from;
        break;
      case Consumed<E>::Kind::Miss:
        return std::nullopt;
    }
    return reuse;
  };
  if (!saved_log) {
    const std::string pushed = family.word + " generate_greedy: pushed snapshot to prompt cache (miss path)";
    // The message is captured by value because the callback runs long after this local string is
    // gone.
    saved_log = [pushed, target = family.target](const SavedSnapshot& saved) {
      COMMON_LOG(common::LogLevel::Debug, target, pushed,
                 {{"prompt_len", std::to_string(saved.prompt_len)}, {"cache_hits", std::to_string(saved.stats.hits)},
                  {"cache_misses", std::to_string(saved.stats.misses)},
                  {"cache_bytes", std::to_string(saved.stats.bytes)}});
    };
  }
  family.push_snapshot = [&cache, model_key, saved_log](TextSnapshot snapshot, bool resumed,
                                                        std::optional<uint64_t> cut_from) {
    E entry;
    static_cast<TextSnapshot&>(entry) = std::move(snapshot);
    entry.model = model_key;
    // Hashing reads the token ids just moved in and seeds from the quantization, so a pushed
    // snapshot must have quant set.
    entry.hashes = chained_block_hashes_seeded(entry.token_ids, cache.seed_for(*entry.quant));
    // Token count and first token are read here because the push below moves the entry away.
    SavedSnapshot saved{entry.token_ids.size(), entry.first_token, resumed, {}, 0};
    cache.with_inner_mut([&](PromptCache<E>& inner) {
      // A refused push logs nothing; after an accepted one, stats and slot count are read inside
      // the same callback, so they describe the cache with this entry in it.
      if (!inner.push(std::move(entry), cut_from)) return;
      saved.stats = inner.stats();
      saved.n_slots = inner.slots().size();
      saved_log(saved);
    });
  };
  family.store_kv_bytes = [&cache](uint64_t bytes) { cache.store_kv_cache_bytes(bytes); };
}

}  // namespace tessel::models
