/*
 * Runs greedy generation for a loaded DenseText by wrapping it as a TextFamily with its own
 * empty-prompt error, binding the prompt cache under the model's identity, and passing it to the
 * shared run_text_generation.
 */
#include "tessel/models/dense/generate.h"

#include "tessel/models/family/family.h"
#include "tessel/models/text_generation/prompt_cache_binding.h"

namespace tessel::models::dense {

Result<std::vector<ProbeStep>> generate_greedy(const DenseText& model, GenerateArgs& args) {
  const std::string word(model.config.word());
  TextFamily family =
      text_family_of(model, args.device, family::Family::Qwen2, word, "tessel_models::dense::generate");
  family.empty_prompt_error = [word] {
    return Error::other(word + " generate_greedy: prefill produced no logits (empty prompt)");
  };
  bind_prompt_cache(family, model_identity_key(model.model_id));
  return run_text_generation(family, args);
}

}  // namespace tessel::models::dense
