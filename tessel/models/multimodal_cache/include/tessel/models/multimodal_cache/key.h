#pragma once
// The content key of the multimodal cache: a 64-bit XXH3 digest of a 20-byte header (kind tag,
// the image's two dimensions, the model signature) followed by the preprocessed sample bytes.
// Each key also carries a second, independent 128-bit hash of the same bytes with a seed drawn
// once per process; the cache confirms it on every hit, so two different images whose 64-bit
// digests collide (by chance or by construction) never share an encoder output.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::models::multimodal_cache {

// The kind tag of every image entry.
inline constexpr uint32_t kImageKindTag = 0x03010002;

struct MmKeyHeader {
  uint32_t kind_tag = kImageKindTag;
  uint64_t height = 0;  // saturated to 65535 in the header
  uint64_t width = 0;
  uint64_t model_sig = 0;
};

// The 20 header bytes as hashed: tag, height, width (u16), 0 (u32), model signature, all
// little-endian.
std::array<uint8_t, 20> header_bytes(const MmKeyHeader& header);

struct MmCacheKey {
  uint64_t value = 0;  // the digest; the map key
  // The confirmation hash (XXH3-128 with the process seed) of the same bytes.
  uint64_t confirm_low = 0;
  uint64_t confirm_high = 0;

  bool operator==(const MmCacheKey&) const = default;
  // The four least significant bytes, lowest first, as eight lowercase hex digits.
  std::string short_hex() const;
};

// The key of a header and the samples' raw bytes; hashing the two pieces in one pass over their
// concatenation gives the same digest.
MmCacheKey digest(const MmKeyHeader& header, std::span<const uint8_t> sample_bytes);
// The same over f32 samples as their little-endian bytes.
MmCacheKey digest(const MmKeyHeader& header, std::span<const float> samples);

// XXH3-64 (seed 0) of a model id's UTF-8 bytes.
uint64_t model_sig(std::string_view model_id);

// Product of the dimensions times the element size, saturating at the u64 maximum (a
// 0-dimensional array is one element); a negative dimension is Error::Model.
Result<uint64_t> array_byte_size(const mlx::Array& array);
Result<uint64_t> array_byte_size(std::span<const int32_t> shape, mlx::Dtype dtype);

}  // namespace tessel::models::multimodal_cache
