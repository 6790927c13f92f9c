#include "tessel/models/text_generation/logit_diagnostics.h"

#include <cmath>
#include <cstring>

namespace tessel::models {
namespace {

float half_to_f32(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1fu;
  const uint32_t mant = h & 0x3ffu;
  if (exp == 0x1f) {
    uint32_t bits = sign | 0x7f800000u | (mant << 13);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  float magnitude = exp == 0 ? std::ldexp(static_cast<float>(mant), -24)
                             : std::ldexp(static_cast<float>(mant | 0x400u), static_cast<int>(exp) - 25);
  return sign ? -magnitude : magnitude;
}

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
      if (dtype == mlx::Dtype::Bf16) {
        const uint32_t bits = static_cast<uint32_t>(h) << 16;
        float f;
        std::memcpy(&f, &bits, 4);
        fn(f);
      } else {
        fn(half_to_f32(h));
      }
    }
  }
}

}  // namespace

uint64_t count_nan_in_bytes(std::span<const uint8_t> bytes, mlx::Dtype dtype) {
  uint64_t n = 0;
  for_each_value(bytes, dtype, [&](float f) { n += f != f ? 1 : 0; });
  return n;
}

float max_abs_from_bytes(std::span<const uint8_t> bytes, mlx::Dtype dtype) {
  float m = 0.0f;
  for_each_value(bytes, dtype, [&](float f) { m = std::fmax(m, std::fabs(f)); });
  return m;
}

}  // namespace tessel::models
