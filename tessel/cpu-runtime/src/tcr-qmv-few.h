#pragma once
// Decode products of a few rows of x (a verify pass: 2 to 8 rows) against a transposed affine
// 4- or 8-bit weight, as 16-bit products on AVX2. With more rows than one pass of dot_rows
// takes, its passes decode every weight row once per pass and split the per-row work (combined scales, the
// affine biases, the reductions) the same way; here each weight row is decoded once for all the
// rows of x, which read their prepared x from cache, and the per-row work runs on vectors across
// rows. Such a product is bound by arithmetic rather than by memory, so what it saves per row is
// what it saves in time.
//
// The sums are dot_rows_typed's, bit for bit: per row of x and weight row, the same exact int32
// lane sums, the same fused multiply-add of each chunk's combined scale into the same lanes in
// chunk order, the same bias lanes, and the same pairwise reduction and bias tail.

#include <algorithm>
#include <cstdint>

#include "tcr-qmv-rows.h"

namespace tessel::tcr::detail::qint {

#ifdef TCR_QMV_INT16

// Rows of x one pass takes.
constexpr int kFewRows = 8;

// One affine parameter from index i, as f32.
template <DT S>
inline float load1(const char* base, int64_t i) {
  if constexpr (S == DT::F32) return reinterpret_cast<const float*>(base)[i];
  else if constexpr (S == DT::F16) return f16_bits_to_f32(reinterpret_cast<const uint16_t*>(base)[i]);
  else return bf16_bits_to_f32(reinterpret_cast<const uint16_t*>(base)[i]);
}

// The bias tail of finish_rows (groups past the last whole 8) runs on four rows of x at once:
// tail[t][r] is x row r's group sum of tail group t.
struct FewTail {
  alignas(16) float gs[8][kFewRows];
  int64_t first = 0;  // the first tail group
};

inline void few_tail(const XView* xv, int rows, int64_t groups, FewTail& tail) {
  tail.first = groups / 8 * 8;
  for (int64_t t = tail.first; t < groups; ++t)
    for (int r = 0; r < kFewRows; ++r) tail.gs[t - tail.first][r] = xv[std::min(r, rows - 1)].gsum[t];
}

// finish_rows of weight row n for R rows of x: the bias lanes and the reduction of each row as
// there, four rows' reductions sharing three horizontal adds.
template <int R, DT S>
inline void few_finish(const QMatrix& m, const XView* xv, int64_t n, const __m256 (&acc)[R], const FewTail& tail,
                       float* const* y, int64_t ybase) {
  const int64_t G = m.groups, gv = tail.first;
  __m256 bacc[R];
  for (int r = 0; r < R; ++r) bacc[r] = _mm256_setzero_ps();
  for (int64_t g = 0; g < gv; g += 8) {
    const __m256 bv = load8(m.biases, S, n * G + g);
    for (int r = 0; r < R; ++r) bacc[r] = _mm256_fmadd_ps(bv, _mm256_loadu_ps(xv[r].gsum + g), bacc[r]);
  }
  __m128 part[R];
  for (int r = 0; r < R; ++r) {
    const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(acc[r]), _mm256_extractf128_ps(acc[r], 1));
    const __m128 b4 = _mm_add_ps(_mm256_castps256_ps128(bacc[r]), _mm256_extractf128_ps(bacc[r], 1));
    part[r] = _mm_add_ps(s4, b4);
  }
  for (int r0 = 0; r0 < R; r0 += 4) {
    auto at = [&](int k) { return part[std::min(r0 + k, R - 1)]; };
    __m128 sums = _mm_hadd_ps(_mm_hadd_ps(at(0), at(1)), _mm_hadd_ps(at(2), at(3)));
    for (int64_t t = gv; t < G; ++t)
      sums = _mm_fmadd_ps(_mm_set1_ps(load1<S>(m.biases, n * G + t)), _mm_load_ps(&tail.gs[t - gv][r0]), sums);
    alignas(16) float out[4];
    _mm_store_ps(out, sums);
    for (int k = 0; k < 4 && r0 + k < R; ++k) y[r0 + k][n - ybase] = out[k];
  }
}

