#pragma once
// A codebook of up to sixteen entries in two eight-lane registers and its per-lane lookup, shared by
// the AVX2 row kernels (included only where AVX2 is built in).

#include <immintrin.h>

#include <cstddef>
#include <span>

namespace tessel::kv_quant::codebook_lanes {

// The codebook's first and second eight entries (a 3-bit book has only the first).
struct Book {
  __m256 lo, hi;
};
inline Book book_of(std::span<const float> entries) {
  alignas(32) float table[16] = {};
  for (size_t i = 0; i < entries.size() && i < 16; ++i) table[i] = entries[i];
  return {_mm256_load_ps(table), _mm256_load_ps(table + 8)};
}

// Entry idx of each lane. A permute reads an index's low three bits, so a 3-bit code needs no
// masking off of its neighbours above it; a 4-bit one takes its half by bit 3, moved into the
// sign for the blend.
template <int B>
inline __m256 lookup(const Book& cb, __m256i idx) {
  if constexpr (B == 3) {
    return _mm256_permutevar8x32_ps(cb.lo, idx);
  } else {
    return _mm256_blendv_ps(_mm256_permutevar8x32_ps(cb.lo, idx), _mm256_permutevar8x32_ps(cb.hi, idx),
                            _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28)));
  }
}

}  // namespace tessel::kv_quant::codebook_lanes
