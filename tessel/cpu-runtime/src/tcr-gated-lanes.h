#pragma once
// The gated activations along one contiguous row of f32, bf16 or f16 entries, eight lanes per
// step in registers, each intermediate rounded exactly where the elementwise form rounds it (so
// both give the same bits), without its f32 copies of the inputs and its separate passes:
// silu(gate) * up (the sigmoid, its product with the gate and the result rounded to the row's
// type) and gelu_tanh(gate) * up (the tanh form's steps in f32, the gate's square rounded to the
// gate's type).

#include <algorithm>
#include <cstdint>

#include "tcr-dtype.h"
#include "tcr-half-x8.h"
#include "tcr-vec.h"

namespace tessel::tcr::detail {

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__) && !defined(__AVX512F__)
inline constexpr bool kGatedLanes = true;

// The entries [i, n) of a row (fewer than eight) through the same lanes f(gate, up) as the
// rest, padded with zeros: gate and up read as `in`, the result stored as `out_type`.
template <class F>
inline void x8_tail(DT in, DT out_type, const void* gate, const void* up, void* out, int64_t i, int64_t n, F f) {
  if (i == n) return;
  alignas(32) float g[8] = {}, u[8] = {}, o[8];
  for (int64_t k = i; k < n; ++k) {
    g[k - i] = x8::load1(in, gate, k);
    u[k - i] = x8::load1(in, up, k);
  }
  _mm256_store_ps(o, f(_mm256_load_ps(g), _mm256_load_ps(u)));
  for (int64_t k = i; k < n; ++k) x8::store1(out_type, out, k, o[k - i]);
}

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
  x8_tail(T, T, gate, up, out, i, n, of<T>);
}

}  // namespace swiglu_x8

namespace geglu_x8 {

// A product kept as its own rounded value: added to a constant next, it must not fuse into one
// multiply-add, as the separate operations round it first.
inline __m256 rounded(__m256 v) {
  asm("" : "+x"(v));
  return v;
}

// gelu_tanh(g) * u in f32 with g's square rounded to T, step by step as the separate
// operations give it: ((0.5 * (g * (1 + tanh(g * (g² * 0.0356774 + 0.7978846))))) * u.
template <DT T>
inline __m256 of(__m256 g, __m256 u) {
  __m256 t = swiglu_x8::round_to<T>(_mm256_mul_ps(g, g));
  t = _mm256_add_ps(rounded(_mm256_mul_ps(t, _mm256_set1_ps(0.0356774f))), _mm256_set1_ps(0.7978846f));
  t = vec::tanh(_mm256_mul_ps(g, t));
  t = _mm256_mul_ps(g, _mm256_add_ps(t, _mm256_set1_ps(1.0f)));
  return _mm256_mul_ps(_mm256_mul_ps(t, _mm256_set1_ps(0.5f)), u);
}

// Gate and up read as In (their own type, or f32 sums already rounded to T), the gate's square
// rounded to T and the result stored as T.
template <DT In, DT T>
void row(const void* gate, const void* up, void* out, int64_t n) {
  int64_t i = 0;
  // Four vectors a step: each one's tanh is a long chain of dependent steps, which the
  // processor overlaps only across independent ones.
  for (; i + 32 <= n; i += 32) {
    __m256 r[4];
    for (int k = 0; k < 4; ++k) r[k] = of<T>(x8::load(In, gate, i + 8 * k), x8::load(In, up, i + 8 * k));
    for (int k = 0; k < 4; ++k) x8::store(T, out, i + 8 * k, r[k]);
  }
  for (; i + 8 <= n; i += 8) x8::store(T, out, i, of<T>(x8::load(In, gate, i), x8::load(In, up, i)));
  x8_tail(In, T, gate, up, out, i, n, of<T>);
}

}  // namespace geglu_x8

// out[i] = swiglu(gate[i], up[i]) for i < n; gate, up and out all of type t (f32, bf16 or f16).
inline void swiglu_row_lanes(DT t, const void* gate, const void* up, void* out, int64_t n) {
  if (t == DT::BF16) swiglu_x8::row<DT::BF16>(gate, up, out, n);
  else if (t == DT::F16) swiglu_x8::row<DT::F16>(gate, up, out, n);
  else swiglu_x8::row<DT::F32>(gate, up, out, n);
}

// out[i] = geglu(gate[i], up[i]) for i < n; gate, up and out all of type t.
inline void geglu_row_lanes(DT t, const void* gate, const void* up, void* out, int64_t n) {
  if (t == DT::BF16) geglu_x8::row<DT::BF16, DT::BF16>(gate, up, out, n);
  else if (t == DT::F16) geglu_x8::row<DT::F16, DT::F16>(gate, up, out, n);
  else geglu_x8::row<DT::F32, DT::F32>(gate, up, out, n);
}

// out[i] (of type t) = geglu of f32 gate and up sums already rounded to t.
inline void geglu_sums_lanes(DT t, const float* gate, const float* up, void* out, int64_t n) {
  if (t == DT::BF16) geglu_x8::row<DT::F32, DT::BF16>(gate, up, out, n);
  else if (t == DT::F16) geglu_x8::row<DT::F32, DT::F16>(gate, up, out, n);
  else geglu_x8::row<DT::F32, DT::F32>(gate, up, out, n);
}
#else
inline constexpr bool kGatedLanes = false;
inline void swiglu_row_lanes(DT, const void*, const void*, void*, int64_t) {}
inline void geglu_row_lanes(DT, const void*, const void*, void*, int64_t) {}
inline void geglu_sums_lanes(DT, const float*, const float*, void*, int64_t) {}
#endif

}  // namespace tessel::tcr::detail
