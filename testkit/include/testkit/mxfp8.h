#pragma once
// Microscaling quantization of a float matrix in the tensor runtime's layout. MXFP8: each row's
// values as FP8 E4M3 bytes (four to a 32-bit word, first value in the lowest byte) and one E8M0
// scale byte per block of 32 values, the block's largest magnitude brought within the E4M3
// range. MXFP4: FP4 E2M1 codes, eight to a 32-bit word (first value in the lowest nibble), with
// the same E8M0 block scales.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace testkit {

struct Mxfp8Quantized {
  std::vector<uint8_t> codes;    // rows × cols
  std::vector<uint8_t> scales;   // rows × cols / 32
  std::vector<float> dequantized;  // what the codes and scales decode to, rows × cols
};

// cols must be a multiple of 32; throws otherwise.
Mxfp8Quantized quantize_mxfp8(std::span<const float> values, size_t rows, size_t cols);

struct Mxfp4Quantized {
  std::vector<uint32_t> packed;    // rows × cols / 8
  std::vector<uint8_t> scales;     // rows × cols / 32
  std::vector<float> dequantized;  // rows × cols
};

// cols must be a multiple of 32; throws otherwise.
Mxfp4Quantized quantize_mxfp4(std::span<const float> values, size_t rows, size_t cols);

float e4m3_value(uint8_t code);
// The nearest E4M3 code (ties to even), saturating at ±448.
uint8_t e4m3_code(float value);

}  // namespace testkit
