#pragma once
// Affine quantization of a float matrix in the tensor runtime's layout: per row, groups of
// group_size columns share a scale and a bias (w = scale * code + bias); each row's codes form
// a little-endian bit stream in 32-bit words, cols * bits / 32 words per row, so a 3-, 5- or
// 6-bit code may straddle two words.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/affine_least_squares.h"

namespace testkit {

struct AffineQuantized {
  std::vector<uint8_t> codes;    // rows × cols
  std::vector<uint32_t> packed;  // rows × cols * bits / 32
  std::vector<float> scales;     // rows × cols / group_size
  std::vector<float> biases;     // rows × cols / group_size
};

// cols must be a multiple of group_size and cols * bits a multiple of 32; throws otherwise.
AffineQuantized quantize_affine(std::span<const float> values, size_t rows, size_t cols, uint32_t bits,
                                uint32_t group_size);
// The same layout with each group's grid searched for the least squared error once its scale
// and bias are rounded by `stored` to what the file keeps (common::affine::fit_group_least_squares,
// e.g. with common::affine::bf16_stored); the scales and biases come back as stored. Rows are
// split over a few threads.
AffineQuantized quantize_affine_least_squares(std::span<const float> values, size_t rows, size_t cols, uint32_t bits,
                                              uint32_t group_size, common::affine::StoredRounding stored);

std::vector<uint32_t> pack_codes(std::span<const uint8_t> codes, size_t rows, size_t cols, uint32_t bits);
std::vector<uint8_t> unpack_codes(std::span<const uint32_t> packed, size_t rows, size_t cols, uint32_t bits);

}  // namespace testkit
