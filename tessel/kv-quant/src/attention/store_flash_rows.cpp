// The store flash kernel's row loops at the build's width.

#include "store_flash_rows.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "code_stream.h"
#include "tessel/kv-quant/clifford.h"
#include "tessel/simd/vec.h"

namespace tessel::kv_quant::store_rows {
inline namespace TESSEL_KV_WIDTH {

namespace {

using namespace tessel::simd;

template <int R, int C>
void dots(const float* const* qs, const int8_t* const* codes, const float* const* scales, int32_t d,
          float (*out)[4]) {
  const int32_t width = std::min(d, 128);
  float total[R][C] = {};
  for (int32_t g = 0; g < d; g += width) {
    V acc[R][C];
    for (auto& row : acc)
      for (V& a : row) a = zero();
    for (int32_t i = g; i < g + width; i += kLanes) {
      V key[R];
      for (int j = 0; j < R; ++j) key[j] = load_i8(codes[j] + i);
      for (int r = 0; r < C; ++r) {
        const V q = load(qs[r] + i);
        for (int j = 0; j < R; ++j) acc[j][r] = fma(q, key[j], acc[j][r]);
      }
    }
    for (int j = 0; j < R; ++j)
      for (int r = 0; r < C; ++r) total[j][r] += hsum(acc[j][r]) * scales[j][g / 128];
  }
  for (int j = 0; j < R; ++j)
    for (int r = 0; r < C; ++r) out[j][r] = total[j][r];
}

// outs[r][i] += Σ_t mult[g][r][t] · codes[t · stride + i] over n rows, for C accumulators; a
// tile of T vectors of every accumulator stays in registers over all the rows.
template <int C>
void add_block(int32_t n, const int8_t* codes, int64_t stride, const float* mult, int64_t mult_stride,
               float* const* outs, int32_t d) {
  constexpr int T = C <= 2 ? 4 : 2;
  const int32_t width = std::min(d, 128);
  for (int32_t g = 0; g < d; g += width) {
    const float* m = mult + int64_t(g / width) * C * mult_stride;
    for (int32_t c0 = g; c0 < g + width; c0 += T * kLanes) {
      V acc[C][T];
      for (int r = 0; r < C; ++r)
        for (int k = 0; k < T; ++k) acc[r][k] = load(outs[r] + c0 + k * kLanes);
      for (int32_t t = 0; t < n; ++t) {
        const int8_t* row = codes + t * stride + c0;
        V v[T];
        for (int k = 0; k < T; ++k) v[k] = load_i8(row + k * kLanes);
        for (int r = 0; r < C; ++r) {
          const V x = set1(m[r * mult_stride + t]);
          for (int k = 0; k < T; ++k) acc[r][k] = fma(x, v[k], acc[r][k]);
        }
      }
      for (int r = 0; r < C; ++r)
        for (int k = 0; k < T; ++k) store(outs[r] + c0 + k * kLanes, acc[r][k]);
    }
  }
}

// f<R, C> for counts known only at run time.
template <template <int, int> class F, class... Args>
void by_counts(int32_t rows, int32_t count, Args... args) {
  auto with_rows = [&]<int R>() {
    switch (count) {
      case 1: return F<R, 1>::run(args...);
      case 2: return F<R, 2>::run(args...);
      case 3: return F<R, 3>::run(args...);
      default: return F<R, 4>::run(args...);
    }
  };
  switch (rows) {
    case 1: return with_rows.template operator()<1>();
    case 2: return with_rows.template operator()<2>();
    case 3: return with_rows.template operator()<3>();
    default: return with_rows.template operator()<4>();
  }
}

template <int R, int C>
struct Dots {
  static void run(const float* const* qs, const int8_t* const* codes, const float* const* scales, int32_t d,
                  float (*out)[4]) {
    dots<R, C>(qs, codes, scales, d, out);
  }
};

#if defined(__AVX2__) && defined(__FMA__)
// Turbo key rows take eight codes to a 256-bit register at every width that has one: a group's
// bit stream yields them eight at a time from one four-byte broadcast and one variable shift, and
// one permute of the (scaled) codebook per half turns them into values. Sixteen lanes would need
// codes from two words each.

// Four bytes at p, in every lane.
inline __m256i word_in_lanes(const uint8_t* p) {
  int32_t word;
  std::memcpy(&word, p, 4);
  return _mm256_set1_epi32(word);
}

// Codes 8c..8c+7 of a group, code k in the low bits of lane k (the bits above it are its
// neighbours', which the lookup never reads). The last eight 3-bit codes start 8 bits into the
// group's last four bytes, so nothing past the group is read.
template <int B>
inline __m256i chunk_codes(const uint8_t* group, int c) {
  if constexpr (B == 4) return _mm256_srlv_epi32(word_in_lanes(group + 4 * c), _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28));
  const __m256i shifts = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
  if (c < 3) return _mm256_srlv_epi32(word_in_lanes(group + 3 * c), shifts);
  return _mm256_srlv_epi32(word_in_lanes(group + 8), _mm256_add_epi32(shifts, _mm256_set1_epi32(8)));
}

// Entry code of the table lo ‖ hi: a permute reads the code's low three bits, and a 4-bit code
// takes its half by bit 3, moved into the sign for the blend.
template <int B>
inline __m256 entries(__m256 lo, __m256 hi, __m256i code) {
  if constexpr (B == 3) return _mm256_permutevar8x32_ps(lo, code);
  return _mm256_blendv_ps(_mm256_permutevar8x32_ps(lo, code), _mm256_permutevar8x32_ps(hi, code),
                          _mm256_castsi256_ps(_mm256_slli_epi32(code, 28)));
}

template <int B, int R, int C>
void turbo_dots(const float* const* qs, const uint8_t* const* codes, const float* const* scales, const float* cb,
                int32_t d, float (*out)[4]) {
  constexpr int kSums = (R * C + 7) / 8 * 8;
  const __m256 lo = _mm256_loadu_ps(cb), hi = B == 4 ? _mm256_loadu_ps(cb + 8) : lo;
  __m256 acc[kSums];
  for (__m256& a : acc) a = _mm256_setzero_ps();
  for (int32_t g = 0; g < d / 32; ++g)
    for (int j = 0; j < R; ++j) {
      const __m256 s = _mm256_broadcast_ss(scales[j] + g);
      const __m256 book_lo = _mm256_mul_ps(lo, s), book_hi = B == 4 ? _mm256_mul_ps(hi, s) : book_lo;
      const uint8_t* group = codes[j] + int64_t(g) * 4 * B;
      for (int c = 0; c < 4; ++c) {
        const __m256 key = entries<B>(book_lo, book_hi, chunk_codes<B>(group, c));
        for (int r = 0; r < C; ++r)
          acc[j * C + r] = _mm256_fmadd_ps(key, _mm256_loadu_ps(qs[r] + 32 * g + 8 * c), acc[j * C + r]);
      }
    }
  // Eight accumulators' lanes summed at once.
  alignas(32) float sums[kSums];
  for (int k = 0; k < kSums; k += 8) {
    const __m256* x = acc + k;
    const __m256 a = _mm256_hadd_ps(_mm256_hadd_ps(x[0], x[1]), _mm256_hadd_ps(x[2], x[3]));
    const __m256 b = _mm256_hadd_ps(_mm256_hadd_ps(x[4], x[5]), _mm256_hadd_ps(x[6], x[7]));
    _mm256_store_ps(sums + k, _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31)));
  }
  for (int j = 0; j < R; ++j)
    for (int r = 0; r < C; ++r) out[j][r] = sums[j * C + r];
}
#else
template <int B, int R, int C>
void turbo_dots(const float* const* qs, const uint8_t* const* codes, const float* const* scales, const float* cb,
                int32_t d, float (*out)[4]) {
  float key[256];
  for (int j = 0; j < R; ++j) {
    for (int32_t g = 0; g < d / 32; ++g)
      for (int32_t i = 0; i < 32; ++i) key[32 * g + i] = scales[j][g] * cb[code_in_stream(codes[j], 32 * g + i, B)];
    for (int r = 0; r < C; ++r) {
      float sum = 0.0f;
      for (int32_t i = 0; i < d; ++i) sum += qs[r][i] * key[i];
      out[j][r] = sum;
    }
  }
}
#endif

