#pragma once
// The BitNet generate loop over the shared text generation driver.
// Its snapshots live in the family's process-wide prompt cache (family_prompt_cache.h).

#include <cstdint>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/models/bitnet/model.h"
#include "tessel/models/decode_loop/decode_loop.h"
#include "tessel/models/text_generation/family_prompt_cache.h"
#include "tessel/models/text_generation/generate.h"
#include "tessel/models/text_generation/snapshot.h"

namespace tessel::models::bitnet {

Result<std::vector<ProbeStep>> generate_greedy(const BitNetText& model, GenerateArgs& args);

}  // namespace tessel::models::bitnet
