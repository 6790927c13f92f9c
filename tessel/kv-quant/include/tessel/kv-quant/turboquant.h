#pragma once
// The turbo codec: groups of 32 consecutive values, one f32 scale (group max / largest codebook
// magnitude) and 32 indices of 1 to 4 bits into a Lloyd-Max codebook for the standard normal
// distribution (or a calibrated replacement), packed LSB-first as one little-endian bit stream
// per group. Read as 32-bit little-endian words, a 4-bit group is four words of eight indices
// and a 3-bit group one 96-bit stream of three words: the kernels' word layouts, so CPU-encoded
// groups upload to the kernels' buffers unchanged.
//
// The trellis-coded encoder (tcq_*) chooses a group's 32 indices jointly with a Viterbi search
// over a four-state trellis; its output is an ordinary TurboBlocks, decoded by the same decoder.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tessel/core/error.h"

namespace tessel::kv_quant {

inline constexpr int32_t kTurboGroupSize = 32;

// One encoded chunk.
struct TurboBlocks {
  std::vector<uint8_t> codes;     // n_blocks × 4·bits bytes
  std::vector<float> scales;      // one per group of 32 values
  std::array<int32_t, 4> original_shape{};  // the encoded data's shape; the last entry a multiple of 32
  uint8_t bits = 0;               // 1 to 4

  int64_t bytes_per_block() const { return 4 * static_cast<int64_t>(bits); }
  friend bool operator==(const TurboBlocks&, const TurboBlocks&) = default;
};

// The built-in codebooks by bit width (1 to 4): strictly ascending, symmetric about zero.
std::span<const float> turbo_codebook(uint8_t bits);
// The f32 midpoints of neighbouring entries, the encoder's decision boundaries.
std::vector<float> turbo_boundaries(std::span<const float> codebook);

// Encodes x (row-major in original_shape) with the built-in codebook of `bits`, or with a
// replacement of exactly 2^bits strictly ascending entries.
Result<TurboBlocks> turbo_quantize_v_with_codebook(std::span<const float> x, uint8_t bits,
                                                   const std::array<int32_t, 4>& original_shape,
                                                   std::optional<std::span<const float>> codebook_override);
// Decodes every group, in the encoder's input order; `codebook` replaces the built-in one.
Result<std::vector<float>> turbo_dequantize_with_codebook(const TurboBlocks& blocks,
                                                          std::optional<std::span<const float>> codebook);

// Trellis-coded encode with a 4-entry (2-bit) or 8-entry (3-bit) codebook.
Result<TurboBlocks> tcq_encode_with_codebook(std::span<const float> x, const std::array<int32_t, 4>& original_shape,
                                             std::span<const float> codebook);
// The 3-bit entry for a calibrated codebook: 8 strictly ascending entries, checked first.
Result<TurboBlocks> tcq_quantize_v3_with_codebook(std::span<const float> x,
                                                  const std::array<int32_t, 4>& original_shape,
                                                  std::span<const float> codebook);

// The codec's refusals.
Error err_bits8();
Error err_bits_unsupported(uint32_t bits);
Error err_scales_count(size_t scales, int64_t n_blocks);
Error err_codes_len(size_t codes, int64_t expected, int64_t n_blocks, int64_t bytes_per_block);
Error err_len_mismatch(size_t len, const std::array<int32_t, 4>& shape, uint64_t product);
Error err_d_not_multiple(int32_t d);

// "[1, 2, 3, 80]" and "[-1.0, 0.5]": the list forms of the messages.
std::string shape_list(std::span<const int32_t> shape);
std::string float_list(std::span<const float> values);

}  // namespace tessel::kv_quant
