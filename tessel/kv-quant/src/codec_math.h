#pragma once
// The arithmetic that the CPU codecs and their kernels must agree on bit for bit: group maxima,
// scales, reciprocals, decision boundaries and index packing. Both sides call these routines,
// and the files that do are built without floating-point contraction, so no fused multiply-add
// changes a product or a sum between the two.

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "tessel/mlx/array.h"

namespace tessel::kv_quant::codec {

// Host encodes run while the generation thread waits for them, so they may use every worker.
inline constexpr mlx::Device kHostCodecDevice = mlx::Device::Gpu;

// The largest |x| of n values, from 0, ignoring NaN (a NaN never compares greater).
inline float abs_max(const float* x, int64_t n) {
  int64_t i = 0;
  float m = 0.0f;
#if defined(__AVX2__)
  // max_ps(a, b) answers b when a is NaN, so NaN lanes keep the running maximum, as the scalar
  // comparison does; the maximum of the lanes is the same whatever the order.
  const __m256 sign = _mm256_set1_ps(-0.0f);
  __m256 acc = _mm256_setzero_ps();
  for (; i + 8 <= n; i += 8) acc = _mm256_max_ps(_mm256_andnot_ps(sign, _mm256_loadu_ps(x + i)), acc);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  for (float v : lanes) m = v > m ? v : m;
#endif
  for (; i < n; ++i) {
    const float a = std::fabs(x[i]);
    m = a > m ? a : m;
  }
  return m;
}

// Each entry below the next; a NaN fails.
inline bool strictly_ascending(const float* values, size_t n) {
  for (size_t i = 0; i + 1 < n; ++i)
    if (!(values[i] < values[i + 1])) return false;
  return true;
}
template <class Span>
bool strictly_ascending(const Span& values) {
  return strictly_ascending(values.data(), values.size());
}

inline float reciprocal_or_zero(float scale) { return scale > 0.0f ? 1.0f / scale : 0.0f; }

// q8: scale = max / 127 for a positive maximum, else 0.
inline float q8_scale(float max_abs) { return max_abs > 0.0f ? max_abs / 127.0f : 0.0f; }

inline int8_t q8_clamp_code(float r) {
  if (r != r) return 0;
  r = r < -128.0f ? -128.0f : r;
  r = r > 127.0f ? 127.0f : r;
  return static_cast<int8_t>(r);
}

// The CPU encoder rounds halves away from zero.
inline int8_t q8_code_cpu(float x, float inv) { return q8_clamp_code(std::round(x * inv)); }
// The kernel rounds halves to even.
inline int8_t q8_code_kernel(float x, float inv) { return q8_clamp_code(std::nearbyint(x * inv)); }

// turbo: scale = max / cb_max for a positive maximum, else 0.
inline float turbo_scale(float max_abs, float cb_max) { return max_abs > 0.0f ? max_abs / cb_max : 0.0f; }

// The boundary between entries k and k + 1: their midpoint, in f32.
inline float midpoint(float lo, float hi) { return (lo + hi) * 0.5f; }

// The number of boundaries that y passes; a value on a boundary takes the lower index and a
// NaN index 0.
inline uint32_t boundary_index(float y, const float* boundaries, int n_boundaries) {
  uint32_t idx = 0;
  for (int k = 0; k < n_boundaries; ++k) idx += y > boundaries[k] ? 1u : 0u;
  return idx;
}

// Writes 32 indices of `bits` bits each as one little-endian bit stream of 4·bits bytes
// (index i at bits i·bits onward).
inline void pack_indices(const uint8_t* idx, int bits, uint8_t* out) {
  std::memset(out, 0, static_cast<size_t>(4 * bits));
  for (int i = 0; i < 32; ++i) {
    const int p = i * bits;
    const uint32_t v = static_cast<uint32_t>(idx[i]) << (p % 8);
    out[p / 8] |= static_cast<uint8_t>(v & 0xFFu);
    if ((v >> 8) != 0) out[p / 8 + 1] |= static_cast<uint8_t>(v >> 8);
  }
}

// Encodes one q8 group of n values (128 or 64) into n codes and returns its scale; the CPU codec
// rounds halves away from zero (kAwayFromZero), the kernel to even. A NaN code is 0.
template <bool kAwayFromZero>
inline float q8_encode_group(const float* x, int8_t* out, int n = 128) {
  const float scale = q8_scale(abs_max(x, n));
  const float inv = reciprocal_or_zero(scale);
#if defined(__AVX2__)
  const __m256 vinv = _mm256_set1_ps(inv);
  const __m256 lo = _mm256_set1_ps(-128.0f), hi = _mm256_set1_ps(127.0f);
  const __m256 sign = _mm256_set1_ps(-0.0f), half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f);
  for (int i = 0; i < n; i += 32) {
    __m256i q[4];
    for (int j = 0; j < 4; ++j) {
      const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(x + i + 8 * j), vinv);
      __m256 r;
      if constexpr (kAwayFromZero) {
        // trunc(v) plus one step away from zero when the dropped part is at least a half: the
        // subtraction of the truncated part is exact, so this is round() to the bit.
        const __m256 t = _mm256_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m256 frac = _mm256_andnot_ps(sign, _mm256_sub_ps(v, t));
        const __m256 step = _mm256_or_ps(_mm256_and_ps(v, sign), one);
        r = _mm256_add_ps(t, _mm256_and_ps(_mm256_cmp_ps(frac, half, _CMP_GE_OQ), step));
      } else {
        r = _mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      }
      r = _mm256_andnot_ps(_mm256_cmp_ps(r, r, _CMP_UNORD_Q), r);
      r = _mm256_min_ps(_mm256_max_ps(r, lo), hi);
      q[j] = _mm256_cvttps_epi32(r);
    }
    // Saturating packs interleave the 128-bit lanes; the permute puts the words back in order.
    const __m256i words = _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
    const __m256i ordered = _mm256_permutevar8x32_epi32(words, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), ordered);
  }
