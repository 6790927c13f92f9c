#pragma once
// The Gemma 3 generate loop over the shared text generation driver. Sliding layers keep rings of
// the window, which a snapshot carries whole.
// Its snapshots live in the family's process-wide prompt cache (family_prompt_cache.h).

#include <cstdint>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/models/decode_loop/decode_loop.h"
#include "tessel/models/gemma3/model.h"
#include "tessel/models/text_generation/family_prompt_cache.h"
#include "tessel/models/text_generation/generate.h"
#include "tessel/models/text_generation/snapshot.h"

namespace tessel::models::gemma3 {

// args.embeddings: a prompt with image embeddings, prefilled in one pass and never cached.
Result<std::vector<ProbeStep>> generate_greedy(const Gemma3Text& model, GenerateArgs& args);

}  // namespace tessel::models::gemma3
