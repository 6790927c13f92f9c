#pragma once
// Host dequantization of affine-quantized matrices (codes of 2 to 8 bits, one bf16 scale and
// one bf16 bias per group of a row): w = scale * code + bias, as 32-bit floats, row-major.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tessel/core/error.h"

namespace tessel::quant::affine {

// How the codes are packed. Both follow the layout of affine_packing.h: `U32Le` is the runtime's
// packed weight (per row, 32-bit little-endian words); `U8` is one bit stream over the whole
// matrix, counted from bit 0 of byte 0.
enum class CodeStorage : uint8_t { U8, U32Le };

std::string_view code_storage_name(CodeStorage storage);

// Packed byte length the storage expects for a rows x cols matrix of `bits`-bit codes.
size_t expected_packed_length(size_t rows, size_t cols, unsigned bits, CodeStorage storage);

// rows x cols floats; `scales_bf16` and `biases_bf16` hold rows x (cols / group_size) bf16
// values each. Fails with Error::Quant when the parameters or lengths do not fit.
Result<std::vector<float>> dequant_vec(size_t rows, size_t cols, uint32_t group_size, uint8_t bits,
                                       CodeStorage storage, std::span<const uint8_t> packed_codes,
                                       std::span<const uint8_t> scales_bf16, std::span<const uint8_t> biases_bf16);

}  // namespace tessel::quant::affine
