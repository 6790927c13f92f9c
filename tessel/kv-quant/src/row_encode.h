#pragma once
// Encoders of a few rows straight from a step's keys or values: the elements of a head-major
// [1, H, S, D] array (bf16, f16 or f32, row-contiguous) go into token-major code and scale
// buffers in one pass, with no widened or transposed copy. The bytes are the ones the q8 and
// 4-bit turbo encoder kernels write for the same rows transposed to [1, S, H, D] and widened to
// f32: the same group routines, the kernels' rounding, the q8 group of the rows.

#include <cstdint>
#include <span>

#include "tessel/core/error.h"
#include "tessel/mlx/dtype.h"

namespace tessel::kv_quant {

struct HeadMajorRows {
  std::span<const uint8_t> bytes;  // heads × tokens × dim elements, head after head
  mlx::Dtype dtype = mlx::Dtype::F32;
  int32_t heads = 0, tokens = 0, dim = 0;
};

// Whether the encoders read elements of this type.
bool row_encoders_read(mlx::Dtype dtype);

// q8 with groups of `group` (128 or 64) along each token's row of heads × dim values: per token,
// heads·dim code bytes (the kernel's words, first value in the low byte) and heads·dim / group
// f32 scales, token after token.
Result<void> q8_encode_rows(const HeadMajorRows& rows, int32_t group, std::span<uint8_t> codes,
                            std::span<uint8_t> scales);
// 4-bit turbo with the built-in codebook: per token, heads·dim / 2 code bytes and heads·dim / 32
// f32 scales, token after token.
Result<void> turbo4_encode_rows(const HeadMajorRows& rows, std::span<uint8_t> codes, std::span<uint8_t> scales);

}  // namespace tessel::kv_quant
