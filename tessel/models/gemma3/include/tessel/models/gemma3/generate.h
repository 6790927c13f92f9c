#pragma once
// The Gemma 3 generate loop over the shared text generation driver, its prompt-cache entry and
// its process-wide prompt cache. Sliding layers keep rings of the window; a snapshot is reused
// only for a prompt equal to its own, token for token, rings included.

#include <cstdint>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/models/decode_loop/decode_loop.h"
#include "tessel/models/gemma3/model.h"
#include "tessel/models/prompt_cache/arch_prompt_cache.h"
#include "tessel/models/text_generation/generate.h"
#include "tessel/models/text_generation/snapshot.h"

namespace tessel::models::gemma3 {

// The Gemma 3 prompt-cache entry: the shared snapshot layout.
struct Gemma3Entry : TextEntry<Gemma3Entry> {};
static_assert(PromptCacheEntry<Gemma3Entry>);

// args.embeddings: a prompt with image embeddings, prefilled in one pass and never cached.
Result<std::vector<ProbeStep>> generate_greedy(const Gemma3Text& model, GenerateArgs& args);
// The process-wide Gemma 3 prompt cache ("Gemma3ForConditionalGeneration", exact-only reuse).
ArchPromptCache<Gemma3Entry>& prompt_cache();
// KV bytes of the most recent Gemma 3 generation (0 before the first).
uint64_t last_kv_cache_bytes();

}  // namespace tessel::models::gemma3