template <int B>
struct TurboDots {
  template <int R, int C>
  struct With {
    static void run(const float* const* qs, const uint8_t* const* codes, const float* const* scales, const float* cb,
                    int32_t d, float (*out)[4]) {
      turbo_dots<B, R, C>(qs, codes, scales, cb, d, out);
    }
  };
};

// Rotor value rows of one KV head at kRows positions (1 or 2, in order) added into C of its
// query heads' turned sums, eight groups at a time: their code words and scales (masked off past
// the row's last group, so nothing beyond the row is read and the padding lanes add zeros), each
// sum's weight times its position's norm (wn[q][r]) times the scales once, and each vector slot's
// codes shifted to the low bits of their lanes and looked up in the codebook.
#if defined(__AVX2__) && defined(__FMA__)
template <int B, int C, int kRows>
void rotor_head_rows(const uint32_t* const* words_at, const float* const* scales_at, const float (*wn)[4],
                     int32_t groups, __m256 lo, __m256 hi, float* turned, int64_t turned_stride) {
  const int32_t stride = rotor_turned_stride(groups);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (int32_t c = 0; c < groups; c += 8) {
    const bool whole = groups - c >= 8;
    const __m256i keep = _mm256_cmpgt_epi32(_mm256_set1_epi32(groups - c), lanes);
    __m256 acc[C][3];
    for (int r = 0; r < C; ++r)
      for (int k = 0; k < 3; ++k) acc[r][k] = _mm256_loadu_ps(turned + r * turned_stride + k * stride + c);
    for (int q = 0; q < kRows; ++q) {
      const uint32_t* words_of = words_at[q] + c;
      const float* scales_of = scales_at[q] + c;
      const __m256i words = whole ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words_of))
                                  : _mm256_maskload_epi32(reinterpret_cast<const int*>(words_of), keep);
      const __m256 scale = whole ? _mm256_loadu_ps(scales_of) : _mm256_maskload_ps(scales_of, keep);
      __m256 weights[C];
      for (int r = 0; r < C; ++r) weights[r] = _mm256_mul_ps(_mm256_set1_ps(wn[q][r]), scale);
      for (int k = 0; k < 3; ++k) {
        const __m256 v = entries<B>(lo, hi, _mm256_srli_epi32(words, B * (k + 1)));
        for (int r = 0; r < C; ++r) acc[r][k] = _mm256_fmadd_ps(weights[r], v, acc[r][k]);
      }
    }
    for (int r = 0; r < C; ++r)
      for (int k = 0; k < 3; ++k) _mm256_storeu_ps(turned + r * turned_stride + k * stride + c, acc[r][k]);
  }
}

