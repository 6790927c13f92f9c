#pragma once
// The integer decode products over weight rows (tcr-qmv-int.h prepares x for them): one pass
// over a block of x shared by W weight rows, or one row of x against four runs of rows far
// apart. 4- and 8-bit codes run as 16-bit products on any AVX2 machine; 8-bit codes run as u8 x
// s8 products with AVX-512 VNNI. Each chunk's 8 lane sums are exact integers and are the same
// whichever form forms them; the float steps after them (a multiply-add per chunk into each
// lane, the biases, one reduction per row) are written once here, so every form gives the same
// bits.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "tcr-qmv-int.h"

namespace tessel::tcr::detail::qint {

#ifdef TCR_QMV_INT16

// The 8 int32 lane sums of one 64-column chunk of codes . x from the codes cut into 16-bit
// lanes (q, chunk_codes16) and the chunk of x in the matching int16 layout. Each int32 stays
// exact: a code of at most 255 times |x| below 2^15, 8 to a lane. 4-bit sums stay below 2^24,
// so they are exact as f32 too; 8-bit ones round once when converted, alike everywhere.
inline __m256i dot64(const __m256i (&q)[4], const __m256i (&x)[4]) {
  const __m256i a = _mm256_add_epi32(_mm256_madd_epi16(q[0], x[0]), _mm256_madd_epi16(q[1], x[1]));
  const __m256i b = _mm256_add_epi32(_mm256_madd_epi16(q[2], x[2]), _mm256_madd_epi16(q[3], x[3]));
  return _mm256_add_epi32(a, b);
}

// Bytes of codes of one chunk.
template <int Bits>
constexpr int64_t kChunkBytes = kChunk * Bits / 8;

// The codes of one chunk (at `at`) as 16-bit lanes in the order their layout of x pairs them:
// 4-bit codes as nibble k of each packed 16-bit word (Runs16), 8-bit codes as the low and then
// the high byte of each word of the chunk's two halves (Parity16).
template <int Bits>
inline void chunk_codes16(const uint8_t* at, __m256i (&q)[4]) {
  if constexpr (Bits == 4) {
    const __m256i nib = _mm256_set1_epi16(0x000F);
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    q[0] = _mm256_and_si256(b, nib);
    q[1] = _mm256_and_si256(_mm256_srli_epi16(b, 4), nib);
    q[2] = _mm256_and_si256(_mm256_srli_epi16(b, 8), nib);
    q[3] = _mm256_srli_epi16(b, 12);
  } else {
    static_assert(Bits == 8);
    const __m256i low = _mm256_set1_epi16(0x00FF);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32));
    q[0] = _mm256_and_si256(a, low);
    q[1] = _mm256_srli_epi16(a, 8);
    q[2] = _mm256_and_si256(b, low);
    q[3] = _mm256_srli_epi16(b, 8);
  }
}

// Scale factors per chunk: 1 (one for all its lanes) or 8 (a lane's own, groups of 32).
template <int L>
using ScaleLanes = std::integral_constant<int, L>;

// f(std::integral_constant<DT, T>, ScaleLanes<L>) for the type T of m's scales and biases (bf16,
// f16, f32) and the scale factors its groups take per chunk.
template <class F>
void with_kernel_params(const QMatrix& m, F&& f) {
  auto with_lanes = [&](auto s) {
    if (half_chunk_groups(m)) f(s, ScaleLanes<8>{});
    else f(s, ScaleLanes<1>{});
  };
  switch (m.scale_type) {
    case DT::BF16: with_lanes(std::integral_constant<DT, DT::BF16>{}); break;
    case DT::F16: with_lanes(std::integral_constant<DT, DT::F16>{}); break;
    default: with_lanes(std::integral_constant<DT, DT::F32>{}); break;
  }
}

// Chunks handled per block: their combined scales stay in a small stack array.
constexpr int64_t kBlockChunks = 32;

