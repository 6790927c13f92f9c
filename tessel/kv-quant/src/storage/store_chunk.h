#pragma once
// Steps the stores share: checking a chunk against the store, the chunk's values in token order
// for the host path, and its array in token order for the kernel path.

#include <string>
#include <vector>

#include "tessel/kv-quant/codec_store.h"

namespace tessel::kv_quant {

// A [B, H, S, D] array's shape.
Shape4 shape_of(const mlx::Array& a);
// The chunk's B, H and D must be the store's, and its token count not negative.
Result<void> check_chunk(const char* store, const Shape4& store_shape, const StoreChunk& chunk);
// The chunk's values in [B, S_new, H, D] order, from its host values, or from its array when the
// caller passed none.
Result<std::vector<float>> chunk_seq_major(const char* store, const StoreChunk& chunk);
// The chunk's array transposed to [B, S_new, H, D], contiguous, as f32.
Result<mlx::Array> chunk_array_seq_major(const char* store, const StoreChunk& chunk);
// Host-path decode output [B, S, H, D] reordered to [B, H, S, D].
std::vector<float> to_head_major(const std::vector<float>& seq_major, const Shape4& shape);
// A kernel-path decode [B, S, H, D] as [B, H, S, D] (a transposed view).
Result<mlx::Array> array_to_head_major(const mlx::Array& seq_major);
// The bytes of a vector of plain values.
template <class T>
std::vector<uint8_t> bytes_of(const std::vector<T>& values) {
  const auto* p = reinterpret_cast<const uint8_t*>(values.data());
  return std::vector<uint8_t>(p, p + values.size() * sizeof(T));
}

}  // namespace tessel::kv_quant