#else
  for (int i = 0; i < n; ++i) out[i] = kAwayFromZero ? q8_code_cpu(x[i], inv) : q8_code_kernel(x[i], inv);
#endif
  return scale;
}

// Index i of a packed group of `bits`-bit indices.
inline uint32_t unpack_index(const uint8_t* group, int bits, int i) {
  const int p = i * bits;
  const int byte = p / 8;
  uint32_t window = group[byte];
  if (byte + 1 < 4 * bits) window |= static_cast<uint32_t>(group[byte + 1]) << 8;
  return (window >> (p % 8)) & ((1u << bits) - 1u);
}

// Encodes one turbo group of 32 values: its scale (returned), then each value's index (the
// boundaries it passes) packed into 4·bits bytes at `out`.
inline void turbo_encode_indices(const float* x, float scale, const float* boundaries, int n_boundaries, int bits,
                                 uint8_t* out) {
  const float inv = reciprocal_or_zero(scale);
#if defined(__AVX2__)
  // Each index is the count of boundaries passed (a passed boundary is an all-ones lane, -1; a
  // NaN passes none). Eight indices of `bits` bits each make one 8·bits-bit piece: shifted into
  // place per lane, their sum is their OR since the fields do not overlap, and the four pieces
  // form the group's little-endian bit stream.
  __m256i pieces[4];
#if defined(__AVX512F__)
  // Sixteen values per register: a passed boundary adds one through the comparison's mask.
  const __m512 vinv = _mm512_set1_ps(inv);
  const __m512i one = _mm512_set1_epi32(1);
  const __m512i field_shift16 = _mm512_mullo_epi32(
      _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7), _mm512_set1_epi32(bits));
  for (int j = 0; j < 2; ++j) {
    const __m512 y = _mm512_mul_ps(_mm512_loadu_ps(x + 16 * j), vinv);
    __m512i count = _mm512_setzero_si512();
    for (int k = 0; k < n_boundaries; ++k)
      count = _mm512_mask_add_epi32(count, _mm512_cmp_ps_mask(y, _mm512_set1_ps(boundaries[k]), _CMP_GT_OQ), count, one);
    const __m512i shifted = _mm512_sllv_epi32(count, field_shift16);
    pieces[2 * j] = _mm512_castsi512_si256(shifted);
    pieces[2 * j + 1] = _mm512_extracti64x4_epi64(shifted, 1);
  }
