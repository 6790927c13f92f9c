#pragma once
// The index's vectors held in memory as one contiguous float array, so that a vector search
// scans at memory speed instead of decoding every blob from SQLite on every query. Reloaded
// whenever the database changed since it was read.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarry/index/index_error.h"

namespace common::sqlite {
class Connection;
}

namespace quarry {

namespace sqlite = common::sqlite;

// Dot product of two float arrays of length n (SIMD-friendly kernel).
float dot_product(const float* a, const float* b, size_t n);
// Dot product of floats with 8-bit integers, of length n.
float dot_product_i8(const float* a, const int8_t* b, size_t n);

class VectorStore {
 public:
  struct Scored {
    float score;
    int64_t chunk_id;
  };

  // True when the store reflects the database at this data version and write generation.
  bool fresh(int64_t data_version, uint64_t generation) const {
    return loaded_ && data_version == data_version_ && generation == generation_;
  }

  IndexResult<void> load(sqlite::Connection& conn, int64_t data_version, uint64_t generation);

  // A query made ready for scoring; `usable` is false when nothing can score above 0.
  struct Query {
    std::span<const float> vector;
    float norm = 0;
    std::vector<float> unit;  // vector / norm
    float rough_error = 0;    // the most a rough cosine can be off by
    std::optional<uint32_t> model;  // only vectors of this embedder are compared
    bool usable = false;
  };
  // With `model`, vectors stored by any other embedder are skipped.
  Query prepare(std::span<const float> query, std::optional<std::string_view> model) const;

  // Among the chunks at positions [begin, end) of the read order, those whose cosine
  // similarity with the query is above 0, best first (equal scores in read order), at most
  // limit. Ranges may be scored on several threads at once.
  struct Ranked {
    float score;
    uint32_t position;
  };
  std::vector<Ranked> top_in(const Query& query, uint32_t limit, size_t begin, size_t end) const;
  // The best `limit` of several ranges' results, as chunk ids with their scores.
  std::vector<Scored> merge(std::vector<std::vector<Ranked>> ranges, uint32_t limit) const;

  size_t chunk_count() const { return chunk_ids_.size(); }

 private:
  struct Entry {
    size_t offset = 0;
    uint32_t dim = 0;
    uint32_t model = 0;  // index into models_
    float norm = 0;      // square root of the sum of squares
    float i8_scale = 0;  // unit_i8_ element × this = the unit vector's element, give or take half of it
  };

  void quantize_unit(const float* vector, Entry& entry);

  std::vector<float> data_;
  // Every vector scaled to length 1 and rounded to 8 bits (element / largest element × 127),
  // at the offsets of data_: a first pass over these (a quarter of the bytes) finds the
  // candidates, whose cosine then comes from data_ exactly.
  std::vector<int8_t> unit_i8_;
  float largest_unit_element_ = 0;  // over all vectors
  std::vector<Entry> vectors_;
  std::vector<std::string> models_;
  // One row per chunk that has a vector, in read order.
  std::vector<int64_t> chunk_ids_;
  std::vector<uint32_t> chunk_vector_;

  bool loaded_ = false;
  int64_t data_version_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace quarry
