#pragma once
// The process-wide prompt cache of each text family: one per family row, keyed by the family's
// own name and reusing snapshots as the row's names say. Every family stores the shared snapshot
// layout, so a new family needs no cache of its own.

#include <cstdint>

#include "tessel/models/family/family.h"
#include "tessel/models/prompt_cache/arch_prompt_cache.h"
#include "tessel/models/text_generation/snapshot.h"

namespace tessel::models {

// A text family's prompt-cache entry: the shared snapshot layout, with the first token's
// log-probabilities where the run kept them.
struct TextCacheEntry : TextEntry<TextCacheEntry> {};
static_assert(PromptCacheEntry<TextCacheEntry>);

using TextPromptCache = ArchPromptCache<TextCacheEntry>;

// The family's cache, built on first use. Family::Count names no family and ends the process
// (a programming fault).
TextPromptCache& prompt_cache(family::Family family);

// KV bytes of the family's most recent generation (0 before the first).
uint64_t last_kv_cache_bytes(family::Family family);

}  // namespace tessel::models
