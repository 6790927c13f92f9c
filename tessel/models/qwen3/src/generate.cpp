/*
 * Runs generation by wrapping the model in a TextFamily, binding the prompt cache under the
 * model's identity key, and only then starting the shared driver.
 */
#include "tessel/models/qwen3/generate.h"

#include "tessel/models/family/family.h"
#include "tessel/models/text_generation/prompt_cache_binding.h"

namespace tessel::models::qwen3 {

Result<std::vector<ProbeStep>> generate_greedy(const Qwen3Text& model, GenerateArgs& args) {
  TextFamily family = text_family_of(model, args.device, family::Family::Qwen3, "qwen3", "tessel_models::qwen3");
  bind_prompt_cache(family, model_identity_key(model.model_id));
  return run_text_generation(family, args);
}

}  // namespace tessel::models::qwen3
