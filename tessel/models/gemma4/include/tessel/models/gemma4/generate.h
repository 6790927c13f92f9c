#pragma once
// The Gemma 4 generate loop over the shared text generation driver, its prompt-cache entry and
// its process-wide prompt cache. Sliding layers keep rings of the window; a stored prompt that
// is a prefix of a new one, or its whole 256-token blocks, is resumed and only the rest of the
// prompt is prefilled.

#include <cstdint>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/models/decode_loop/decode_loop.h"
#include "tessel/models/gemma4/model.h"
#include "tessel/models/prompt_cache/arch_prompt_cache.h"
#include "tessel/models/text_generation/generate.h"
#include "tessel/models/text_generation/snapshot.h"

namespace tessel::models::gemma4 {

// The Gemma 4 prompt-cache entry: the shared snapshot layout; a block reuse cuts every layer
// cache back to whole blocks (an empty cache of a shared layer stays empty).
struct Gemma4Entry : TextEntry<Gemma4Entry> {};
static_assert(PromptCacheEntry<Gemma4Entry>);

// args.embeddings: a prompt with image embeddings and its ids, prefilled in one pass with the
// image blocks attending both ways, and never cached.
Result<std::vector<ProbeStep>> generate_greedy(const Gemma4Text& model, GenerateArgs& args);
// The process-wide Gemma 4 prompt cache ("Gemma4ForConditionalGeneration", partial reuse).
ArchPromptCache<Gemma4Entry>& prompt_cache();
// KV bytes of the most recent Gemma 4 generation (0 before the first).
uint64_t last_kv_cache_bytes();

}  // namespace tessel::models::gemma4
