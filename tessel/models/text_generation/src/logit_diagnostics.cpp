/*
 * Scans raw tensor bytes for the NaN count and the largest magnitude. Both functions go through
 * one decoder that widens each element to float and hands it to a callback; for dtypes other than
 * F32, Bf16 and F16 it makes no calls, so the results stay 0.
 */
#include "tessel/models/text_generation/logit_diagnostics.h"

#include <cmath>
#include <cstring>

#include "common/half.h"

namespace tessel::models {
namespace {

// Calls fn with every complete element widened to f32.
template <class Fn>
void for_each_value(std::span<const uint8_t> bytes, mlx::Dtype dtype, Fn&& fn) {
  if (dtype == mlx::Dtype::F32) {
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      float f;
      std::memcpy(&f, bytes.data() + i, 4);
      fn(f);
    }
  } else if (dtype == mlx::Dtype::Bf16 || dtype == mlx::Dtype::F16) {
    for (size_t i = 0; i + 2 <= bytes.size(); i += 2) {
      uint16_t h;
      std::memcpy(&h, bytes.data() + i, 2);
      fn(dtype == mlx::Dtype::Bf16 ? common::bf16_to_f32(h) : common::f16_to_f32(h));
    }
  }
}

}  // namespace

uint64_t count_nan_in_bytes(std::span<const uint8_t> bytes, mlx::Dtype dtype) {
  uint64_t n = 0;
  // NaN is the one float value that differs from itself.
  for_each_value(bytes, dtype, [&](float f) { n += f != f ? 1 : 0; });
  return n;
}

float max_abs_from_bytes(std::span<const uint8_t> bytes, mlx::Dtype dtype) {
  float m = 0.0f;
  // fmax returns the other operand when one is NaN, so NaN elements leave m unchanged, while an
  // infinity still gets through.
  for_each_value(bytes, dtype, [&](float f) { m = std::fmax(m, std::fabs(f)); });
  return m;
}

}  // namespace tessel::models
