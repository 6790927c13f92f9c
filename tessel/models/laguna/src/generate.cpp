#include "tessel/models/laguna/generate.h"

#include "tessel/models/family/family.h"
#include "tessel/models/text_generation/prompt_cache_binding.h"

namespace tessel::models::laguna {

Result<std::vector<ProbeStep>> generate_greedy(const LagunaText& model, GenerateArgs& args) {
  TextFamily family =
      text_family_of(model, args.device, family::Family::Laguna, "laguna", "tessel_models::laguna::generate");
  // Sliding layers keep every position in a plain cache (no layer windows); their masks apply
  // the window.
  family.empty_prompt_error = [] {
    return Error::other("laguna generate_greedy: prefill produced no logits (empty prompt)");
  };
  bind_prompt_cache(family, model_identity_key(model.model_id));
  return run_text_generation(family, args);
}

}  // namespace tessel::models::laguna
