/*
 * Keeps one process-wide prompt cache per model family, in a table indexed by the family's enum
 * value.
 */
#include "tessel/models/text_generation/family_prompt_cache.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "common/enum_rows.h"

namespace tessel::models {
namespace {

constexpr size_t kFamilies = common::enum_count<family::Family>;

template <size_t... I>
std::array<TextPromptCache, kFamilies> caches_of(std::index_sequence<I...>) {
  return {TextPromptCache(std::string(family::kFamilies[I].name()))...};
}

}  // namespace

TextPromptCache& prompt_cache(family::Family family) {
  // Built once, on the first call; returned references stay valid until static destruction.
  static std::array<TextPromptCache, kFamilies> caches = caches_of(std::make_index_sequence<kFamilies>{});
  const auto at = static_cast<size_t>(family);
  if (at >= kFamilies) {
    std::fprintf(stderr, "prompt_cache: %zu names no family row\n", at);
    std::abort();
  }
  return caches[at];
}

uint64_t last_kv_cache_bytes(family::Family family) { return prompt_cache(family).kv_cache_bytes(); }

}  // namespace tessel::models
