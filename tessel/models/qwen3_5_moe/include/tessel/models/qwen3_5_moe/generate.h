#pragma once
// The Qwen3.5 hybrid generate loop over the shared text generation driver, its prompt-cache
// entry and its process-wide prompt cache. A gated-delta layer's recurrent state cannot be cut
// back to an earlier position, so a snapshot made in this process serves only the identical
// prompt; a snapshot the SSD tier rebuilt serves as the exact prefix of a longer prompt, whose
// tail alone is then prefilled.

#include <cstdint>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/models/family/family.h"
#include "tessel/models/decode_loop/decode_loop.h"
#include "tessel/models/prompt_cache/arch_prompt_cache.h"
#include "tessel/models/qwen3_5_moe/model.h"
#include "tessel/models/text_generation/generate.h"
#include "tessel/models/text_generation/snapshot.h"

namespace tessel::models::qwen3_5_moe {

inline constexpr const char* kArch = family::row(family::Family::Qwen3_5Moe).name().data();

// The prompt-cache entry: the shared snapshot with one KV cache and one linear-attention state
// per layer; copied whole, never cut back.
struct Qwen35MoeEntry : TextEntry<Qwen35MoeEntry> {};
static_assert(PromptCacheEntry<Qwen35MoeEntry>);

// The family as the shared driver runs it (forwards bound to `model`, which must outlive the
// run), with its prompt cache.
TextFamily text_family(const Qwen3_5MoeText& model, mlx::Device device);
Result<std::vector<ProbeStep>> generate_greedy(const Qwen3_5MoeText& model, GenerateArgs& args);
// The process-wide prompt cache (exact-only reuse; SSD-hydrated prefixes serve longer prompts).
ArchPromptCache<Qwen35MoeEntry>& prompt_cache();
// KV and linear-attention bytes of the most recent generation (0 before the first).
uint64_t last_kv_cache_bytes();

}  // namespace tessel::models::qwen3_5_moe