template <int B, int C>
void rotor_head(int used, const uint32_t* const* words_at, const float* const* scales_at, const float (*wn)[4],
                int32_t groups, const float* cb, float* turned, int64_t turned_stride) {
  const __m256 lo = _mm256_loadu_ps(cb), hi = B == 4 ? _mm256_loadu_ps(cb + 8) : lo;
  if (used == 2) return rotor_head_rows<B, C, 2>(words_at, scales_at, wn, groups, lo, hi, turned, turned_stride);
  rotor_head_rows<B, C, 1>(words_at, scales_at, wn, groups, lo, hi, turned, turned_stride);
}
#else
template <int B, int C>
void rotor_head(int used, const uint32_t* const* words_at, const float* const* scales_at, const float (*wn)[4],
                int32_t groups, const float* cb, float* turned, int64_t turned_stride) {
  const int32_t stride = rotor_turned_stride(groups);
  for (int q = 0; q < used; ++q)
    for (int32_t g = 0; g < groups; ++g) {
      const uint32_t word = words_at[q][g];
      const float scale = scales_at[q][g];
      for (int k = 0; k < 3; ++k) {
        const float v = scale * cb[(word >> (B * (k + 1))) & ((1u << B) - 1)];
        for (int r = 0; r < C; ++r) turned[r * turned_stride + k * stride + g] += wn[q][r] * v;
      }
    }
}
#endif

