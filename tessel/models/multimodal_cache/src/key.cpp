/*
 * Builds the cache's keys and measures arrays for its budget. digest lays out the fixed header,
 * then hashes header and samples twice with XXH3: unseeded to 64 bits for the map key, and seeded
 * to 128 bits for the confirmation. The seed lives as long as the process, so confirmation values
 * can be compared only within one run.
 */
#include "tessel/models/multimodal_cache/key.h"

#include <bit>
#include <cstring>
#include <limits>
#include <random>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace tessel::models::multimodal_cache {
namespace {

template <typename T>
void put_le(uint8_t* out, T value) {
  // Shifts rather than copies memory, so the order doesn't depend on the host: 0x03010002 becomes
  // 02 00 01 03.
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Clamps instead of truncating: 65537 becomes 65535, where a plain cast would give 1.
uint16_t saturate_u16(uint64_t v) { return v > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(v); }

// Drawn once per process: an attacker who can choose image bytes cannot aim at it.
uint64_t confirm_seed() {
  // A function-local static is initialised once even when several threads arrive together. Each
  // draw gives 32 bits, one for the upper half and one for the lower.
  static const uint64_t seed = [] {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  }();
  return seed;
}

}  // namespace

std::array<uint8_t, 20> header_bytes(const MmKeyHeader& header) {
  // The offsets follow from the field widths: 4 + 2 + 2 + 4 + 8 = 20. Moving a field changes every
  // digest.
  std::array<uint8_t, 20> out{};
  put_le(out.data(), header.kind_tag);
  put_le(out.data() + 4, saturate_u16(header.height));
  put_le(out.data() + 6, saturate_u16(header.width));
  put_le(out.data() + 8, uint32_t{0});
  put_le(out.data() + 12, header.model_sig);
  return out;
}

// For the value 0x1122334455667788 this gives "88776655": lowest byte first, high digit before low
// within a byte.
std::string MmCacheKey::short_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    const auto byte = static_cast<uint8_t>(value >> (8 * i));
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

MmCacheKey digest(const MmKeyHeader& header, std::span<const uint8_t> sample_bytes) {
  const auto head = header_bytes(header);
  MmCacheKey key;
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  XXH3_64bits_update(&state, head.data(), head.size());
  XXH3_64bits_update(&state, sample_bytes.data(), sample_bytes.size());
  key.value = XXH3_64bits_digest(&state);
  // The same state object serves both hashes; this reset drops the first one's progress and brings
  // in the seed.
  XXH3_128bits_reset_withSeed(&state, confirm_seed());
  XXH3_128bits_update(&state, head.data(), head.size());
  XXH3_128bits_update(&state, sample_bytes.data(), sample_bytes.size());
  const XXH128_hash_t confirm = XXH3_128bits_digest(&state);
  key.confirm_low = confirm.low64;
  key.confirm_high = confirm.high64;
  return key;
}

MmCacheKey digest(const MmKeyHeader& header, std::span<const float> samples) {
  static_assert(std::endian::native == std::endian::little, "samples are hashed as little-endian bytes");
  return digest(header, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(samples.data()), samples.size_bytes()));
}

uint64_t model_sig(std::string_view model_id) { return XXH3_64bits(model_id.data(), model_id.size()); }

Result<uint64_t> array_byte_size(std::span<const int32_t> shape, mlx::Dtype dtype) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t total = mlx::dtype_size(dtype);
  // All dimensions are checked before any is multiplied, because a negative one cast to uint64_t
  // would turn into a huge size. The message shows the whole shape, as in "[2, -1]".
  for (int32_t d : shape) {
    if (d < 0) {
      std::string text = "[";
      for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
      return common::fail(Error::model("multimodal_cache: array_byte_size received negative dim " +
                                       std::to_string(d) + " in shape " + text + "]"));
    }
  }
  for (int32_t d : shape) {
    const auto u = static_cast<uint64_t>(d);
    // The division tests for overflow without causing it, and `u != 0` keeps a zero dimension from
    // dividing by zero. A zero makes the total 0, even after saturation. Shape {4} of F32 gives 4
    // * 4 = 16.
    total = u != 0 && total > kMax / u ? kMax : total * u;
  }
  return total;
}

Result<uint64_t> array_byte_size(const mlx::Array& array) {
  const std::vector<int32_t> shape = array.shape();
  return array_byte_size(shape, array.dtype());
}

}  // namespace tessel::models::multimodal_cache
