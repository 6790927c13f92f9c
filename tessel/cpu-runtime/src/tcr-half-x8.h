#pragma once
// Eight f32 lanes loaded from and stored to f32, bf16 or f16 storage, rounding exactly as
// convert() does (so a row handled here and one handled by convert hold the same bits).

#if defined(__AVX2__)
#include <immintrin.h>

#include <cstdint>

#include "tcr-dtype.h"

namespace tessel::tcr::detail::x8 {

// v rounded to bf16 as f32_to_bf16_bits does (nearest even, NaNs kept quiet), each pattern in
// the low half of a 32-bit lane.
inline __m256i bf16_bits(__m256 v) {
  const __m256i u = _mm256_castps_si256(v);
  const __m256i high = _mm256_srli_epi32(u, 16);
  const __m256i nan = _mm256_cmpgt_epi32(_mm256_and_si256(u, _mm256_set1_epi32(0x7fffffff)),
                                         _mm256_set1_epi32(0x7f800000));
  const __m256i bias = _mm256_add_epi32(_mm256_and_si256(high, _mm256_set1_epi32(1)), _mm256_set1_epi32(0x7fff));
  const __m256i rounded = _mm256_srli_epi32(_mm256_add_epi32(u, bias), 16);
  return _mm256_blendv_epi8(rounded, _mm256_or_si256(high, _mm256_set1_epi32(0x40)), nan);
}

#if defined(__F16C__)
// The lane types load and store handle.
inline bool handles(DT t) { return dt_is_half_or_single(t); }

// Entries [i, i + 8) of a row of type t.
inline __m256 load(DT t, const void* row, int64_t i) {
  if (t == DT::BF16) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(row) + i));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  }
  if (t == DT::F16)
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(row) + i)));
  return _mm256_loadu_ps(static_cast<const float*>(row) + i);
}

inline void store(DT t, void* row, int64_t i, __m256 v) {
  if (t == DT::BF16) {
    const __m256i bits = bf16_bits(v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(static_cast<uint16_t*>(row) + i),
                     _mm_packus_epi32(_mm256_castsi256_si128(bits), _mm256_extracti128_si256(bits, 1)));
  } else if (t == DT::F16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(static_cast<uint16_t*>(row) + i),
                     _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
  } else {
    _mm256_storeu_ps(static_cast<float*>(row) + i, v);
  }
}

// Entry i alone, for the ends of rows.
inline float load1(DT t, const void* row, int64_t i) {
  if (t == DT::BF16) return bf16_bits_to_f32(static_cast<const uint16_t*>(row)[i]);
  if (t == DT::F16) return f16_bits_to_f32(static_cast<const uint16_t*>(row)[i]);
  return static_cast<const float*>(row)[i];
}

inline void store1(DT t, void* row, int64_t i, float v) {
  if (t == DT::BF16) static_cast<uint16_t*>(row)[i] = f32_to_bf16_bits(v);
  else if (t == DT::F16) static_cast<uint16_t*>(row)[i] = f32_to_f16_bits(v);
  else static_cast<float*>(row)[i] = v;
}

#endif

}  // namespace tessel::tcr::detail::x8
#endif
