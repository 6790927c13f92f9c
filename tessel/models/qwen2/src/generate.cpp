/*
 * Describes Qwen2 to the shared text generation driver, binds the process-wide prompt cache to
 * that description and runs it; the KV byte count is read from the same cache object.
 */
#include "tessel/models/qwen2/generate.h"

#include "tessel/models/family/family.h"
#include "tessel/models/text_generation/prompt_cache_binding.h"


namespace tessel::models::qwen2 {

// The family's own name, as its row gives it.
constexpr const char* kArch = family::row(family::Family::Qwen2).name().data();

ArchPromptCache<Qwen2Entry>& prompt_cache() {
  // Built on the first call, which the language makes thread-safe; later calls return the same
  // object, so state kept in it carries over between generations.
  static ArchPromptCache<Qwen2Entry> cache(kArch);
  return cache;
}

uint64_t last_kv_cache_bytes() { return prompt_cache().kv_cache_bytes(); }

Result<std::vector<ProbeStep>> generate_greedy(const Qwen2Text& model, GenerateArgs& args) {
  TextFamily family =
      text_family_of(model, args.device, kArch, "qwen2", "tessel_models::qwen2::generate");
  // Qwen2 masks its first token whenever a constraint is present.
  family.first_mask_asks_engine = false;
  family.empty_prompt_error = [] {
    return Error::other("qwen2 generate_greedy: prefill produced no logits (empty prompt)");
  };
  bind_prompt_cache(family, prompt_cache(), model_identity_key(model.model_id), ReusePolicy::Partial,
                    "Qwen2 prompt cache must be Partial — plain attention resumes the prefill of a stored prefix");
  return run_text_generation(family, args);
}

}  // namespace tessel::models::qwen2
