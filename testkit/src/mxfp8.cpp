/*
 * Quantizes float matrices to 8-bit and 4-bit codes in blocks of 32 values that share one
 * power-of-two scale byte. Both quantizers find a block's largest magnitude, derive the scale from
 * it, divide and encode each value, then decode the code again so that dequantized holds exactly
 * what the codes represent. Blocks run along a row, which is why cols must be a multiple of 32.
 * Scale bytes carry a bias of 127, so 127 means a scale of 1.
 */
#include "testkit/mxfp8.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace testkit {

float e4m3_value(uint8_t code) {
  const float sign = (code & 0x80) ? -1.0f : 1.0f;
  const int exp = (code >> 3) & 0xF;
  const int man = code & 0x7;
  // Only 0x7F and 0xFF are NaN; there is no infinity, so 0x7E is the largest finite code: 1.75 *
  // 2^8 = 448.
  if (exp == 0xF && man == 0x7) return NAN;
  if (exp == 0) return sign * std::ldexp(static_cast<float>(man), -9);
  return sign * std::ldexp(1.0f + static_cast<float>(man) / 8.0f, exp - 7);
}

uint8_t e4m3_code(float value) {
  const uint8_t sign = std::signbit(value) ? 0x80 : 0x00;
  const float a = std::fabs(value);
  // NaN must leave before the log2 path, since it fails both comparisons below and has no integer
  // exponent.
  if (std::isnan(value)) return 0x7F;
  if (a >= 448.0f) return sign | 0x7E;
  if (a < std::ldexp(1.0f, -6)) {  // subnormal: steps of 2^-9 (eight of them make the smallest normal)
    // Rounding up to 8 needs no special case: code 0x08 is already the smallest normal, 2^-6.
    return sign | static_cast<uint8_t>(std::nearbyint(a / std::ldexp(1.0f, -9)));
  }
  int e = static_cast<int>(std::floor(std::log2(a)));
  int m = static_cast<int>(std::nearbyint((a / std::ldexp(1.0f, e) - 1.0f) * 8.0f));
  // Rounding can carry into the exponent: 1.95 gives e = 0 and m = 8, which becomes e = 1, m = 0,
  // code 0x40, or 2.0.
  if (m == 8) {
    m = 0;
    ++e;
  }
  const int code = ((e + 7) << 3) | m;
  return sign | static_cast<uint8_t>(std::min(code, 0x7E));
}

Mxfp8Quantized quantize_mxfp8(std::span<const float> values, size_t rows, size_t cols) {
  if (cols % 32 != 0 || values.size() != rows * cols) throw std::invalid_argument("quantize_mxfp8: bad shape");
  Mxfp8Quantized q;
  q.codes.resize(rows * cols);
  q.scales.resize(rows * cols / 32);
  q.dequantized.resize(rows * cols);
  for (size_t b = 0; b < rows * cols / 32; ++b) {
    float amax = 0.0f;
    for (size_t i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(values[b * 32 + i]));
    // 448 = 1.75 * 2^8: the block's largest value lands in [256, 512) before saturation.
    const int e = amax > 0.0f ? static_cast<int>(std::floor(std::log2(amax))) - 8 : 0;
    // A largest value of 3 gives e = 1 - 8 = -7 and byte 120; 3 / 2^-7 = 384 encodes as 0x7C and
    // decodes back to 3. With 1.9 the scaled value 486.4 saturates at 448, so 1.75 comes back. An
    // all-zero block keeps scale 1.
    const int biased = std::clamp(e + 127, 0, 254);
    q.scales[b] = static_cast<uint8_t>(biased);
    const float scale = std::ldexp(1.0f, biased - 127);
    for (size_t i = 0; i < 32; ++i) {
      const uint8_t code = e4m3_code(values[b * 32 + i] / scale);
      q.codes[b * 32 + i] = code;
      q.dequantized[b * 32 + i] = e4m3_value(code) * scale;
    }
  }
  return q;
}

namespace {

// Indexed by the low three bits of a code; bit 3 is the sign.
constexpr float kFp4[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};

// The nearest E2M1 code of v (ties to the even code), saturating at ±6.
uint8_t e2m1_code(float v) {
  const uint8_t sign = std::signbit(v) ? 8 : 0;
  const float a = std::fabs(v);
  uint8_t best = 0;
  for (uint8_t c = 1; c < 8; ++c) {
    const float d = std::fabs(kFp4[c] - a), bd = std::fabs(kFp4[best] - a);
    // Ties go to the even index: 2.5 stays at index 4 (2.0), while 1.75 moves on to index 4 from
    // index 3.
    if (d < bd || (d == bd && c % 2 == 0)) best = c;
  }
  return sign | best;
}

}  // namespace

Mxfp4Quantized quantize_mxfp4(std::span<const float> values, size_t rows, size_t cols) {
  if (cols % 32 != 0 || values.size() != rows * cols) throw std::invalid_argument("quantize_mxfp4: bad shape");
  Mxfp4Quantized q;
  // Words start at zero because the codes are ORed in, eight to a word.
  q.packed.assign(rows * cols / 8, 0);
  q.scales.resize(rows * cols / 32);
  q.dequantized.resize(rows * cols);
  for (size_t b = 0; b < rows * cols / 32; ++b) {
    float amax = 0.0f;
    for (size_t i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(values[b * 32 + i]));
    // 6 = 1.5 * 2^2: the block's largest value lands in [4, 8) before saturation.
    const int e = amax > 0.0f ? static_cast<int>(std::floor(std::log2(amax))) - 2 : 0;
    const int biased = std::clamp(e + 127, 0, 254);
    q.scales[b] = static_cast<uint8_t>(biased);
    const float scale = std::ldexp(1.0f, biased - 127);
    for (size_t i = 0; i < 32; ++i) {
      const size_t at = b * 32 + i;
      const uint8_t code = e2m1_code(values[at] / scale);
      // The first value takes the lowest nibble: at = 10 lands in word 1, shifted by 8 bits.
      q.packed[at / 8] |= static_cast<uint32_t>(code) << (4 * (at % 8));
      q.dequantized[at] = (code & 8 ? -1.0f : 1.0f) * kFp4[code & 7] * scale;
    }
  }
  return q;
}

}  // namespace testkit