// The query heads of a KV head in groups of up to four, each group's sums taking the head's rows
// two positions at a time (the positions whose weights in the group are not all 0).
template <int B>
void rotor_block(int32_t n, int32_t rep, const RotorRows& rows, const float* cb, const float* w, int64_t w_stride,
                 float* turned, int64_t turned_stride) {
  const int32_t groups = rows.groups;
  for (int32_t i = 0; i < n; i += 2) {
    const int32_t pair = i + 1 < n ? 2 : 1;
    for (int32_t h = 0; h < rows.heads; ++h)
      for (int32_t r0 = 0; r0 < rep; r0 += 4) {
        const int32_t count = std::min(4, rep - r0);
        const float* weights = w + (int64_t(h) * rep + r0) * w_stride + i;
        const uint32_t* words_at[2];
        const float* scales_at[2];
        float wn[2][4];
        int used = 0;
        for (int32_t q = 0; q < pair; ++q) {
          const int64_t slot = (i + q) * rows.stride + h;
          const float norm = rows.norms[slot];
          bool any = false;
          for (int32_t r = 0; r < count; ++r) {
            const float x = weights[r * w_stride + q];
            any = any || x != 0.0f;
            wn[used][r] = x * norm;
          }
          if (!any) continue;
          words_at[used] = rows.codes + slot * groups;
          scales_at[used++] = rows.scales + slot * groups;
        }
        if (used == 0) continue;
        float* const outs = turned + (int64_t(h) * rep + r0) * turned_stride;
        switch (count) {
          case 1: rotor_head<B, 1>(used, words_at, scales_at, wn, groups, cb, outs, turned_stride); break;
          case 2: rotor_head<B, 2>(used, words_at, scales_at, wn, groups, cb, outs, turned_stride); break;
          case 3: rotor_head<B, 3>(used, words_at, scales_at, wn, groups, cb, outs, turned_stride); break;
          default: rotor_head<B, 4>(used, words_at, scales_at, wn, groups, cb, outs, turned_stride); break;
        }
      }
  }
}

}  // namespace

void add_rotor_block(int32_t bits, int32_t rep, int32_t n, const RotorRows& rows, const float* cb, const float* w,
                     int64_t w_stride, float* turned, int64_t turned_stride) {
  if (bits == 3) return rotor_block<3>(n, rep, rows, cb, w, w_stride, turned, turned_stride);
  rotor_block<4>(n, rep, rows, cb, w, w_stride, turned, turned_stride);
}

void unturn_rotor_sums(const float* turned, const float* rotors, int32_t d, float* out) {
  const int32_t groups = (d + 2) / 3, stride = rotor_turned_stride(groups);
  for (int32_t g = 0; g < groups; ++g) {
    const Multivector m = {0.0f, turned[g], turned[stride + g], turned[2 * stride + g], 0.0f, 0.0f, 0.0f, 0.0f};
    const std::array<float, 3> y = rotor_unsandwich_vector(rotors + 4 * g, m);
    for (int32_t k = 0; k < 3 && 3 * g + k < d; ++k) out[3 * g + k] = y[k];
  }
}

void add_q8_block(int32_t n, int32_t count, const int8_t* codes, int64_t stride, const float* mult,
                  int64_t mult_stride, float* const* outs, int32_t d) {
  switch (count) {
    case 1: return add_block<1>(n, codes, stride, mult, mult_stride, outs, d);
    case 2: return add_block<2>(n, codes, stride, mult, mult_stride, outs, d);
    case 3: return add_block<3>(n, codes, stride, mult, mult_stride, outs, d);
    default: return add_block<4>(n, codes, stride, mult, mult_stride, outs, d);
  }
}

void q8_dots(int32_t rows, int32_t count, const float* const* qs, const int8_t* const* codes,
             const float* const* scales, int32_t d, float (*out)[4]) {
  by_counts<Dots>(rows, count, qs, codes, scales, d, out);
}

void turbo_key_dots(int32_t bits, int32_t rows, int32_t count, const float* const* qs, const uint8_t* const* codes,
                    const float* const* scales, const float* cb, int32_t d, float (*out)[4]) {
  if (bits == 3) return by_counts<TurboDots<3>::With>(rows, count, qs, codes, scales, cb, d, out);
  by_counts<TurboDots<4>::With>(rows, count, qs, codes, scales, cb, d, out);
}

}  // namespace TESSEL_KV_WIDTH
}  // namespace tessel::kv_quant::store_rows