// Chunks [s0, s1) of weight row n against R prepared rows of x, added into acc in chunk order.
template <int Bits, int R, DT S, int L>
inline void few_span(const QMatrix& m, const XView* xv, int64_t n, int64_t s0, int64_t s1, int64_t ahead,
                     __m256 (&acc)[R]) {
  constexpr int64_t kBytes = kChunkBytes<Bits>;
  for (int64_t c0 = s0; c0 < s1; c0 += kBlockChunks) {
    const int64_t cn = std::min(kBlockChunks, s1 - c0);
    alignas(32) float sx[R][1][kBlockChunks * L];
    block_scales<R, 1, S, L>(m, xv, n, c0, cn, sx);
    const uint8_t* codes = m.row(n) + c0 * kBytes;
    for (int64_t c = 0; c < cn; ++c) {
      for (int64_t line = 0; line < kBytes; line += 64)
        vec::prefetch(reinterpret_cast<const char*>(codes + c * kBytes) + ahead + line);
      __m256i q[4];
      chunk_codes16<Bits>(codes + c * kBytes, q);
      const int64_t col = (c0 + c) * kChunk;
      for (int r = 0; r < R; ++r) {
        // The same exact sums as dot64, x read from cache rather than held in registers.
        const __m256i* xs = reinterpret_cast<const __m256i*>(xv[r].x16 + col);
        const __m256i s01 = _mm256_add_epi32(_mm256_madd_epi16(q[0], _mm256_load_si256(xs)),
                                             _mm256_madd_epi16(q[1], _mm256_load_si256(xs + 1)));
        const __m256i s23 = _mm256_add_epi32(_mm256_madd_epi16(q[2], _mm256_load_si256(xs + 2)),
                                             _mm256_madd_epi16(q[3], _mm256_load_si256(xs + 3)));
        acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(s01, s23)), chunk_scale<L>(&sx[r][0][c * L]),
                                 acc[r]);
      }
    }
  }
}

// Prepared x a span of columns may take: R rows of it stay in the first-level cache beside the
// weight rows passing through.
constexpr int64_t kFewSpanBytes = 16 * 1024;
// Weight rows that pass one span before the next span starts: their codes stay in the
// second-level cache from one span to the next.
constexpr int64_t kFewBand = 16;

// y[r][n - ybase] for weight rows [n0, n1) of `Bits`-bit codes and R prepared rows of x (layout
// Runs16 or Parity16). Where
// R rows of x outgrow the first-level cache (a wide layer's input), the columns are taken a span
// at a time over a band of weight rows, each row's sums carried from span to span, so every
// load of x hits that cache; each row's sums still take every chunk in order.
template <int Bits, int R, DT S, int L>
void few_rows_typed(const QMatrix& m, const XView* xv, int64_t n0, int64_t n1, float* const* y, int64_t ybase) {
  const int64_t chunks = m.cols / kChunk;
  // As dot_rows_typed asks ahead for one weight row per pass.
  const int64_t ahead = std::max<int64_t>(1, (vec::kPrefetchBytes + m.row_bytes - 1) / m.row_bytes) * m.row_bytes;
  warm_rows(m, n0, n1, ahead);
  FewTail tail;
  few_tail(xv, R, m.groups, tail);
  // A row little wider than a span is taken whole: the second-level cache serves its x well
  // enough, and a short second span would cost more than it saves.
  int64_t span = std::max<int64_t>(8, kFewSpanBytes / (R * kChunk * 2));
  if (chunks <= span + span / 2) span = chunks;
  for (int64_t b0 = n0; b0 < n1; b0 += kFewBand) {
    const int64_t b1 = std::min(n1, b0 + kFewBand);
    __m256 held[kFewBand][R];
    for (int64_t n = b0; n < b1; ++n)
      for (int r = 0; r < R; ++r) held[n - b0][r] = _mm256_setzero_ps();
    for (int64_t s0 = 0; s0 < chunks; s0 += span) {
      const int64_t s1 = std::min(chunks, s0 + span);
      for (int64_t n = b0; n < b1; ++n) few_span<Bits, R, S, L>(m, xv, n, s0, s1, ahead, held[n - b0]);
    }
    for (int64_t n = b0; n < b1; ++n) few_finish<R, S>(m, xv, n, held[n - b0], tail, y, ybase);
  }
}

// y[r][n - ybase] for weight rows [n0, n1) of `Bits`-bit codes and `rows` (2 to kFewRows)
// prepared rows of x.
template <int Bits>
void few_rows(const QMatrix& m, const XView* xv, int rows, int64_t n0, int64_t n1, float* const* y, int64_t ybase) {
  with_kernel_params(m, [&](auto s, auto l) {
    constexpr DT S = decltype(s)::value;
    constexpr int L = decltype(l)::value;
    switch (rows) {
      case 2: few_rows_typed<Bits, 2, S, L>(m, xv, n0, n1, y, ybase); break;
      case 3: few_rows_typed<Bits, 3, S, L>(m, xv, n0, n1, y, ybase); break;
      case 4: few_rows_typed<Bits, 4, S, L>(m, xv, n0, n1, y, ybase); break;
      case 5: few_rows_typed<Bits, 5, S, L>(m, xv, n0, n1, y, ybase); break;
      case 6: few_rows_typed<Bits, 6, S, L>(m, xv, n0, n1, y, ybase); break;
      case 7: few_rows_typed<Bits, 7, S, L>(m, xv, n0, n1, y, ybase); break;
      default: few_rows_typed<Bits, 8, S, L>(m, xv, n0, n1, y, ybase); break;
    }
  });
}

#endif

}  // namespace tessel::tcr::detail::qint
