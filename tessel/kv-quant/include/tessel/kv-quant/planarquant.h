#pragma once
// The planar codec: each row is cut into pairs of neighbouring values; every pair is turned by
// the one of 16 fixed plane rotations (angles k·π/16) that reconstructs it best (smallest
// largest error, ties to the lower k), and the two turned coordinates are coded with the turbo
// codec's Lloyd-Max codebook of the width, scaled per pair (largest magnitude / cb_max).
//
// Packed layout (shared bit for bit with the kernels and the stored blocks), per group of 32
// values (16 pairs): four little-endian code words (value e of the group in word e / vpw at bit
// bits·(e mod vpw), vpw = 32 / bits values per word, so 3-bit groups fill words of 10, 10, 10
// and 2 codes), 16 scales, and two rotation words (pair p in word p / 8 at bit 4·(p mod 8)).

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "tessel/core/error.h"

namespace tessel::kv_quant {

inline constexpr int32_t kPlanarGroupSize = 32;
inline constexpr int32_t kPlanarPairsPerGroup = 16;
inline constexpr int32_t kPlanarRotations = 16;

// One encoded chunk.
struct PlanarBlocks {
  std::vector<uint8_t> codes;      // 16 bytes per group
  std::vector<float> scales;       // one per pair
  std::vector<uint8_t> rotations;  // 8 bytes per group, a nibble per pair
  std::array<int32_t, 4> original_shape{};
  uint8_t bits = 0;  // 1 to 4

  friend bool operator==(const PlanarBlocks&, const PlanarBlocks&) = default;
};

// Entry k: the rotation by θ_k = (k·π)/16 (f32 arithmetic, π rounded to f32) as the row-major
// 2×2 matrix [cos θ_k, −sin θ_k, sin θ_k, cos θ_k].
const std::array<std::array<float, 4>, kPlanarRotations>& planar_rotation_codebook();

// Encodes x (row-major in original_shape, last dimension a multiple of 32) at 1 to 4 bits.
Result<PlanarBlocks> planar_quantize(std::span<const float> x, uint8_t bits, const std::array<int32_t, 4>& original_shape);
// Decodes a block in its element order.
Result<std::vector<float>> planar_dequantize(const PlanarBlocks& block);

namespace planar {
// The codec's refusals.
Error err_len_mismatch(size_t len, const std::array<int32_t, 4>& shape, uint64_t product);
Error err_d_not_multiple(int32_t d);
Error err_scales_count(size_t scales, uint64_t n_pairs);
Error err_codes_len(size_t codes, uint64_t expected);
Error err_rotations_len(size_t rotations, uint64_t expected);
}  // namespace planar

}  // namespace tessel::kv_quant