// The scale factor of a chunk's lanes, from its L entries of a block's combined scales.
template <int L>
inline __m256 chunk_scale(const float* at) {
  if constexpr (L == 1) return _mm256_broadcast_ss(at);
  else return _mm256_load_ps(at);
}

// Per chunk c0 + c of the block (c < cn) and weight row n + w * step: the row's group scale
// times x row r's chunk scale, at sx[r][w][c * L] (L = 8: lanes 0-3 take the chunk's first
// group of 32, lanes 4-7 its second).
template <int R, int W, DT S, int L>
void block_scales(const QMatrix& m, const XView* xv, int64_t n, int64_t c0, int64_t cn,
                  float (&sx)[R][W][kBlockChunks * L], int64_t step = 1) {
  const int64_t G = m.groups;
  for (int w = 0; w < W; ++w) {
    const int64_t row = n + w * step;
    int64_t c = 0;
    if constexpr (L == 1) {
      const int64_t cpg = m.fmt.group / kChunk;
      if (cpg == 1) {
        for (; c + 8 <= cn; c += 8) {
          const __m256 s = load8(m.scales, S, row * G + c0 + c);
          for (int r = 0; r < R; ++r)
            _mm256_store_ps(&sx[r][w][c], _mm256_mul_ps(s, _mm256_loadu_ps(xv[r].scale + c0 + c)));
        }
      }
      for (; c < cn; ++c) {
        const float s = m.scale(row, (c0 + c) / cpg);
        for (int r = 0; r < R; ++r) sx[r][w][c] = s * xv[r].scale[c0 + c];
      }
    } else {
      // Four chunks' eight group scales at a time, against their x scales taken twice each.
      const __m256i twice = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
      for (; c + 4 <= cn; c += 4) {
        const __m256 s = load8(m.scales, S, row * G + 2 * (c0 + c));
        for (int r = 0; r < R; ++r) {
          const __m128 xs = _mm_loadu_ps(xv[r].scale + c0 + c);
          const __m256 p = _mm256_mul_ps(s, _mm256_permutevar8x32_ps(_mm256_set_m128(xs, xs), twice));
          for (int k = 0; k < 4; ++k) {
            const __m256i spread = _mm256_setr_epi32(2 * k, 2 * k, 2 * k, 2 * k, 2 * k + 1, 2 * k + 1, 2 * k + 1, 2 * k + 1);
            _mm256_store_ps(&sx[r][w][(c + k) * 8], _mm256_permutevar8x32_ps(p, spread));
          }
        }
      }
      for (; c < cn; ++c) {
        const float first = m.scale(row, 2 * (c0 + c)), second = m.scale(row, 2 * (c0 + c) + 1);
        for (int r = 0; r < R; ++r) {
          const float xs = xv[r].scale[c0 + c], a = first * xs, b = second * xs;
          _mm256_store_ps(&sx[r][w][c * 8], _mm256_setr_ps(a, a, a, a, b, b, b, b));
        }
      }
    }
  }
}

