#pragma once
// The Laguna generate loop over the shared text generation driver.
// Its snapshots live in the family's process-wide prompt cache (family_prompt_cache.h).

#include <cstdint>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/models/decode_loop/decode_loop.h"
#include "tessel/models/laguna/model.h"
#include "tessel/models/text_generation/family_prompt_cache.h"
#include "tessel/models/text_generation/generate.h"
#include "tessel/models/text_generation/snapshot.h"

namespace tessel::models::laguna {

// Every decode step's logits are checked; NaN at any step ends the run with Error::Model.
Result<std::vector<ProbeStep>> generate_greedy(const LagunaText& model, GenerateArgs& args);

}  // namespace tessel::models::laguna
