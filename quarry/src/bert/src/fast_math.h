#pragma once
// exp and erf for the encoder's inner loops, written so the compiler vectorizes them (the
// library versions are calls per element). Both stay within a few float ulps of the library.

#include <algorithm>
#include <bit>
#include <cstdint>

namespace quarry::bert {

// e^x for x in float range; below -87 it stays at e^-87, which is 0 for every use here.
inline float fast_exp(float x) {
  x = std::max(std::min(x, 88.0f), -87.0f);
  float n = __builtin_floorf(x * 1.44269504088896341f + 0.5f);
  float r = x - n * 0.693359375f + n * 2.12194440e-4f;  // ln 2 split in two for an exact reduction
  float p = 1.0f / 720.0f;
  p = p * r + 1.0f / 120.0f;
  p = p * r + 1.0f / 24.0f;
  p = p * r + 1.0f / 6.0f;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  auto scale = std::bit_cast<float>(static_cast<int32_t>((static_cast<int32_t>(n) + 127) << 23));
  return p * scale;
}

// erf(x) as a rational function of x², exact to about 1e-7 absolute; ±1 beyond |x| = 4.
inline float fast_erf(float x) {
  x = std::max(std::min(x, 4.0f), -4.0f);
  float x2 = x * x;
  float p = -2.72614225801306e-10f;
  p = p * x2 + 2.77068142495902e-08f;
  p = p * x2 + -2.10102402082508e-06f;
  p = p * x2 + -5.69250639462346e-05f;
  p = p * x2 + -7.34990630326855e-04f;
  p = p * x2 + -2.95459980854025e-03f;
  p = p * x2 + -1.60960333262415e-02f;
  float q = -1.45660718464996e-05f;
  q = q * x2 + -2.13374055278905e-04f;
  q = q * x2 + -1.68282697438203e-03f;
  q = q * x2 + -7.37332916720468e-03f;
  q = q * x2 + -1.42647390514189e-02f;
  return x * p / q;
}

// GELU with the exact (erf) form that BERT uses.
inline float gelu(float x) { return 0.5f * x * (1.0f + fast_erf(x * 0.70710678118654752f)); }

}  // namespace quarry::bert
