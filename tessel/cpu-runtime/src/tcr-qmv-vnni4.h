#pragma once
// The 4-bit decode product as u8 x s8 dot products (AVX-512 VNNI). 64 bytes of codes are 128
// columns: their low nibbles the even columns, their high nibbles the odd ones, each against x's
// hi and lo parts split the same way (XView), so one vpdpbusd sums 4 columns of a parity and two
// of them every 8 columns. hi * 256 + lo of those sums is the very int32 the 16-bit products of
// tcr-qmv-rows.h form, and the f32 steps after it run in the same order on the same values: the
// two kernels give the same bits.

#include "tcr-qmv-rows.h"

namespace tessel::tcr::detail::qint {

#ifdef TCR_QMV_VNNI4

// Sums over each 8 columns of one block of codes against the block's x runs, as int32 lanes
// (lane j: columns 8j..8j+7 of the block). codes: u8 code per byte, even (low nibbles) and odd.
template <class I>
inline I dot_split(I even, I odd, const I (&x)[4]);

template <>
inline __m512i dot_split(__m512i even, __m512i odd, const __m512i (&x)[4]) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i hi = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, even, x[0]), odd, x[1]);
  const __m512i lo = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, even, x[2]), odd, x[3]);
  return _mm512_add_epi32(_mm512_slli_epi32(hi, 8), lo);
}

template <>
inline __m256i dot_split(__m256i even, __m256i odd, const __m256i (&x)[4]) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i hi = _mm256_dpbusd_epi32(_mm256_dpbusd_epi32(zero, even, x[0]), odd, x[1]);
  const __m256i lo = _mm256_dpbusd_epi32(_mm256_dpbusd_epi32(zero, even, x[2]), odd, x[3]);
  return _mm256_add_epi32(_mm256_slli_epi32(hi, 8), lo);
}

// dot_rows_typed of tcr-qmv-rows.h for 4-bit codes on the split layout: the same arguments, the
// same results.
template <int R, int W, DT S, int L>
void dot_rows4_vnni_typed(const QMatrix& m, const XView* xv, int64_t n0, int64_t n1, float* const* y, int64_t ybase) {
  const int64_t chunks = m.cols / kChunk;
  const __m512i nib = _mm512_set1_epi8(0x0F);
  const int64_t pass_bytes = W * m.row_bytes;
  const int64_t ahead = std::max<int64_t>(1, (vec::kPrefetchBytes + pass_bytes - 1) / pass_bytes) * pass_bytes;
  warm_rows(m, n0, n1, ahead);
  // The rows whose codes are asked for ahead: their scales and biases too.
  const int64_t ahead_rows = ahead / m.row_bytes;
  prefetch_params(m, n0, std::min(n1, n0 + ahead_rows));
  int64_t n = n0;
  for (; n + W <= n1; n += W) {
    prefetch_params(m, std::min(n1, n + ahead_rows), std::min(n1, n + ahead_rows + W));
    __m256 acc[R][W];
    for (int r = 0; r < R; ++r)
      for (int w = 0; w < W; ++w) acc[r][w] = _mm256_setzero_ps();
    for (int64_t c0 = 0; c0 < chunks; c0 += kBlockChunks) {
      const int64_t cn = std::min(kBlockChunks, chunks - c0);
      alignas(32) float sx[R][W][kBlockChunks * L];
      block_scales<R, W, S, L>(m, xv, n, c0, cn, sx);
      const uint8_t* rows[W];
      for (int w = 0; w < W; ++w) rows[w] = m.row(n + w) + c0 * kChunk / 2;
      const int8_t* xs[R];
      for (int r = 0; r < R; ++r) xs[r] = xv[r].hi + 2 * c0 * kChunk;
      // Pairs of chunks; blocks start on even chunks, so only a row's last chunk can be alone.
      int64_t c = 0;
      for (; c + 2 <= cn; c += 2) {
        __m512i xc[R][4];
        for (int r = 0; r < R; ++r)
          for (int k = 0; k < 4; ++k) xc[r][k] = _mm512_loadu_si512(xs[r] + 2 * c * kChunk + k * kChunk);
        for (int w = 0; w < W; ++w) {
          const char* at = reinterpret_cast<const char*>(rows[w] + c * kChunk / 2);
          vec::prefetch(at + ahead);
          const __m512i b = _mm512_loadu_si512(at);
          const __m512i even = _mm512_and_si512(b, nib), odd = _mm512_and_si512(_mm512_srli_epi16(b, 4), nib);
          for (int r = 0; r < R; ++r) {
            const __m512 v = _mm512_cvtepi32_ps(dot_split(even, odd, xc[r]));
            const __m256 first = _mm512_castps512_ps256(v);
            const __m256 second = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
            acc[r][w] = _mm256_fmadd_ps(first, chunk_scale<L>(&sx[r][w][c * L]), acc[r][w]);
            acc[r][w] = _mm256_fmadd_ps(second, chunk_scale<L>(&sx[r][w][(c + 1) * L]), acc[r][w]);
          }
        }
      }
      if (c < cn) {
        __m256i xc[R][4];
        for (int r = 0; r < R; ++r)
          for (int k = 0; k < 4; ++k)
            xc[r][k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xs[r] + 2 * c * kChunk + k * kChunk / 2));
        for (int w = 0; w < W; ++w) {
          const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[w] + c * kChunk / 2));
          const __m256i nib8 = _mm512_castsi512_si256(nib);
          const __m256i even = _mm256_and_si256(b, nib8), odd = _mm256_and_si256(_mm256_srli_epi16(b, 4), nib8);
          for (int r = 0; r < R; ++r) {
            const __m256 v = _mm256_cvtepi32_ps(dot_split(even, odd, xc[r]));
            acc[r][w] = _mm256_fmadd_ps(v, chunk_scale<L>(&sx[r][w][c * L]), acc[r][w]);
          }
        }
      }
    }
    finish_rows<R, W, S>(m, xv, n, acc, y, ybase);
  }
  if constexpr (W > 1) {
    if (n < n1) dot_rows4_vnni_typed<R, 1, S, L>(m, xv, n, n1, y, ybase);
  }
}