// Adds the affine biases against x's group sums to the lanes of each of the W rows' sums (acc)
// and stores them as y[r][n + w * step - ybase].
template <int R, int W, DT S>
void finish_rows(const QMatrix& m, const XView* xv, int64_t n, const __m256 (&acc)[R][W], float* const* y,
                 int64_t ybase, int64_t step = 1) {
  const int64_t G = m.groups;
  const int64_t gv = G / 8 * 8;
  __m128 part[R][W];
  for (int w = 0; w < W; ++w) {
    __m256 bacc[R];
    for (int r = 0; r < R; ++r) bacc[r] = _mm256_setzero_ps();
    for (int64_t g = 0; g < gv; g += 8) {
      __m256 bv = load8(m.biases, S, (n + w * step) * G + g);
      for (int r = 0; r < R; ++r) bacc[r] = _mm256_fmadd_ps(bv, _mm256_loadu_ps(xv[r].gsum + g), bacc[r]);
    }
    for (int r = 0; r < R; ++r) {
      const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(acc[r][w]), _mm256_extractf128_ps(acc[r][w], 1));
      const __m128 b4 = _mm_add_ps(_mm256_castps256_ps128(bacc[r]), _mm256_extractf128_ps(bacc[r], 1));
      part[r][w] = _mm_add_ps(s4, b4);
    }
  }
  if constexpr (W == 4) {
    // Four rows' lanes summed pairwise by three horizontal adds: the same sums, in the same
    // order, as two per row; the groups past the last whole 8 (a width of 576 has 9) then as the
    // four rows' fused multiply-adds side by side, each row's own in order, as the loop below.
    __m128 tail_bias[8];
    for (int64_t t = 0; t < G - gv; ++t)
      tail_bias[t] = _mm_setr_ps(m.bias(n, gv + t), m.bias(n + step, gv + t), m.bias(n + 2 * step, gv + t),
                                 m.bias(n + 3 * step, gv + t));
    for (int r = 0; r < R; ++r) {
      __m128 sums = _mm_hadd_ps(_mm_hadd_ps(part[r][0], part[r][1]), _mm_hadd_ps(part[r][2], part[r][3]));
      for (int64_t t = 0; t < G - gv; ++t) sums = _mm_fmadd_ps(tail_bias[t], _mm_set1_ps(xv[r].gsum[gv + t]), sums);
      if (step == 1) {
        _mm_storeu_ps(y[r] + n - ybase, sums);
        continue;
      }
      alignas(16) float four[4];
      _mm_store_ps(four, sums);
      for (int w = 0; w < 4; ++w) y[r][n + w * step - ybase] = four[w];
    }
    return;
  }
  for (int w = 0; w < W; ++w)
    for (int r = 0; r < R; ++r) {
      __m128 s4 = _mm_hadd_ps(part[r][w], part[r][w]);
      s4 = _mm_hadd_ps(s4, s4);
      float sum = _mm_cvtss_f32(s4);
      // One rounding per term, not left to the compiler's choice of contracting it or not.
      for (int64_t t = gv; t < G; ++t) sum = std::fma(m.bias(n + w * step, t), xv[r].gsum[t], sum);
      y[r][n + w * step - ybase] = sum;
    }
}

// How a kernel holds a chunk of prepared x (X) and of codes (Q) in registers and forms their
// lane sums: 16-bit products of `Bits`-bit codes against x16.
template <int Bits>
struct Products16 {
  static constexpr int kBits = Bits;
  struct X {
    __m256i v[4];
  };
  struct Q {
    __m256i v[4];
  };
  static X x_at(const XView& xv, int64_t col) {
    X x;
    for (int k = 0; k < 4; ++k) x.v[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xv.x16 + col) + k);
    return x;
  }
  static Q codes(const uint8_t* at) {
    Q q;
    chunk_codes16<Bits>(at, q.v);
    return q;
  }
  static __m256i dot(const Q& q, const X& x) { return dot64(q.v, x.v); }
};

#ifdef TCR_QMV_INT8
// 8-bit codes as u8 x s8 products against x's hi and lo parts in column order: 16 lanes of 4
// columns each, lanes j and j + 8 then added into lane j, the sums Products16<8> forms.
struct ProductsVnni8 {
  static constexpr int kBits = 8;
  struct X {
    __m512i hi, lo;
  };
  using Q = __m512i;
  static X x_at(const XView& xv, int64_t col) { return {_mm512_loadu_si512(xv.hi + col), _mm512_loadu_si512(xv.lo + col)}; }
  static Q codes(const uint8_t* at) { return _mm512_loadu_si512(at); }
  static __m256i dot(const Q& w, const X& x) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i ih = _mm512_dpbusd_epi32(zero, w, x.hi), il = _mm512_dpbusd_epi32(zero, w, x.lo);
    const __m512i sum = _mm512_add_epi32(_mm512_slli_epi32(ih, 8), il);
    return _mm256_add_epi32(_mm512_castsi512_si256(sum), _mm512_extracti64x4_epi64(sum, 1));
  }
};
#endif

