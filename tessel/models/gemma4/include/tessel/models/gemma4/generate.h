#pragma once
// The Gemma 4 generate loop over the shared text generation driver, whose snapshots live in the
// family's process-wide prompt cache (family_prompt_cache.h). Sliding layers keep rings of the
// window; a stored prompt that is a prefix of a new one, or its whole 256-token blocks, is resumed
// and only the rest of the prompt is prefilled.

#include <cstdint>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/models/decode_loop/decode_loop.h"
#include "tessel/models/gemma4/model.h"
#include "tessel/models/text_generation/family_prompt_cache.h"
#include "tessel/models/text_generation/generate.h"
#include "tessel/models/text_generation/snapshot.h"

namespace tessel::models::gemma4 {

// args.embeddings: a prompt with image embeddings and its ids, prefilled in one pass with the
// image blocks attending both ways, and never cached.
Result<std::vector<ProbeStep>> generate_greedy(const Gemma4Text& model, GenerateArgs& args);

}  // namespace tessel::models::gemma4
