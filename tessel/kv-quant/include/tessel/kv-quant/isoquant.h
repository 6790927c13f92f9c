#pragma once
// IsoQuant: the quaternion codec of the iso cache types. Every head vector is cut into groups of
// four components, each group read as a quaternion (w, x, y, z) and turned by one fixed unit
// quaternion (left multiplication, an isoclinic rotation of 4-D space), then quantized against
// the Lloyd-Max codebook of the width (3 or 4 bits) with one absolute-maximum scale per group and
// one L2 norm per vector. A group's four indices share one 32-bit word (index k at bits
// k·bits onward). Decoding turns back with the conjugate. The iso kernels produce the same words,
// scales and norms, so rows encoded on either side decode on either side.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tessel/core/error.h"

namespace tessel::kv_quant {

inline constexpr int32_t kIsoGroupSize = 4;

// The fixed rotation q_L = (1/√5, (5+√5)/10, (5−√5)/10, 1/√5), by its exact bit patterns.
const std::array<float, 4>& iso_fixed_quat();
// The codebook of a width (the turbo codec's Lloyd-Max levels; 4 selects 4 bits, else 3).
std::span<const float> iso_codebook(uint8_t bits);

// Encoded vectors: word and scale per vector and group, the group's rotation (always the fixed
// one), a norm per vector (never below 1e-8).
struct IsoEncoded {
  std::vector<uint32_t> codes_packed;
  std::vector<float> scales;
  std::vector<float> quaternions;
  std::vector<float> norms;
};

// The Hamilton product a ⊗ b in (w, x, y, z) order.
std::array<float, 4> hamilton(const std::array<float, 4>& a, const std::array<float, 4>& b);

// Refuses head_dim 0 or not a multiple of 4, then a length that is not a multiple of head_dim
// (Error::Quant, "isoquant: ..."). An empty input gives four empty arrays.
Result<IsoEncoded> iso_encode_fast(std::span<const float> v, size_t head_dim, uint8_t bits);
// n vectors (callers pass the number of norms); arrays shorter than n vectors need are refused.
Result<std::vector<float>> iso_decode_fast(std::span<const uint32_t> codes_packed, std::span<const float> scales,
                                           std::span<const float> quaternions, std::span<const float> norms, size_t n,
                                           size_t head_dim, uint8_t bits);

}  // namespace tessel::kv_quant
