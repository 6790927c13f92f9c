#pragma once
// Enrichment: the language model reads each indexed document once (its text and, for PDFs and
// pictures, page images) and gives a title, a document type, a summary, typed facts and tags,
// which the index stores for searches, fact queries and listings.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quarry/config/config.h"
#include "quarry/core/error.h"
#include "quarry/index/index_db.h"
#include "quarry/ingest/ingest.h"
#include "quarry/llm/llm_client.h"

namespace quarry {

struct EnrichReport {
  uint64_t enriched = 0;
  uint64_t failed = 0;
  bool yielded = false;  // stopped early because the pause file was fresh

  // "{enriched} enriched, {failed} failed", plus ", yielded early".
  std::string summary() const;
};

inline constexpr uint32_t kNoEnrichLimit = 4294967295u;
inline constexpr size_t kEnrichTextChars = 16'000;
inline constexpr uint32_t kEnrichRenderDpi = 150;

// What a pass may swap for tests: the OCR helper's loader (only ensure_sidecar is used) and
// the limits of each model request.
struct EnrichTools {
  const ToolLoaders* loaders = &default_tool_loaders();
  LlmLimits limits;
};

// One pass over the indexed documents without an enrichment (every indexed document with
// `force`), newest first, at most `limit`. Documents fail one by one (logged and counted); the
// pass itself fails only when it cannot start or the OCR helper cannot be prepared. With a pause
// file, the pass stops before the next document while that file is fresh.
Result<EnrichReport> enrich_pending(IndexDb& db, const Config& config, bool force, uint32_t limit,
                                    const std::optional<std::filesystem::path>& pause_file,
                                    const EnrichTools& tools = {});

// The record stored for one model reply; fails when "doc_type" or "summary" is not a string.
Result<EnrichmentRecord> enrichment_record(const nlohmann::json& reply);

// The text sent for a document: its non-summary chunks, each followed by a blank line, cut to
// kEnrichTextChars characters.
std::string enrichment_text(const std::vector<ChunkRow>& chunks);

}  // namespace quarry
