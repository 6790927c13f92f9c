#pragma once
// How far each model family may reuse a cached snapshot beyond an identical prompt.

#include <cstdint>
#include <string_view>

#include "tessel/models/family/family.h"
#include "tessel/models/prefix_index/block_hashes.h"

namespace tessel::models {

using family::ReusePolicy;

std::string_view reuse_policy_debug(ReusePolicy policy);

struct ReuseRules {
  ReusePolicy policy = ReusePolicy::ExactOnly;
  // A snapshot serves a longer prompt as its prefix, and the fallback scan looks for the one that
  // serves the most: every snapshot under Partial (Gemma 4 and the plain-attention families);
  // under ExactOnly only snapshots read back from disk (Qwen3.5-MoE).
  bool prefix_reuse = false;
  // A snapshot that goes past where the prompt leaves it is cut back there: anywhere for one of
  // raw rows, to a block boundary for one of stored rows (see PromptCacheEntry::resumes_anywhere).
  // A hydrated snapshot with a layer that came back without its keys or values never serves,
  // whatever the family.
  bool block_prefix = false;

  // The rules of a config.json architecture name (its family row's); unknown names get
  // exact-only reuse.
  static ReuseRules for_arch(std::string_view arch);
};

// The whole blocks before a prompt's last token: where a snapshot whose recurrent states cannot
// be cut back keeps them for the SSD tier, so that the prompt itself, read back from disk, still
// has a token to prefill for its first logits. 0 for a prompt of one block or less.
constexpr uint64_t recurrent_state_blocks(uint64_t prompt_len) {
  return prompt_len == 0 ? 0 : (prompt_len - 1) / kBlockTokens;
}

}  // namespace tessel::models
