#pragma once
// The Qwen3 generate loop over the shared text generation driver, its prompt-cache entry and
// its process-wide prompt cache.

#include <cstdint>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/models/prompt_cache/arch_prompt_cache.h"
#include "tessel/models/decode_loop/decode_loop.h"
#include "tessel/models/qwen3/model.h"
#include "tessel/models/text_generation/generate.h"
#include "tessel/models/text_generation/snapshot.h"

namespace tessel::models::qwen3 {

// The Qwen3 prompt-cache entry: the shared snapshot layout with the first token's
// log-probabilities.
struct Qwen3Entry : TextEntry<Qwen3Entry> {};
static_assert(PromptCacheEntry<Qwen3Entry>);

Result<std::vector<ProbeStep>> generate_greedy(const Qwen3Text& model, GenerateArgs& args);
// The process-wide Qwen3 prompt cache (keyed by the family's own name, exact-only reuse).
ArchPromptCache<Qwen3Entry>& prompt_cache();
// KV bytes of the most recent Qwen3 generation (0 before the first).
uint64_t last_kv_cache_bytes();

}  // namespace tessel::models::qwen3
