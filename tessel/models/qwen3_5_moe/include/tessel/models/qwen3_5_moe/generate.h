#pragma once
// The Qwen3.5 hybrid generate loop over the shared text generation driver, whose snapshots live in
// the family's process-wide prompt cache (family_prompt_cache.h). A gated-delta layer's recurrent state cannot be cut
// back to an earlier position, so a snapshot made in this process serves only the identical
// prompt; a snapshot the SSD tier rebuilt serves as the exact prefix of a longer prompt, whose
// tail alone is then prefilled.

#include <cstdint>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/models/family/family.h"
#include "tessel/models/decode_loop/decode_loop.h"
#include "tessel/models/qwen3_5_moe/model.h"
#include "tessel/models/text_generation/family_prompt_cache.h"
#include "tessel/models/text_generation/generate.h"
#include "tessel/models/text_generation/snapshot.h"

namespace tessel::models::qwen3_5_moe {

inline constexpr const char* kArch = family::row(family::Family::Qwen3_5Moe).name().data();

// The family as the shared driver runs it (forwards bound to `model`, which must outlive the
// run), with its prompt cache.
TextFamily text_family(const Qwen3_5MoeText& model, mlx::Device device);
Result<std::vector<ProbeStep>> generate_greedy(const Qwen3_5MoeText& model, GenerateArgs& args);

}  // namespace tessel::models::qwen3_5_moe