template <int R, int W>
void dot_rows4_vnni(const QMatrix& m, const XView* xv, int64_t n0, int64_t n1, float* const* y, int64_t ybase) {
  with_kernel_params(m, [&](auto s, auto l) {
    dot_rows4_vnni_typed<R, W, decltype(s)::value, decltype(l)::value>(m, xv, n0, n1, y, ybase);
  });
}

#endif

#ifdef TCR_QMV_INT16

// y[r][n - ybase] for weight rows [n0, n1) of `Bits`-bit codes and `rows` (1 to 4) rows of x
// prepared in layout_for(Bits), by this build's kernel. With VNNI one row of x runs one weight
// row at a time: the codes are then one stream the hardware prefetcher follows, worth more to
// one core than sharing x's loads between weight rows. The 16-bit products read four runs of
// rows far apart.
template <int Bits>
void rows_of_codes(const QMatrix& m, const XView* xv, int rows, int64_t n0, int64_t n1, float* const* y,
                   int64_t ybase) {
  constexpr bool kVnni = !kSixteenBitProducts<Bits>;
  if constexpr (kVnni && Bits == 4) {
#ifdef TCR_QMV_VNNI4
    switch (rows) {
      case 1: dot_rows4_vnni<1, 1>(m, xv, n0, n1, y, ybase); break;
      case 2: dot_rows4_vnni<2, 2>(m, xv, n0, n1, y, ybase); break;
      case 3: dot_rows4_vnni<3, 1>(m, xv, n0, n1, y, ybase); break;
      default: dot_rows4_vnni<4, 1>(m, xv, n0, n1, y, ybase); break;
    }
#endif
  } else {
    using P = NativeProducts<Bits>;
    switch (rows) {
      case 1:
        if constexpr (kVnni) dot_rows<P, 1, 1>(m, xv, n0, n1, y, ybase);
        else dot_row_runs<Bits, 4>(m, xv[0], n0, n1, y[0], ybase);
        break;
      case 2: dot_rows<P, 2, 2>(m, xv, n0, n1, y, ybase); break;
      case 3: dot_rows<P, 3, 1>(m, xv, n0, n1, y, ybase); break;
      default: dot_rows<P, 4, 1>(m, xv, n0, n1, y, ybase); break;
    }
  }
}

#endif

}  // namespace tessel::tcr::detail::qint
