/*
 * Builds attention masks on the host, 0 where a query may see a key and a large negative number
 * where it may not, and hands them over as Bf16. The prefill masks have a row per new query over
 * the offset earlier keys followed by the chunk's own keys. The decode mask is a single row, and
 * is left out when the window covers the keys.
 */
#include "tessel/models/layers/mask.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace tessel::models::layers {
namespace {

// Bf16 has the exponent range of F32, so this stays finite through the cast in upload; F16 would
// turn it into infinity.
constexpr float kBlocked = -1.0e30f;

// The host mask as F32 [1, 1, queries, keys], handed back as Bf16 on the caller's device.
Result<mlx::Array> upload(const std::vector<float>& mask, int32_t queries, int32_t keys, mlx::Device device) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(mask.data()), mask.size() * sizeof(float));
  mlx::Array f32 = TRY(mlx::Array::from_bytes(bytes, {1, 1, queries, keys}, mlx::Dtype::F32));
  return f32.astype(mlx::Dtype::Bf16, device);
}

Result<int32_t> prefill_keys(int32_t offset, int32_t length, const char* op) {
  // Adding in 64 bits lets a sum above INT32_MAX be refused instead of overflowing.
  const int64_t keys = static_cast<int64_t>(offset) + length;
  if (offset < 0 || length < 0 || keys > INT32_MAX) {
    return common::fail(Error::mlx(std::string(op) + ": offset " + std::to_string(offset) + " and length " +
                                   std::to_string(length) + " do not describe a chunk"));
  }
  return static_cast<int32_t>(keys);
}

}  // namespace

Result<mlx::Array> build_chunked_prefill_mask(int32_t offset, int32_t length, mlx::Device device) {
  const int32_t keys = TRY(prefill_keys(offset, length, "build_chunked_prefill_mask"));
  std::vector<float> mask(static_cast<size_t>(length) * static_cast<size_t>(keys), kBlocked);
  for (int32_t i = 0; i < length; ++i) {
    float* row = mask.data() + static_cast<size_t>(i) * keys;
    // Query i sits at position offset + i and sees the keys up to itself: offset 2 and length 2
    // open 3, then 4, of the 4 keys.
    std::fill(row, row + offset + i + 1, 0.0f);
  }
  return upload(mask, length, keys, device);
}

Result<mlx::Array> build_swa_prefill_mask(int32_t offset, int32_t length, int64_t window, mlx::Device device) {
  const int32_t keys = TRY(prefill_keys(offset, length, "build_swa_prefill_mask"));
  std::vector<float> mask(static_cast<size_t>(length) * static_cast<size_t>(keys), kBlocked);
  for (int32_t i = 0; i < length; ++i) {
    const int64_t query = static_cast<int64_t>(offset) + i;
    float* row = mask.data() + static_cast<size_t>(i) * keys;
    for (int64_t j = 0; j <= query; ++j) {
      // The window counts the query itself: with window 3, query 5 sees keys 3, 4 and 5.
      if (query - j < window) row[j] = 0.0f;
    }
  }
  return upload(mask, length, keys, device);
}

Result<std::optional<mlx::Array>> build_swa_decode_mask(int32_t key_count, int32_t window, mlx::Device device) {
  if (window >= key_count) return std::optional<mlx::Array>();
  if (key_count < 0) {
    return common::fail(Error::mlx("build_swa_decode_mask: negative key count " + std::to_string(key_count)));
  }
  std::vector<float> mask(static_cast<size_t>(key_count), kBlocked);
  // Only the newest keys open: 10 keys and window 4 leave 6 to 9.
  for (int64_t j = std::max<int64_t>(0, static_cast<int64_t>(key_count) - window); j < key_count; ++j) mask[j] = 0.0f;
  return std::optional<mlx::Array>(TRY(upload(mask, 1, key_count, device)));
}

}  // namespace tessel::models::layers