// Whether this build multiplies `Bits`-bit codes as 16-bit products rather than as u8 x s8 ones
// (4-bit codes: tcr-qmv-vnni4.h).
#if defined(TCR_QMV_VNNI4)
template <int Bits>
constexpr bool kSixteenBitProducts = false;
#elif defined(TCR_QMV_INT8)
template <int Bits>
constexpr bool kSixteenBitProducts = Bits == 4;
#else
template <int Bits>
constexpr bool kSixteenBitProducts = true;
#endif

// The products of P for this build's 8-bit codes, or its 4-bit ones without VNNI.
#ifdef TCR_QMV_INT8
template <int Bits>
using NativeProducts = std::conditional_t<Bits == 8, ProductsVnni8, Products16<Bits>>;
#else
template <int Bits>
using NativeProducts = Products16<Bits>;
#endif

// dot_rows with the scales and biases of type S and L scale factors per chunk.
template <class P, int R, int W, DT S, int L>
void dot_rows_typed(const QMatrix& m, const XView* xv, int64_t n0, int64_t n1, float* const* y, int64_t ybase) {
  constexpr int64_t kBytes = kChunkBytes<P::kBits>;
  const int64_t chunks = m.cols / kChunk;
  // Each row asks for the same columns of a row a whole number of passes of W rows ahead (at
  // least kPrefetchBytes), so the lines asked for are ones a later pass reads; the lines within
  // that distance are asked for up front, since each chunk of rows starts cold.
  const int64_t pass_bytes = W * m.row_bytes;
  const int64_t ahead = std::max<int64_t>(1, (vec::kPrefetchBytes + pass_bytes - 1) / pass_bytes) * pass_bytes;
  warm_rows(m, n0, n1, ahead);
  int64_t n = n0;
  for (; n + W <= n1; n += W) {
    __m256 acc[R][W];
    for (int r = 0; r < R; ++r)
      for (int w = 0; w < W; ++w) acc[r][w] = _mm256_setzero_ps();
    for (int64_t c0 = 0; c0 < chunks; c0 += kBlockChunks) {
      const int64_t cn = std::min(kBlockChunks, chunks - c0);
      alignas(32) float sx[R][W][kBlockChunks * L];
      block_scales<R, W, S, L>(m, xv, n, c0, cn, sx);
      const uint8_t* rows[W];
      for (int w = 0; w < W; ++w) rows[w] = m.row(n + w) + c0 * kBytes;
      for (int64_t c = 0; c < cn; ++c) {
        // Loaded once for the W weight rows.
        typename P::X xc[R];
        for (int r = 0; r < R; ++r) xc[r] = P::x_at(xv[r], (c0 + c) * kChunk);
        for (int w = 0; w < W; ++w) {
          const uint8_t* at = rows[w] + c * kBytes;
          for (int64_t line = 0; line < kBytes; line += 64) vec::prefetch(reinterpret_cast<const char*>(at) + ahead + line);
          const typename P::Q q = P::codes(at);
          for (int r = 0; r < R; ++r) {
            const __m256 v = _mm256_cvtepi32_ps(P::dot(q, xc[r]));
            acc[r][w] = _mm256_fmadd_ps(v, chunk_scale<L>(&sx[r][w][c * L]), acc[r][w]);
          }
        }
      }
    }
    finish_rows<R, W, S>(m, xv, n, acc, y, ybase);
  }
  if constexpr (W > 1) {
    if (n < n1) dot_rows_typed<P, R, 1, S, L>(m, xv, n, n1, y, ybase);
  }
}

// y[r][n - ybase] for weight rows [n0, n1) and R prepared rows of x; W weight rows share each
// pass over the x block.
template <class P, int R, int W>
void dot_rows(const QMatrix& m, const XView* xv, int64_t n0, int64_t n1, float* const* y, int64_t ybase) {
  with_kernel_params(m, [&](auto s, auto l) {
    dot_rows_typed<P, R, W, decltype(s)::value, decltype(l)::value>(m, xv, n0, n1, y, ybase);
  });
}

