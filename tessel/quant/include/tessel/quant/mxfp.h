#pragma once
// Host dequantization of the microscaling formats MXFP8, MXFP4 and NVFP4: a packed matrix and
// its per-block scale bytes become 32-bit floats, row-major.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tessel/core/error.h"

namespace tessel::quant::mxfp {

struct MxFamily {
  enum class Kind : uint8_t { Mxfp8, Mxfp4, Nvfp4 };

  Kind kind = Kind::Mxfp8;
  // Nvfp4 only: read block scales as signed E4M3 (as MLX wrote them) instead of unsigned UE4M3.
  bool compat_mlx_signed_scale = false;

  static MxFamily mxfp8() { return {Kind::Mxfp8, false}; }
  static MxFamily mxfp4() { return {Kind::Mxfp4, false}; }
  static MxFamily nvfp4(bool compat_mlx_signed_scale) { return {Kind::Nvfp4, compat_mlx_signed_scale}; }

  // Elements per scale byte: 32, or 16 for Nvfp4.
  size_t block() const { return kind == Kind::Nvfp4 ? 16 : 32; }
  // Packed bytes of a row of `cols` elements.
  size_t row_bytes(size_t cols) const { return kind == Kind::Mxfp8 ? cols : cols / 2; }
};

// "Mxfp8", "Mxfp4", "Nvfp4 { compat_mlx_signed_scale: true }".
std::string debug_text(MxFamily family);

// Fills `out` (rows x cols) from `packed` (rows x row_bytes) and `scales` (rows x cols / block).
// Broken scales or elements become NaN outputs with a warning; only shape and length mismatches
// fail (Error::Quant), and then `out` is left untouched.
Result<void> dequant_to_f32(size_t rows, size_t cols, MxFamily family, std::span<const uint8_t> packed,
                            std::span<const uint8_t> scales, std::span<float> out);

// As dequant_to_f32, into a new vector.
Result<std::vector<float>> dequant_vec(size_t rows, size_t cols, MxFamily family, std::span<const uint8_t> packed,
                                       std::span<const uint8_t> scales);

// The value of one FP8 E4M3 byte (NaN for 0x7F and 0xFF).
float e4m3_to_f32(uint8_t byte);
// The value of one E8M0 scale byte: 2^(e - 127), 2^-127 for 0, NaN for 0xFF.
float e8m0_to_f32(uint8_t e);
// The value of one FP4 E2M1 code (the low nibble of the argument).
float fp4_to_f32(uint8_t nibble);

}  // namespace tessel::quant::mxfp
