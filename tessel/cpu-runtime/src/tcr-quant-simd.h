#pragma once
// Decoding of packed codes straight into SIMD vectors of f32 (vec::kLanes codes at a time).
// A row's codes are one little-endian bit stream, so kLanes codes (a multiple of 8) always fill
// whole bytes: kLanes * Bits / 8 of them, from byte c * Bits / 8 for code c. Each lane picks
// the two bytes its code lies in, shifts by the code's bit offset within the first and masks.

#include <cstdint>
#include <cstring>

#include "tcr-vec.h"
#include "tessel/quant/mxfp.h"

namespace tessel::tcr::detail::qsimd {

using vec::kLanes;
using vec::V;

enum class Elem : uint8_t { Int, Fp4, Fp8 };

// Shuffle control and shifts of one group of lanes.
template <int Bits>
struct LaneTables {
  alignas(64) uint8_t shuffle[64];
  alignas(64) uint32_t shift[16];
  constexpr LaneTables() : shuffle{}, shift{} {
    for (int lane = 0; lane < 16; ++lane) {
      int bit = lane * Bits;
      int byte = bit / 8;
      shuffle[lane * 4 + 0] = static_cast<uint8_t>(byte);
      shuffle[lane * 4 + 1] = byte + 1 < 16 ? static_cast<uint8_t>(byte + 1) : 0x80;
      shuffle[lane * 4 + 2] = 0x80;
      shuffle[lane * 4 + 3] = 0x80;
      shift[lane] = static_cast<uint32_t>(bit % 8);
    }
  }
};

template <int Bits>
inline constexpr LaneTables<Bits> kTables{};

// Scalar code c of a row (the path of builds without SIMD and of tails).
template <int Bits>
inline uint32_t code_at(const uint8_t* row, int64_t c) {
  int64_t bit = c * Bits;
  const uint8_t* p = row + bit / 8;
  unsigned shift = static_cast<unsigned>(bit % 8);
  uint32_t window = p[0];
  if (shift + Bits > 8) window |= uint32_t(p[1]) << 8;
  return (window >> shift) & ((1u << Bits) - 1);
}

template <Elem E>
inline float elem_value(uint32_t code) {
  if constexpr (E == Elem::Int) return static_cast<float>(code);
  else if constexpr (E == Elem::Fp4) return quant::mxfp::fp4_to_f32(static_cast<uint8_t>(code));
  else return quant::mxfp::e4m3_to_f32(static_cast<uint8_t>(code));
}

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__)

template <int Bits>
inline __m512i unpack(const uint8_t* p) {
  // A masked load never touches the bytes past the chunk, so the last row needs no care.
  constexpr uint32_t kMask = (1u << (2 * Bits)) - 1;
  __m128i raw = _mm_maskz_loadu_epi8(static_cast<__mmask16>(kMask), p);
  if constexpr (Bits == 8) return _mm512_cvtepu8_epi32(raw);
  __m512i bytes = _mm512_broadcast_i32x4(raw);
  __m512i v = _mm512_shuffle_epi8(bytes, _mm512_load_si512(kTables<Bits>.shuffle));
  v = _mm512_srlv_epi32(v, _mm512_load_si512(kTables<Bits>.shift));
  return _mm512_and_si512(v, _mm512_set1_epi32((1 << Bits) - 1));
}

template <Elem E>
inline V to_float(__m512i q) {
  if constexpr (E == Elem::Int) {
    return _mm512_cvtepi32_ps(q);
  } else if constexpr (E == Elem::Fp4) {
    const V table = _mm512_setr_ps(0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f, -0.0f, -0.5f, -1.0f, -1.5f,
                                   -2.0f, -3.0f, -4.0f, -6.0f);
    return _mm512_permutexvar_ps(q, table);
  } else {
    // E4M3 with its exponent and fraction moved into f32 position is the value times 2^-120,
    // subnormals included; 0x7F and 0xFF are NaN.
    __m512i mag = _mm512_and_si512(q, _mm512_set1_epi32(0x7F));
    V v = _mm512_mul_ps(_mm512_castsi512_ps(_mm512_slli_epi32(mag, 20)), _mm512_set1_ps(0x1p120f));
    v = _mm512_castsi512_ps(
        _mm512_or_si512(_mm512_castps_si512(v), _mm512_slli_epi32(_mm512_and_si512(q, _mm512_set1_epi32(0x80)), 24)));
    __mmask16 nan = _mm512_cmpeq_epi32_mask(mag, _mm512_set1_epi32(0x7F));
    return _mm512_mask_blend_ps(nan, v, _mm512_set1_ps(__builtin_nanf("")));
  }
}

#elif defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)

// The N (1 to 8) little-endian bytes at p as a number, put together from loads of 4, 2 and 1
// bytes in registers: a copy of N bytes into a local that is then read whole goes through the
// stack as several narrow stores and one wide load, which stalls on the stores (3-, 5- and 6-bit
// codes spent most of their decode there).
template <int N>
inline uint64_t load_bytes(const uint8_t* p) {
  if constexpr (N >= 4) {
    uint32_t low;
    std::memcpy(&low, p, 4);
    if constexpr (N > 4) return uint64_t(low) | load_bytes<N - 4>(p + 4) << 32;
    else return low;
  } else if constexpr (N >= 2) {
    uint16_t low;
    std::memcpy(&low, p, 2);
    if constexpr (N > 2) return uint64_t(low) | uint64_t(p[2]) << 16;
    else return low;
  } else {
    return p[0];
  }
}

