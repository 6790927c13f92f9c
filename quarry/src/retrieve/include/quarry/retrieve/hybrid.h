#pragma once
// Hybrid retrieval: keyword and vector candidates fused by reciprocal rank (k = 60).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarry/config/config.h"
#include "quarry/index/index_db.h"

namespace quarry {

// A query vector with the id of the embedder that made it; vectors are only ever compared
// with stored vectors of the same embedder.
struct QueryVector {
  std::vector<float> vector;
  std::string model;
};

// Reciprocal-rank fusion: each list adds 1 / (rank + 61) per chunk; the first hit seen for a
// chunk (keyword before vector) is kept; best fused score first, ties by smaller chunk id.
std::vector<SearchHit> fuse(const std::vector<SearchHit>& keyword, const std::vector<SearchHit>& vector,
                            uint32_t result_limit);

// False (with a logged warning) when the index holds vectors of another embedder than `model`.
IndexResult<bool> vectors_match_model(IndexDb& db, std::string_view model);

// Keyword search for fts_candidates, vector search for vector_candidates when a usable query
// vector is given, fused and cut to result_limit.
IndexResult<std::vector<SearchHit>> hybrid_search(IndexDb& db, std::string_view query,
                                                  const std::optional<QueryVector>& query_vector,
                                                  const RetrievalConfig& config);

// Vector search alone; empty when the stored vectors belong to another embedder.
IndexResult<std::vector<SearchHit>> semantic_search(IndexDb& db, const QueryVector& query_vector, uint32_t limit);

}  // namespace quarry