// One row of x against weight rows [n0, n1) read as W runs far apart: pass i takes row
// n0 + w * L + i of each run w (L = (n1 - n0) / W), and the rows left over after the runs go one
// at a time. A core of an AVX2 machine streams one run of memory at about half the rate it
// reaches over four runs of their own pages, each asked for a short way ahead: the hardware
// keeps more line fills in flight. Every weight row's sums are dot_rows's, bit for bit, whichever
// rows share its pass.
template <int Bits, int W, DT S, int SL>
void dot_row_runs_typed(const QMatrix& m, const XView& xv, int64_t n0, int64_t n1, float* y, int64_t ybase) {
  using P = Products16<Bits>;
  constexpr int64_t kBytes = kChunkBytes<Bits>;
  // How far ahead each run asks for its codes: the runs together keep about a couple of KiB
  // asked for; much more evicts lines before they are read.
  constexpr int64_t kRunAhead = 512;
  const int64_t L = (n1 - n0) / W;
  if (L < 2) return dot_rows_typed<P, 1, 1, S, SL>(m, &xv, n0, n1, &y, ybase);
  const int64_t chunks = m.cols / kChunk;
  const int64_t ahead_rows = (kRunAhead + m.row_bytes - 1) / m.row_bytes;
  for (int w = 0; w < W; ++w) {
    warm_rows(m, n0 + w * L, n0 + (w + 1) * L, kRunAhead);
    prefetch_params(m, n0 + w * L, std::min(n0 + (w + 1) * L, n0 + w * L + ahead_rows));
  }
  for (int64_t i = 0; i < L; ++i) {
    const int64_t n = n0 + i;
    if (i + ahead_rows < L)
      for (int w = 0; w < W; ++w) prefetch_params(m, n + w * L + ahead_rows, n + w * L + ahead_rows + 1);
    __m256 acc[1][W];
    for (int w = 0; w < W; ++w) acc[0][w] = _mm256_setzero_ps();
    for (int64_t c0 = 0; c0 < chunks; c0 += kBlockChunks) {
      const int64_t cn = std::min(kBlockChunks, chunks - c0);
      alignas(32) float sx[1][W][kBlockChunks * SL];
      block_scales<1, W, S, SL>(m, &xv, n, c0, cn, sx, L);
      const uint8_t* rows[W];
      for (int w = 0; w < W; ++w) rows[w] = m.row(n + w * L) + c0 * kBytes;
      for (int64_t c = 0; c < cn; ++c) {
        const typename P::X xc = P::x_at(xv, (c0 + c) * kChunk);
        for (int w = 0; w < W; ++w) {
          const uint8_t* at = rows[w] + c * kBytes;
          for (int64_t line = 0; line < kBytes; line += 64)
            vec::prefetch(reinterpret_cast<const char*>(at) + kRunAhead + line);
          const __m256 v = _mm256_cvtepi32_ps(P::dot(P::codes(at), xc));
          acc[0][w] = _mm256_fmadd_ps(v, chunk_scale<SL>(&sx[0][w][c * SL]), acc[0][w]);
        }
      }
    }
    finish_rows<1, W, S>(m, &xv, n, acc, &y, ybase, L);
  }
  if (n0 + W * L < n1) dot_rows_typed<P, 1, 1, S, SL>(m, &xv, n0 + W * L, n1, &y, ybase);
}

// dot_row_runs_typed for m's scale type and groups.
template <int Bits, int W>
void dot_row_runs(const QMatrix& m, const XView& xv, int64_t n0, int64_t n1, float* y, int64_t ybase) {
  with_kernel_params(m, [&](auto s, auto l) {
    dot_row_runs_typed<Bits, W, decltype(s)::value, decltype(l)::value>(m, xv, n0, n1, y, ybase);
  });
}

#endif

}  // namespace tessel::tcr::detail::qint
