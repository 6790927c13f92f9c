#pragma once
// Joins a family's process-wide prompt cache to the shared text generation driver: the
// exact-only look-up, the snapshot push and the last-generation KV byte figure.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "common/log.h"
#include "tessel/models/prompt_cache/arch_prompt_cache.h"
#include "tessel/models/text_generation/generate.h"

namespace tessel::models {

template <class E>
void bind_prompt_cache(TextFamily& family, ArchPromptCache<E>& cache, uint64_t model_key,
                       const char* exact_only_text) {
  if (cache.rules().policy != ReusePolicy::ExactOnly) {
    // A partial prefix of a pure-attention model cannot be resumed from what the entry stores.
    std::fprintf(stderr, "%s\n", exact_only_text);
    std::abort();
  }
  family.exact_lookup = [&cache, model_key](std::span<const uint32_t> prompt, const kv_quant::KvQuant& run,
                                            uint64_t slots) -> std::optional<TextSnapshot> {
    cache.ensure(static_cast<size_t>(slots));
    auto decided = cache.decide(prompt, KvQuantKey{run}, model_key);
    if (decided.kind != Consumed<E>::Kind::Exact || !decided.entry) return std::nullopt;
    return std::optional<TextSnapshot>(std::move(static_cast<TextSnapshot&>(*decided.entry)));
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
