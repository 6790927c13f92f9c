/*
 * Brings stored vectors in line with the embedder in use: the index first learns the model id,
 * then lists the chunk texts without a vector, and these are embedded and stored group by group.
 * The first failing group ends the call, after earlier groups have already gone to the index.
 */
#include "common/log.h"
#include "quarry/ingest/ingest.h"

namespace quarry {
namespace {

constexpr size_t kEmbedGroup = 256;

}  // namespace

Result<uint64_t> embed_missing(IndexDb& db, Embedder& embedder) {
  // Has to run before the listing below: vectors invalidated by a model change must count as
  // missing.
  if (TRY(db.ensure_embedding_model(embedder.id()))) {
    common::log(common::LogLevel::Info, "quarry::ingest",
                "embedding model changed; all stored vectors were invalidated");
  }
  auto missing = TRY(db.missing_embeddings());
  if (missing.empty()) return uint64_t{0};
  common::log(common::LogLevel::Info, "quarry::ingest",
              "embedding " + std::to_string(missing.size()) + " chunks");
  uint64_t stored = 0;
  for (size_t start = 0; start < missing.size(); start += kEmbedGroup) {
    // The last group may be short: 600 texts go as 256, 256 and 88.
    const size_t end = std::min(missing.size(), start + kEmbedGroup);
    std::vector<std::string> texts;
    texts.reserve(end - start);
    for (size_t i = start; i < end; ++i) texts.push_back(missing[i].second);
    auto vectors = with_context(embedder.embed_docs(texts), "embedding batch failed");
    if (!vectors.ok()) return common::fail(std::move(vectors).error());
    // Vectors are matched to their keys by position alone, so the counts must agree.
    if (vectors->size() != texts.size()) {
      return common::fail(Error("embedder returned " + std::to_string(vectors->size()) + " vectors for " +
                                std::to_string(texts.size()) + " chunks"));
    }
    std::vector<std::pair<std::string, std::vector<float>>> group;
    group.reserve(texts.size());
    for (size_t i = start; i < end; ++i)
      group.emplace_back(std::move(missing[i].first), std::move((*vectors)[i - start]));
    TRY_VOID(db.store_embeddings(embedder.id(), group));
    stored += group.size();
  }
  return stored;
}

}  // namespace quarry
