#include "quarry/retrieve/hybrid.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "common/log.h"

namespace quarry {
namespace {

constexpr float kRrfK = 60.0f;

// Orders floats by their total order (as IEEE totalOrder), highest first.
int64_t total_order_key(float f) {
  int32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits < 0 ? static_cast<int64_t>(bits ^ 0x7FFFFFFF) : bits;
}

}  // namespace

std::vector<SearchHit> fuse(const std::vector<SearchHit>& keyword, const std::vector<SearchHit>& vector,
                            uint32_t result_limit) {
  std::unordered_map<int64_t, size_t> slot;  // chunk id -> position in kept
  std::vector<SearchHit> kept;
  std::vector<float> fused;
  for (const auto* list : {&keyword, &vector}) {
    for (size_t r = 0; r < list->size(); ++r) {
      const SearchHit& hit = (*list)[r];
      float add = 1.0f / ((static_cast<float>(r) + kRrfK) + 1.0f);
      auto [it, inserted] = slot.emplace(hit.chunk_id, kept.size());
      if (inserted) {
        kept.push_back(hit);
        fused.push_back(0.0f);
      }
      fused[it->second] += add;
    }
  }
  std::vector<size_t> order(kept.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    int64_t ka = total_order_key(fused[a]), kb = total_order_key(fused[b]);
    if (ka != kb) return ka > kb;
    return kept[a].chunk_id < kept[b].chunk_id;
  });
  std::vector<SearchHit> out;
  for (size_t i = 0; i < order.size() && out.size() < result_limit; ++i) out.push_back(std::move(kept[order[i]]));
  return out;
}

IndexResult<bool> vectors_match_model(IndexDb& db, std::string_view model) {
  auto stored = TRY(db.embedding_model());
  if (!stored || *stored == model) return true;
  common::log(common::LogLevel::Warn, "quarry::retrieve",
              "stored vectors were made by another embedding model; vector results left out until they are rebuilt",
              {{"stored_model", *stored}, {"query_model", std::string(model)}});
  return false;
}

IndexResult<std::vector<SearchHit>> hybrid_search(IndexDb& db, std::string_view query,
                                                  const std::optional<QueryVector>& query_vector,
                                                  const RetrievalConfig& config) {
  if (query_vector && TRY(vectors_match_model(db, query_vector->model))) {
    auto both = TRY(db.search_both(query, config.fts_candidates, query_vector->vector, config.vector_candidates,
                                   query_vector->model));
    return fuse(both.keyword, both.vector, config.result_limit);
  }
  return fuse(TRY(db.search(query, config.fts_candidates)), {}, config.result_limit);
}

IndexResult<std::vector<SearchHit>> semantic_search(IndexDb& db, const QueryVector& query_vector, uint32_t limit) {
  if (!TRY(vectors_match_model(db, query_vector.model))) return std::vector<SearchHit>();
  return db.vector_search(query_vector.vector, limit, query_vector.model);
}

}  // namespace quarry
