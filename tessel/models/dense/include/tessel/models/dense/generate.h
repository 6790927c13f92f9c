#pragma once
// The dense decoder's generate loop over the shared text generation driver, its prompt-cache
// entry and its process-wide prompt cache, which every variant shares under the family's name.

#include <cstdint>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/models/prompt_cache/arch_prompt_cache.h"
#include "tessel/models/decode_loop/decode_loop.h"
#include "tessel/models/dense/model.h"
#include "tessel/models/text_generation/generate.h"
#include "tessel/models/text_generation/snapshot.h"

namespace tessel::models::dense {

// The dense decoder's prompt-cache entry: the shared snapshot layout, never with log-probabilities.
struct DenseEntry : TextEntry<DenseEntry> {};
static_assert(PromptCacheEntry<DenseEntry>);

Result<std::vector<ProbeStep>> generate_greedy(const DenseText& model, GenerateArgs& args);
// The process-wide prompt cache of the dense decoder ("Qwen2ForCausalLM", exact-only reuse).
ArchPromptCache<DenseEntry>& prompt_cache();
// KV bytes of the most recent generation of the dense decoder (0 before the first).
uint64_t last_kv_cache_bytes();

}  // namespace tessel::models::dense
