#pragma once
// How far each model family may reuse a cached snapshot beyond an identical prompt.

#include <cstdint>
#include <string_view>

namespace tessel::models {

enum class ReusePolicy : uint8_t { Partial = 0, ExactOnly = 1 };

std::string_view reuse_policy_debug(ReusePolicy policy);

struct ReuseRules {
  ReusePolicy policy = ReusePolicy::ExactOnly;
  // Prefix-exact reuse and the fallback scan: every snapshot under Partial (Gemma 4); under
  // ExactOnly only snapshots read back from disk (Qwen3.5-MoE and the plain-attention families).
  bool prefix_reuse = false;
  // Cutting a snapshot back to whole blocks; prefix-exact only from a stored prompt of at least
  // one block (Gemma 4, and hydrated snapshots of the plain-attention families). A hydrated
  // snapshot with a layer that came back without its keys or values never serves, whatever the
  // family.
  bool block_prefix = false;

  // The rules of a config.json architecture name; unknown names get exact-only reuse.
  static ReuseRules for_arch(std::string_view arch);
};

}  // namespace tessel::models
