#include "tessel/models/qwen3/generate.h"

#include "tessel/models/text_generation/prompt_cache_binding.h"

namespace tessel::models::qwen3 {

ArchPromptCache<Qwen3Entry>& prompt_cache() {
  static ArchPromptCache<Qwen3Entry> cache("Qwen3ForCausalLM");
  return cache;
}

uint64_t last_kv_cache_bytes() { return prompt_cache().kv_cache_bytes(); }

Result<std::vector<ProbeStep>> generate_greedy(const Qwen3Text& model, GenerateArgs& args) {
  TextFamily family = text_family_of(model, args.device, "Qwen3ForCausalLM", "qwen3", "tessel_models::qwen3");
  family.first_mask_asks_engine = true;
  family.first_logprobs = true;
  bind_prompt_cache(family, prompt_cache(), model_identity_key(model.model_id), ReusePolicy::ExactOnly,
                    "Qwen3 prompt cache must be ExactOnly — pure-attention with no GDN recurrent state cannot safely "
                    "reuse a partial prefix whose residual state is not stored");
  return run_text_generation(family, args);
}

}  // namespace tessel::models::qwen3
