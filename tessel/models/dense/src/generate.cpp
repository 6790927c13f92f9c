#include "tessel/models/dense/generate.h"

#include "tessel/models/family/family.h"
#include "tessel/models/text_generation/prompt_cache_binding.h"


namespace tessel::models::dense {

// The family's own name, as its row gives it, which its prompt cache keys by for every variant.
constexpr const char* kArch = family::row(family::Family::Qwen2).name().data();

ArchPromptCache<DenseEntry>& prompt_cache() {
  static ArchPromptCache<DenseEntry> cache(kArch);
  return cache;
}

uint64_t last_kv_cache_bytes() { return prompt_cache().kv_cache_bytes(); }

Result<std::vector<ProbeStep>> generate_greedy(const DenseText& model, GenerateArgs& args) {
  const std::string word(model.config.word());
  TextFamily family =
      text_family_of(model, args.device, family::Family::Qwen2, word, "tessel_models::dense::generate");
  family.empty_prompt_error = [word] {
    return Error::other(word + " generate_greedy: prefill produced no logits (empty prompt)");
  };
  bind_prompt_cache(family, prompt_cache(), model_identity_key(model.model_id));
  return run_text_generation(family, args);
}

}  // namespace tessel::models::dense
