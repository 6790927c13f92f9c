/*
 * Reads an architecture's reuse rules from the entry family::find returns; a name it does not find
 * gets a default-constructed ReuseRules.
 */
#include "tessel/models/prompt_cache/reuse_rules.h"

namespace tessel::models {

std::string_view reuse_policy_debug(ReusePolicy policy) {
  return policy == ReusePolicy::Partial ? "Partial" : "ExactOnly";
}

ReuseRules ReuseRules::for_arch(std::string_view arch) {
  const auto named = family::find(arch);
  if (!named) return {};
  const family::Reuse& reuse = named->name->reuse;
  return {reuse.policy, reuse.prefix_reuse, reuse.block_prefix};
}

}  // namespace tessel::models
