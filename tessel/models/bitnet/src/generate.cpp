/*
 * Describes the model to the shared text generation driver as a TextFamily and hands it over; the
 * prompt cache must be bound before the run starts.
 */
#include "tessel/models/bitnet/generate.h"

#include "tessel/models/family/family.h"
#include <algorithm>
#include <cstdint>

#include "tessel/models/text_generation/prompt_cache_binding.h"

namespace tessel::models::bitnet {

Result<std::vector<ProbeStep>> generate_greedy(const BitNetText& model, GenerateArgs& args) {
  TextFamily family =
      text_family_of(model, args.device, family::Family::BitNet, "bitnet", "tessel_models::bitnet::generate");
  // Clamped before narrowing: a plain cast would turn 4294967296 into 0.
  family.max_position_embeddings =
      static_cast<uint32_t>(std::min<uint64_t>(model.config.max_position_embeddings, UINT32_MAX));
  family.empty_prompt_error = [] {
    return Error::other("bitnet generate_greedy: prefill produced no logits (empty prompt)");
  };
  // Snapshots are keyed by the weights signature taken at load.
  bind_prompt_cache(family, model_identity_key(model.model_id));
  return run_text_generation(family, args);
}

}  // namespace tessel::models::bitnet
