/*
 * Fits the model to the shared text generation driver. text_family starts from the common
 * TextFamily, replaces the messages and settings particular to this model and binds the prompt
 * cache; generate_greedy builds that family anew on each call and hands it to run_text_generation.
 */
#include "tessel/models/qwen3_5_moe/generate.h"

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/models/text_generation/prompt_cache_binding.h"

namespace tessel::models::qwen3_5_moe {
namespace {

constexpr const char* kTarget = "tessel_models::qwen3_5_moe::generate";

// Handed to bind_prompt_cache as its callback; saved.resumed chooses which of the two messages is
// logged.
void log_saved(const SavedSnapshot& saved) {
  COMMON_LOG(common::LogLevel::Debug, kTarget,
             saved.resumed ? "qwen3_5moe generate_greedy: hydrated-tail \xE2\x80\x94 saved full snapshot"
                           : "qwen3_5moe generate_greedy: prompt cache MISS \xE2\x80\x94 saved snapshot",
             {{"prompt_len", std::to_string(saved.prompt_len)}, {"token_id", std::to_string(saved.token)},
              {"n_slots", std::to_string(saved.n_slots)}});
}

}  // namespace

TextFamily text_family(const Qwen3_5MoeText& model, mlx::Device device) {
  TextFamily family = text_family_of(model, device, family::Family::Qwen3_5Moe, "qwen3_5moe", kTarget);
  family.prefix_hit_message = "qwen3_5moe: hydrated-tail hit \xE2\x80\x94 forwarding tail from SSD-restored KV";
  family.profile_prefill_eos = true;
  family.first_token_message = "qwen3_5moe generate_greedy prefill (fast path)";
  family.tail_failed_message = "qwen3_5moe generate_greedy (hydrated-tail): tail chunk failed, aborting generation";
  family.tail_eval_failed_message =
      "qwen3_5moe generate_greedy (hydrated-tail): tail chunk eval failed, aborting generation";
  family.resumed_pre_eval_message =
      "qwen3_5moe generate_greedy (hydrated-tail): pre-eval failed, skipping prompt cache store";
  // The cache key is derived from model_id, which the loaders fill from the weights signature as
  // their last step, so the model must be fully loaded before this call.
  bind_prompt_cache(family, model_identity_key(model.model_id), log_saved);
  return family;
}

Result<std::vector<ProbeStep>> generate_greedy(const Qwen3_5MoeText& model, GenerateArgs& args) {
  const TextFamily family = text_family(model, args.device);
  return run_text_generation(family, args);
}

}  // namespace tessel::models::qwen3_5_moe
