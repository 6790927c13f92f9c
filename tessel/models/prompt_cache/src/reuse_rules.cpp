#include "tessel/models/prompt_cache/reuse_rules.h"

namespace tessel::models {

std::string_view reuse_policy_debug(ReusePolicy policy) {
  return policy == ReusePolicy::Partial ? "Partial" : "ExactOnly";
}

ReuseRules ReuseRules::for_arch(std::string_view arch) {
  if (arch == "Gemma4ForConditionalGeneration") return {ReusePolicy::Partial, true, true};
  if (arch == "Gemma3ForConditionalGeneration") return {ReusePolicy::ExactOnly, false, false};
  if (arch == "Qwen3_5MoeForConditionalGeneration") return {ReusePolicy::ExactOnly, true, false};
  return {};
}

}  // namespace tessel::models
