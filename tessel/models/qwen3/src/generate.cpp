#include "tessel/models/qwen3/generate.h"

#include "tessel/models/family/family.h"
#include "tessel/models/text_generation/prompt_cache_binding.h"

namespace tessel::models::qwen3 {

// The family's own name, as its row gives it.
constexpr const char* kArch = family::row(family::Family::Qwen3).name().data();

ArchPromptCache<Qwen3Entry>& prompt_cache() {
  static ArchPromptCache<Qwen3Entry> cache(kArch);
  return cache;
}

uint64_t last_kv_cache_bytes() { return prompt_cache().kv_cache_bytes(); }

Result<std::vector<ProbeStep>> generate_greedy(const Qwen3Text& model, GenerateArgs& args) {
  TextFamily family = text_family_of(model, args.device, family::Family::Qwen3, "qwen3", "tessel_models::qwen3");
  bind_prompt_cache(family, prompt_cache(), model_identity_key(model.model_id));
  return run_text_generation(family, args);
}

}  // namespace tessel::models::qwen3
