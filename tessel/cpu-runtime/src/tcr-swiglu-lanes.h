#pragma once
// silu(gate) * up along one contiguous row of f32, bf16 or f16 entries, eight lanes per step in
// registers: the sigmoid, its product with the gate and the result each rounded to the row's
// type exactly where the elementwise swiglu rounds them (so both give the same bits), without
// its f32 copies of the inputs and its separate rounding passes.

#include <algorithm>
#include <cstdint>

#include "tcr-dtype.h"
#include "tcr-half-x8.h"
#include "tcr-vec.h"

namespace tessel::tcr::detail {

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__) && !defined(__AVX512F__)
inline constexpr bool kSwigluLanes = true;

namespace swiglu_x8 {

// v rounded to type T and read back as f32 (a no-op for f32).
template <DT T>
inline __m256 round_to(__m256 v) {
  if constexpr (T == DT::BF16) return _mm256_castsi256_ps(_mm256_slli_epi32(x8::bf16_bits(v), 16));
  else if constexpr (T == DT::F16) return _mm256_cvtph_ps(_mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
  else return v;
}

template <DT T>
inline __m256 of(__m256 g, __m256 u) {
  const __m256 act = round_to<T>(vec::sigmoid(g));
  return _mm256_mul_ps(round_to<T>(_mm256_mul_ps(g, act)), u);
}

template <DT T>
void row(const void* gate, const void* up, void* out, int64_t n) {
  // Two passes over pieces that stay in the first-level cache: the sigmoids alone (a long chain
  // of dependent steps that pipelines best by itself), then the roundings and products.
  constexpr int64_t kPiece = 512;
  alignas(32) float sig[kPiece];
  int64_t i = 0;
  for (; i + 8 <= n;) {
    const int64_t end = i + std::min(kPiece, (n - i) / 8 * 8);
    for (int64_t k = i; k < end; k += 8) _mm256_store_ps(sig + (k - i), vec::sigmoid(x8::load(T, gate, k)));
    for (int64_t k = i; k < end; k += 8) {
      const __m256 g = x8::load(T, gate, k);
      const __m256 act = round_to<T>(_mm256_load_ps(sig + (k - i)));
      x8::store(T, out, k, _mm256_mul_ps(round_to<T>(_mm256_mul_ps(g, act)), x8::load(T, up, k)));
    }
    i = end;
  }
  if (i == n) return;
  // The last few entries go through the same lanes, padded with zeros.
  alignas(32) float g[8] = {}, u[8] = {}, o[8];
  for (int64_t k = i; k < n; ++k) {
    g[k - i] = x8::load1(T, gate, k);
    u[k - i] = x8::load1(T, up, k);
  }
  _mm256_store_ps(o, of<T>(_mm256_load_ps(g), _mm256_load_ps(u)));
  for (int64_t k = i; k < n; ++k) x8::store1(T, out, k, o[k - i]);
}

}  // namespace swiglu_x8

// out[i] = swiglu(gate[i], up[i]) for i < n; gate, up and out all of type t (f32, bf16 or f16).
inline void swiglu_row_lanes(DT t, const void* gate, const void* up, void* out, int64_t n) {
  if (t == DT::BF16) swiglu_x8::row<DT::BF16>(gate, up, out, n);
  else if (t == DT::F16) swiglu_x8::row<DT::F16>(gate, up, out, n);
  else swiglu_x8::row<DT::F32>(gate, up, out, n);
}
#else
inline constexpr bool kSwigluLanes = false;
inline void swiglu_row_lanes(DT, const void*, const void*, void*, int64_t) {}
#endif

}  // namespace tessel::tcr::detail
