#pragma once
// The Laguna generate loop over the shared text generation driver, its prompt-cache entry and
// its process-wide prompt cache.

#include <cstdint>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/models/decode_loop/decode_loop.h"
#include "tessel/models/laguna/model.h"
#include "tessel/models/prompt_cache/arch_prompt_cache.h"
#include "tessel/models/text_generation/generate.h"
#include "tessel/models/text_generation/snapshot.h"

namespace tessel::models::laguna {

// The Laguna prompt-cache entry: the shared snapshot layout, never with log-probabilities.
struct LagunaEntry : TextEntry<LagunaEntry> {};
static_assert(PromptCacheEntry<LagunaEntry>);

// Every decode step's logits are checked; NaN at any step ends the run with Error::Model.
Result<std::vector<ProbeStep>> generate_greedy(const LagunaText& model, GenerateArgs& args);
// The process-wide Laguna prompt cache ("LagunaForCausalLM", exact-only reuse).
ArchPromptCache<LagunaEntry>& prompt_cache();
// KV bytes of the most recent Laguna generation (0 before the first).
uint64_t last_kv_cache_bytes();

}  // namespace tessel::models::laguna
