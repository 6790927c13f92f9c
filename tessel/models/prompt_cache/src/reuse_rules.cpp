#include "tessel/models/prompt_cache/reuse_rules.h"

namespace tessel::models {

std::string_view reuse_policy_debug(ReusePolicy policy) {
  return policy == ReusePolicy::Partial ? "Partial" : "ExactOnly";
}

ReuseRules ReuseRules::for_arch(std::string_view arch) {
  if (arch == "Gemma4ForConditionalGeneration") return {ReusePolicy::Partial, true, true};
  if (arch == "Gemma3ForConditionalGeneration") return {ReusePolicy::ExactOnly, false, false};
  if (arch == "Qwen3_5MoeForConditionalGeneration") return {ReusePolicy::ExactOnly, true, false};
  // Plain attention: the first n positions of every layer's keys and values are exactly what a
  // prefill of the first n tokens writes, so a block read back from disk serves a longer prompt
  // as it is, and one that covers the whole prompt serves cut back by a block.
  if (arch == "Qwen3ForCausalLM" || arch == "Qwen2ForCausalLM" || arch == "LlamaForCausalLM" ||
      arch == "LagunaForCausalLM" ||
      arch == "BitNetForCausalLM" || arch == "Qwen3VLMoeForConditionalGeneration") {
    return {ReusePolicy::ExactOnly, true, true};
  }
  return {};
}

}  // namespace tessel::models
