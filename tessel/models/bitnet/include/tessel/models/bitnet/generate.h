#pragma once
// The BitNet generate loop over the shared text generation driver, its prompt-cache entry and
// its process-wide prompt cache.

#include <cstdint>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/models/bitnet/model.h"
#include "tessel/models/decode_loop/decode_loop.h"
#include "tessel/models/prompt_cache/arch_prompt_cache.h"
#include "tessel/models/text_generation/generate.h"
#include "tessel/models/text_generation/snapshot.h"

namespace tessel::models::bitnet {

// The BitNet prompt-cache entry: the shared snapshot layout, never with log-probabilities.
struct BitNetEntry : TextEntry<BitNetEntry> {};
static_assert(PromptCacheEntry<BitNetEntry>);

Result<std::vector<ProbeStep>> generate_greedy(const BitNetText& model, GenerateArgs& args);
// The process-wide BitNet prompt cache ("BitNetForCausalLM", exact-only reuse).
ArchPromptCache<BitNetEntry>& prompt_cache();
// KV bytes of the most recent BitNet generation (0 before the first).
uint64_t last_kv_cache_bytes();

}  // namespace tessel::models::bitnet