#else
  const __m256 vinv = _mm256_set1_ps(inv);
  const __m256i field_shift = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(bits));
  for (int j = 0; j < 4; ++j) {
    const __m256 y = _mm256_mul_ps(_mm256_loadu_ps(x + 8 * j), vinv);
    __m256i count = _mm256_setzero_si256();
    for (int k = 0; k < n_boundaries; ++k)
      count = _mm256_sub_epi32(count,
                               _mm256_castps_si256(_mm256_cmp_ps(y, _mm256_set1_ps(boundaries[k]), _CMP_GT_OQ)));
    pieces[j] = _mm256_sllv_epi32(count, field_shift);
  }
#endif
  const __m256i sums = _mm256_hadd_epi32(_mm256_hadd_epi32(pieces[0], pieces[1]), _mm256_hadd_epi32(pieces[2], pieces[3]));
  const __m128i piece = _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
  alignas(16) uint32_t part[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(part), piece);
  const int width = 8 * bits;
  unsigned __int128 stream = part[0];
  stream |= static_cast<unsigned __int128>(part[1]) << width;
  stream |= static_cast<unsigned __int128>(part[2]) << (2 * width);
  stream |= static_cast<unsigned __int128>(part[3]) << (3 * width);
  std::memcpy(out, &stream, static_cast<size_t>(4 * bits));
#else
  uint8_t idx[32];
  for (int i = 0; i < 32; ++i) idx[i] = static_cast<uint8_t>(boundary_index(x[i] * inv, boundaries, n_boundaries));
  pack_indices(idx, bits, out);
#endif
}

inline float turbo_encode_group(const float* x, float cb_max, const float* boundaries, int n_boundaries, int bits,
                                uint8_t* out) {
  const float scale = turbo_scale(abs_max(x, 32), cb_max);
  turbo_encode_indices(x, scale, boundaries, n_boundaries, bits, out);
  return scale;
}

// Decodes one 4-bit turbo group: byte i holds the indices of values 2i (low nibble) and 2i + 1.
inline void turbo4_decode_group(const uint8_t* group, float scale, const float* codebook, float* out) {
#if defined(__AVX512F__)
  const __m512i bytes = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(group)));
  const __m512 table = _mm512_loadu_ps(codebook), s = _mm512_set1_ps(scale);
  const __m512 lo = _mm512_mul_ps(s, _mm512_permutexvar_ps(_mm512_and_si512(bytes, _mm512_set1_epi32(15)), table));
  const __m512 hi = _mm512_mul_ps(s, _mm512_permutexvar_ps(_mm512_srli_epi32(bytes, 4), table));
  const __m512i first = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  const __m512i second = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
  _mm512_storeu_ps(out, _mm512_permutex2var_ps(lo, first, hi));
  _mm512_storeu_ps(out + 16, _mm512_permutex2var_ps(lo, second, hi));
#elif defined(__AVX2__)
  const __m256 table_lo = _mm256_loadu_ps(codebook), table_hi = _mm256_loadu_ps(codebook + 8);
  const __m256 s = _mm256_set1_ps(scale);
  const auto lookup = [&](__m256i i) {
    return _mm256_blendv_ps(_mm256_permutevar8x32_ps(table_lo, i), _mm256_permutevar8x32_ps(table_hi, i),
                            _mm256_castsi256_ps(_mm256_slli_epi32(i, 28)));
  };
  for (int half = 0; half < 2; ++half) {
    const __m256i bytes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(group + 8 * half)));
    const __m256 lo = _mm256_mul_ps(s, lookup(_mm256_and_si256(bytes, _mm256_set1_epi32(15))));
    const __m256 hi = _mm256_mul_ps(s, lookup(_mm256_srli_epi32(bytes, 4)));
    const __m256 a = _mm256_unpacklo_ps(lo, hi), b = _mm256_unpackhi_ps(lo, hi);
    _mm256_storeu_ps(out + 16 * half, _mm256_permute2f128_ps(a, b, 0x20));
    _mm256_storeu_ps(out + 16 * half + 8, _mm256_permute2f128_ps(a, b, 0x31));
  }
#else
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = scale * codebook[group[i] & 15];
    out[2 * i + 1] = scale * codebook[group[i] >> 4];
  }
#endif
}

// Decodes one turbo group: value i = scale × codebook[index i].
inline void turbo_decode_group(const uint8_t* group, int bits, float scale, const float* codebook, float* out) {
  if (bits == 4) return turbo4_decode_group(group, scale, codebook, out);
  for (int i = 0; i < 32; ++i) out[i] = scale * codebook[unpack_index(group, bits, i)];
}

}  // namespace tessel::kv_quant::codec