template <int Bits>
inline __m256i unpack(const uint8_t* p) {
  const uint64_t chunk = load_bytes<Bits>(p);
  __m128i raw = _mm_cvtsi64_si128(static_cast<long long>(chunk));
  if constexpr (Bits == 8) return _mm256_cvtepu8_epi32(raw);
  __m256i bytes = _mm256_broadcastsi128_si256(raw);
  __m256i v = _mm256_shuffle_epi8(bytes, _mm256_load_si256(reinterpret_cast<const __m256i*>(kTables<Bits>.shuffle)));
  v = _mm256_srlv_epi32(v, _mm256_load_si256(reinterpret_cast<const __m256i*>(kTables<Bits>.shift)));
  return _mm256_and_si256(v, _mm256_set1_epi32((1 << Bits) - 1));
}

template <Elem E>
inline V to_float(__m256i q) {
  if constexpr (E == Elem::Int) {
    return _mm256_cvtepi32_ps(q);
  } else if constexpr (E == Elem::Fp4) {
    const V table = _mm256_setr_ps(0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f);
    V mag = _mm256_permutevar8x32_ps(table, _mm256_and_si256(q, _mm256_set1_epi32(7)));
    __m256i sign = _mm256_slli_epi32(_mm256_and_si256(q, _mm256_set1_epi32(8)), 28);
    return _mm256_castsi256_ps(_mm256_or_si256(_mm256_castps_si256(mag), sign));
  } else {
    __m256i mag = _mm256_and_si256(q, _mm256_set1_epi32(0x7F));
    V v = _mm256_mul_ps(_mm256_castsi256_ps(_mm256_slli_epi32(mag, 20)), _mm256_set1_ps(0x1p120f));
    v = _mm256_castsi256_ps(
        _mm256_or_si256(_mm256_castps_si256(v), _mm256_slli_epi32(_mm256_and_si256(q, _mm256_set1_epi32(0x80)), 24)));
    V nan = _mm256_castsi256_ps(_mm256_cmpeq_epi32(mag, _mm256_set1_epi32(0x7F)));
    return _mm256_blendv_ps(v, _mm256_set1_ps(__builtin_nanf("")), nan);
  }
}

#endif

#if (defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__)) || \
    (defined(__AVX2__) && defined(__FMA__) && defined(__F16C__))
constexpr bool kPlanar4 = true;

// 4-bit codes the fast way: the kLanes bytes at p hold 2 * kLanes codes; `even` receives codes
// 0, 2, 4, ... and `odd` codes 1, 3, 5, ... A dot product whose other operand is permuted the
// same way (permute_planar4) needs no interleaving.
template <Elem E>
inline void decode4_planar(const uint8_t* p, V& even, V& odd) {
#if defined(__AVX512F__)
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i lo = _mm_and_si128(b, _mm_set1_epi8(0x0F));
  __m128i hi = _mm_and_si128(_mm_srli_epi16(b, 4), _mm_set1_epi8(0x0F));
  even = to_float<E>(_mm512_cvtepu8_epi32(lo));
  odd = to_float<E>(_mm512_cvtepu8_epi32(hi));
#else
  __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  __m128i lo = _mm_and_si128(b, _mm_set1_epi8(0x0F));
  __m128i hi = _mm_and_si128(_mm_srli_epi16(b, 4), _mm_set1_epi8(0x0F));
  even = to_float<E>(_mm256_cvtepu8_epi32(lo));
  odd = to_float<E>(_mm256_cvtepu8_epi32(hi));
#endif
}
#else
constexpr bool kPlanar4 = false;
template <Elem E>
inline void decode4_planar(const uint8_t*, V&, V&) {}
#endif

// dst = x reordered in blocks of 2 * kLanes: the even positions of the block, then the odd.
inline void permute_planar4(const float* x, int64_t n, float* dst) {
  const int64_t block = 2 * kLanes;
  for (int64_t b = 0; b < n; b += block)
    for (int64_t i = 0; i < kLanes; ++i) {
      dst[b + i] = x[b + 2 * i];
      dst[b + kLanes + i] = x[b + 2 * i + 1];
    }
}

// kLanes values of codes [c, c + kLanes) of a row; c is a multiple of kLanes.
template <int Bits, Elem E>
inline V decode(const uint8_t* row, int64_t c) {
#if (defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__)) || \
    (defined(__AVX2__) && defined(__FMA__) && defined(__F16C__))
  return to_float<E>(unpack<Bits>(row + c * Bits / 8));
#else
  return V{elem_value<E>(code_at<Bits>(row, c))};
#endif
}

// The first n (0 <= n < kLanes) values of codes [c, c + n) of a row, the other lanes 0: the
// tail of a group that does not fill whole vectors, with the same arithmetic as decode.
template <int Bits, Elem E>
inline V decode_n(const uint8_t* row, int64_t c, int64_t n) {
  alignas(64) float lanes[kLanes] = {};
  for (int64_t i = 0; i < n; ++i) lanes[i] = elem_value<E>(code_at<Bits>(row, c + i));
  return vec::load(lanes);
}

}  // namespace tessel::tcr::detail::qsimd
