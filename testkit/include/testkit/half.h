#pragma once
// 16-bit float encodings as the model files store them (IEEE half and bfloat16), converted
// with round-to-nearest-even.

#include <cstdint>

namespace testkit {

uint16_t f32_to_bf16(float value);
float bf16_to_f32(uint16_t bits);

// Subnormal halves are produced and read; values beyond the half range become infinities.
uint16_t f32_to_f16(float value);
float f16_to_f32(uint16_t bits);

}  // namespace testkit
