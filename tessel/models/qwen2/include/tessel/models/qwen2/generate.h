#pragma once
// The Qwen2 generate loop over the shared text generation driver, its prompt-cache entry and
// its process-wide prompt cache.

#include <cstdint>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/models/prompt_cache/arch_prompt_cache.h"
#include "tessel/models/decode_loop/decode_loop.h"
#include "tessel/models/qwen2/model.h"
#include "tessel/models/text_generation/generate.h"
#include "tessel/models/text_generation/snapshot.h"

namespace tessel::models::qwen2 {

// The Qwen2 prompt-cache entry: the shared snapshot layout, never with log-probabilities.
struct Qwen2Entry : TextEntry<Qwen2Entry> {};
static_assert(PromptCacheEntry<Qwen2Entry>);

Result<std::vector<ProbeStep>> generate_greedy(const Qwen2Text& model, GenerateArgs& args);
// The process-wide Qwen2 prompt cache ("Qwen2ForCausalLM", exact-only reuse).
ArchPromptCache<Qwen2Entry>& prompt_cache();
// KV bytes of the most recent Qwen2 generation (0 before the first).
uint64_t last_kv_cache_bytes();

}  // namespace tessel::models::qwen2
