/*
 * Answers nearest-vector queries from memory in two passes: a cheap scan over 8-bit copies picks
 * candidates, and the full floats then give their exact cosines. load fills parallel arrays in
 * which a chunk's position leads to its vector's entry, and the entry's offset leads to the data
 * in both forms. prepare must follow load, because the error bound and model index it stores in
 * the query describe the loaded vectors. top_in just reads that shared state, so ranges can run
 * side by side, and merge turns their positions into chunk ids.
 */
#include "vector_store.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "common/sqlite.h"

namespace quarry {

// Scales by the largest element so that the full 8-bit range is used. For {3, 4} the norm is 5 and
// the unit vector {0.6, 0.8}; with 0.8 as largest the bytes are 95 and 127, and 95 × 0.8 / 127
// gives back about 0.598. The caller must have grown data_ already, as its size sets the size
// here.
void VectorStore::quantize_unit(const float* vector, Entry& entry) {
  unit_i8_.resize(data_.size());
  int8_t* out = unit_i8_.data() + entry.offset;
  float largest = 0;
  if (entry.norm > 0.0f && std::isfinite(entry.norm))
    for (uint32_t i = 0; i < entry.dim; ++i) largest = std::max(largest, std::fabs(vector[i] / entry.norm));
  // A zero or non-finite vector has no usable direction; zero bytes and a zero scale make its
  // rough score 0.
  if (!(largest > 0.0f) || !std::isfinite(largest)) {
    std::fill(out, out + entry.dim, int8_t{0});
    entry.i8_scale = 0;
    return;
  }
  for (uint32_t i = 0; i < entry.dim; ++i)
    out[i] = static_cast<int8_t>(std::lround(vector[i] / entry.norm / largest * 127.0f));
  entry.i8_scale = largest / 127.0f;
  largest_unit_element_ = std::max(largest_unit_element_, largest);
}

IndexResult<void> VectorStore::load(sqlite::Connection& conn, int64_t data_version, uint64_t generation) {
  data_.clear();
  unit_i8_.clear();
  largest_unit_element_ = 0;
  vectors_.clear();
  models_.clear();
  chunk_ids_.clear();
  chunk_vector_.clear();
  // Stays false until all rows are read, so a load that fails midway leaves a store that fresh
  // reports as stale.
  loaded_ = false;

  // One pass over the chunks joined to their vectors; chunks with the same text share one
  // stored vector, which is decoded once.
  // Sizing the arrays up front spares the copies and page faults of growing them row by row.
  size_t expected_chunks = 0;
  {
    auto count = TRY(conn.prepare("SELECT COUNT(*) FROM chunks"));
    if (TRY(count.step())) expected_chunks = static_cast<size_t>(count.int64(0));
  }
  chunk_ids_.reserve(expected_chunks);
  chunk_vector_.reserve(expected_chunks);
  vectors_.reserve(expected_chunks);
  std::unordered_map<int64_t, uint32_t> by_rowid;
  by_rowid.reserve(expected_chunks);
  auto stmt = TRY(conn.prepare(
      "SELECT c.id, e.rowid, e.model, e.vector FROM chunks c JOIN embeddings e ON e.chunk_hash = c.content_hash"));
  while (TRY(stmt.step())) {
    // The value offered is the index the new entry will get in vectors_. For a row already seen,
    // emplace keeps the earlier index, so two chunks sharing a vector both point to one entry.
    auto [it, inserted] = by_rowid.emplace(stmt.int64(1), static_cast<uint32_t>(vectors_.size()));
    if (inserted) {
      auto blob = stmt.blob(3);
      Entry entry;
      entry.offset = data_.size();
      entry.dim = static_cast<uint32_t>(blob.size() / 4);
      std::string model = stmt.text(2);
      auto found = std::find(models_.begin(), models_.end(), model);
      // For a model not seen before, this equals the current size, which is the index push_back
      // gives it on the next line.
      entry.model = static_cast<uint32_t>(found - models_.begin());
      if (found == models_.end()) models_.push_back(std::move(model));
      // The first vector's dimension serves as the estimate for all; others may differ, and the
      // arrays then simply grow.
      if (data_.capacity() == 0) {
        data_.reserve(expected_chunks * entry.dim);
        unit_i8_.reserve(expected_chunks * entry.dim);
      }
      data_.resize(data_.size() + entry.dim);
      // Taken after the resize, which may move the array.
      float* dst = data_.data() + entry.offset;
      if constexpr (std::endian::native == std::endian::little) {
        if (entry.dim != 0) std::memcpy(dst, blob.data(), size_t{entry.dim} * 4);
      } else {
        for (uint32_t i = 0; i < entry.dim; ++i) {
          uint32_t bits = 0;
          // Blobs hold little-endian floats, so the bits are assembled byte by byte on other
          // hosts.
          for (int b = 0; b < 4; ++b) bits |= uint32_t{blob[4 * i + b]} << (8 * b);
          std::memcpy(dst + i, &bits, 4);
        }
      }
      entry.norm = std::sqrt(dot_product(dst, dst, entry.dim));
      quantize_unit(dst, entry);
      vectors_.push_back(entry);
    }
    chunk_ids_.push_back(stmt.int64(0));
    chunk_vector_.push_back(it->second);
  }
  loaded_ = true;
  data_version_ = data_version;
  generation_ = generation;
  return {};
}

VectorStore::Query VectorStore::prepare(std::span<const float> query, std::optional<std::string_view> model) const {
  Query out;
  // Only a view is kept: the caller's vector must outlive the Query.
  out.vector = query;
  if (query.empty()) return out;
  out.norm = std::sqrt(dot_product(query.data(), query.data(), query.size()));
  // Written as a negation so that a NaN norm is refused along with zero.
  if (!(out.norm > 0.0f)) return out;
  out.unit.resize(query.size());
  float unit_sum = 0;
  for (size_t i = 0; i < query.size(); ++i) {
    out.unit[i] = query[i] / out.norm;
    unit_sum += std::fabs(out.unit[i]);
  }
  // Each 8-bit element is off by at most half a step of its vector's scale; the float sums
  // and the exact cosine's own rounding add far less than the 1e-4 allowed for them.
  out.rough_error = unit_sum * (largest_unit_element_ / 254.0f) * 1.01f + 1e-4f;
  if (model) {
    auto found = std::find(models_.begin(), models_.end(), *model);
    // No loaded vector has this model, so the query stays unusable and top_in returns nothing.
    if (found == models_.end()) return out;
    out.model = static_cast<uint32_t>(found - models_.begin());
  }
  out.usable = true;
  return out;
}

namespace {

// Breaking ties by position gives a definite order, so results do not depend on how the chunks
// were split into ranges.
bool better(const VectorStore::Ranked& a, const VectorStore::Ranked& b) {
  return a.score != b.score ? a.score > b.score : a.position < b.position;
}

}  // namespace

// Candidates are kept within twice the rough error below the k-th best rough cosine: the
// exact top k is then among them, and the answer is the one an exact scan gives.

std::vector<VectorStore::Ranked> VectorStore::top_in(const Query& query, uint32_t limit, size_t begin,
                                                     size_t end) const {
  std::vector<Ranked> out;
  if (!query.usable || limit == 0) return out;
  const size_t dim = query.vector.size();
  end = std::min(end, chunk_ids_.size());
  std::vector<Ranked> rough;
  for (size_t i = begin; i < end; ++i) {
    const Entry& e = vectors_[chunk_vector_[i]];
    // Besides skipping zero vectors, this keeps the kernels within bounds, as they read dim
    // elements from both sides.
    if (e.dim != dim || !(e.norm > 0.0f)) continue;
    if (query.model && e.model != *query.model) continue;
    const float approx = e.i8_scale * dot_product_i8(query.unit.data(), unit_i8_.data() + e.offset, dim);
    // Even a slightly negative rough score may hide a positive cosine, so the cut lies one error
    // below zero.
    if (approx > -query.rough_error) rough.push_back({approx, static_cast<uint32_t>(i)});
  }
  if (rough.size() > limit) {
    std::nth_element(rough.begin(), rough.begin() + (limit - 1), rough.end(), better);
    // With an error of 0.01 and a k-th rough score of 0.80, the k best are truly at least 0.79. A
    // chunk rated below 0.78 is truly below 0.79 and cannot displace them.
    const float floor = rough[limit - 1].score - 2 * query.rough_error;
    std::erase_if(rough, [&](const Ranked& r) { return !(r.score >= floor); });
  }
  for (const Ranked& r : rough) {
    const Entry& e = vectors_[chunk_vector_[r.position]];
    const float cosine = dot_product(query.vector.data(), data_.data() + e.offset, e.dim) / (query.norm * e.norm);
    if (cosine > 0.0f) out.push_back({cosine, r.position});  // NaN fails the test too
  }
  const size_t keep = std::min<size_t>(limit, out.size());
  std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(keep), out.end(), better);
  out.resize(keep);
  return out;
}

// Each range has already kept its own best limit results, so the overall best are among them. No
// ranges, as for an unusable query, gives an empty result.
std::vector<VectorStore::Scored> VectorStore::merge(std::vector<std::vector<Ranked>> ranges, uint32_t limit) const {
  std::vector<Ranked> all;
  for (auto& range : ranges) all.insert(all.end(), range.begin(), range.end());
  const size_t keep = std::min<size_t>(limit, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(), better);
  std::vector<Scored> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back({all[i].score, chunk_ids_[all[i].position]});
  return out;
}

}  // namespace quarry
