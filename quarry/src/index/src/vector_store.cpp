#include "vector_store.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "sqlite.h"

namespace quarry {

IndexResult<void> VectorStore::load(sqlite::Connection& conn, int64_t data_version, uint64_t generation) {
  data_.clear();
  vectors_.clear();
  models_.clear();
  chunk_ids_.clear();
  chunk_vector_.clear();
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
    auto [it, inserted] = by_rowid.emplace(stmt.int64(1), static_cast<uint32_t>(vectors_.size()));
    if (inserted) {
      auto blob = stmt.blob(3);
      Entry entry;
      entry.offset = data_.size();
      entry.dim = static_cast<uint32_t>(blob.size() / 4);
      std::string model = stmt.text(2);
      auto found = std::find(models_.begin(), models_.end(), model);
      entry.model = static_cast<uint32_t>(found - models_.begin());
      if (found == models_.end()) models_.push_back(std::move(model));
      if (data_.capacity() == 0) data_.reserve(expected_chunks * entry.dim);
      data_.resize(data_.size() + entry.dim);
      float* dst = data_.data() + entry.offset;
      if constexpr (std::endian::native == std::endian::little) {
        if (entry.dim != 0) std::memcpy(dst, blob.data(), size_t{entry.dim} * 4);
      } else {
        for (uint32_t i = 0; i < entry.dim; ++i) {
          uint32_t bits = 0;
          for (int b = 0; b < 4; ++b) bits |= uint32_t{blob[4 * i + b]} << (8 * b);
          std::memcpy(dst + i, &bits, 4);
        }
      }
      entry.norm = std::sqrt(dot_product(dst, dst, entry.dim));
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

std::vector<VectorStore::Scored> VectorStore::top(std::span<const float> query, uint32_t limit,
                                                  std::optional<std::string_view> model) const {
  std::vector<Scored> out;
  if (query.empty() || limit == 0) return out;
  const float query_norm = std::sqrt(dot_product(query.data(), query.data(), query.size()));
  if (!(query_norm > 0.0f)) return out;

  std::optional<uint32_t> wanted_model;
  if (model) {
    auto found = std::find(models_.begin(), models_.end(), *model);
    if (found == models_.end()) return out;
    wanted_model = static_cast<uint32_t>(found - models_.begin());
  }

  // One cosine per distinct vector; chunks sharing a text share it.
  std::vector<float> cosine(vectors_.size(), 0.0f);
  for (size_t v = 0; v < vectors_.size(); ++v) {
    const Entry& e = vectors_[v];
    if (e.dim != query.size() || !(e.norm > 0.0f)) continue;
    if (wanted_model && e.model != *wanted_model) continue;
    cosine[v] = dot_product(query.data(), data_.data() + e.offset, e.dim) / (query_norm * e.norm);
  }

  std::vector<uint32_t> order;  // positions in chunk_ids_ of the chunks that score above 0
  for (uint32_t i = 0; i < chunk_ids_.size(); ++i) {
    if (cosine[chunk_vector_[i]] > 0.0f) order.push_back(i);  // NaN fails the test too
  }
  auto better = [&](uint32_t a, uint32_t b) {
    float sa = cosine[chunk_vector_[a]], sb = cosine[chunk_vector_[b]];
    return sa != sb ? sa > sb : a < b;  // equal scores keep read order
  };
  size_t keep = std::min<size_t>(limit, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(), better);
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back({cosine[chunk_vector_[order[i]]], chunk_ids_[order[i]]});
  return out;
}

}  // namespace quarry
