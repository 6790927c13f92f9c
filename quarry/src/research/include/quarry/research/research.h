#pragma once
// Research answers: the language model drives a short loop of index searches and document
// reads over a growing notes text (the scratchpad) until it answers. Reads the index, never
// writes it; runs on the caller's thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "quarry/config/config.h"
#include "quarry/core/error.h"
#include "quarry/embed/embedder.h"
#include "quarry/index/index_db.h"
#include "quarry/llm/llm_client.h"

namespace quarry::research {

inline constexpr size_t kScratchpadChars = 60'000;
inline constexpr size_t kDocumentTextChars = 12'000;
inline constexpr uint32_t kSearchResults = 8;

// Answers the question in at most max(1, research.max_iterations) model steps. `embedder` may
// be null (the index holds no vectors): searches are then keyword-only.
Result<std::string> ask(IndexDb& db, const Config& config, Embedder* embedder, std::string_view question,
                        const LlmLimits& limits = {});

}  // namespace quarry::research
