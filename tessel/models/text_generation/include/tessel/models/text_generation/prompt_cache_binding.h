#pragma once
// Joins a family's process-wide prompt cache to the shared text generation driver: the look-up
// under the family's reuse policy, the snapshot push and the last-generation KV byte figure.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "common/log.h"
#include "tessel/models/prompt_cache/arch_prompt_cache.h"
#include "tessel/models/text_generation/generate.h"

namespace tessel::models {

// policy: the reuse the family's snapshots allow; a cache built with another is a programming
// fault and ends the process with `policy_text`.
template <class E>
void bind_prompt_cache(TextFamily& family, ArchPromptCache<E>& cache, uint64_t model_key, ReusePolicy policy,
                       const char* policy_text) {
  if (cache.rules().policy != policy) {
    std::fprintf(stderr, "%s\n", policy_text);
    std::abort();
  }
  family.lookup = [&cache, model_key](std::span<const uint32_t> prompt, const kv_quant::KvQuant& run,
                                      uint64_t slots) -> std::optional<CacheReuse> {
    cache.ensure(static_cast<size_t>(slots));
    auto decided = cache.decide(prompt, KvQuantKey{run}, model_key);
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
        reuse.kind = CacheReuse::Kind::BlockPrefix;
        reuse.prefix_len = decided.length * kBlockTokens;
        break;
      case Consumed<E>::Kind::Miss:
        return std::nullopt;
    }
    return reuse;
  };
  const std::string pushed = family.word + " generate_greedy: pushed snapshot to prompt cache (miss path)";
  const std::string target = family.target;
  family.push_snapshot = [&cache, model_key, pushed, target](TextSnapshot snapshot) {
    E entry;
    static_cast<TextSnapshot&>(entry) = std::move(snapshot);
    entry.model = model_key;
    entry.hashes = chained_block_hashes_seeded(entry.token_ids, cache.seed_for(*entry.quant));
    const std::string prompt_len = std::to_string(entry.token_ids.size());
    cache.with_inner_mut([&](PromptCache<E>& inner) {
      if (!inner.push(std::move(entry))) return;
      const auto stats = inner.stats();
      common::log(common::LogLevel::Debug, target, pushed,
                  {{"prompt_len", prompt_len}, {"cache_hits", std::to_string(stats.hits)},
                   {"cache_misses", std::to_string(stats.misses)}, {"cache_bytes", std::to_string(stats.bytes)}});
    });
  };
  family.store_kv_bytes = [&cache](uint64_t bytes) { cache.store_kv_cache_bytes(bytes); };
}

}  // namespace tessel::models
