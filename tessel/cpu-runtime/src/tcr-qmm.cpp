// Products with quantized matrices. Few rows (decode) stream the packed weight once, decoding
// codes into registers and multiplying them in place, threaded over output columns. Many rows
// (prefill) run the packed GEMM, which decodes each panel of the weight once for all rows;
// formats it does not read dequantize tiles of the weight into f32 for sgemm instead.

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>

#include "tcr-blas.h"
#include "tcr-gemm-int8.h"
#include "tcr-gemm.h"
#include "tcr-kernels.h"
#include "tcr-qmm-shared.h"
#include "tcr-qmv-few.h"
#include "tcr-qmv-int.h"
#include "tcr-qmv-vnni4.h"
#include "tcr-quant-dispatch.h"
#include "tcr-quant.h"
#include "tcr-thread-pool.h"

namespace tessel::tcr::detail {
namespace {

// Up to this many rows the fused kernel wins over dequantizing tiles for sgemm.
constexpr int64_t kFusedRows = 12;
// Rows of x sharing one decoded weight vector in the fused kernels.
constexpr int kRowBlock = 4;
// Weight rows per unit of a decode product's split (whole passes of the kernels' row groups).
constexpr int64_t kRowGrain = 16;

// y[r][n0 + j] = x[r] . row n0 + j of m (transposed layout) for the NW weight rows from n0 and
// R rows of x. The NW rows' sums are independent chains run side by side, so each hides the
// others' latency; each is formed in the same order whatever NW is, so the bits do not depend
// on it.
template <int Bits, qsimd::Elem E, int R, int NW>
void dot_rows_side_by_side(const QMatrix& m, const float* const* x, const float* const* xsum, int64_t n0,
                           float* const* y) {
  const int64_t G = m.fmt.group;
  const uint8_t* rows[NW];
  for (int j = 0; j < NW; ++j) rows[j] = m.row(n0 + j);
  vec::V acc[R][NW];
  float bias_acc[R][NW];
  for (int r = 0; r < R; ++r)
    for (int j = 0; j < NW; ++j) {
      acc[r][j] = vec::zero();
      bias_acc[r][j] = 0.0f;
    }
  for (int64_t g = 0; g < m.groups; ++g) {
    vec::V part[R][NW];
    for (int r = 0; r < R; ++r)
      for (int j = 0; j < NW; ++j) part[r][j] = vec::zero();
    const int64_t end = (g + 1) * G;
    int64_t c = g * G;
    for (; c + qsimd::kLanes <= end; c += qsimd::kLanes) {
      vec::V xv[R];
      for (int r = 0; r < R; ++r) xv[r] = vec::load(x[r] + c);
      for (int j = 0; j < NW; ++j) {
        const vec::V w = qsimd::decode<Bits, E>(rows[j], c);
        for (int r = 0; r < R; ++r) part[r][j] = vec::fma(xv[r], w, part[r][j]);
      }
    }
    if (c < end) {
      vec::V xv[R];
      for (int r = 0; r < R; ++r) xv[r] = vec::load_n(x[r] + c, end - c);
      for (int j = 0; j < NW; ++j) {
        const vec::V w = qsimd::decode_n<Bits, E>(rows[j], c, end - c);
        for (int r = 0; r < R; ++r) part[r][j] = vec::fma(xv[r], w, part[r][j]);
      }
    }
    for (int j = 0; j < NW; ++j) {
      const vec::V s = vec::set1(m.scale(n0 + j, g));
      for (int r = 0; r < R; ++r) acc[r][j] = vec::fma(part[r][j], s, acc[r][j]);
      if constexpr (E == qsimd::Elem::Int) {
        const float b = m.bias(n0 + j, g);
        // One rounding per term, not left to the compiler's choice of contracting it or not (a
        // choice that differed with R, so a verify row lost the bits of its decode step).
        for (int r = 0; r < R; ++r) bias_acc[r][j] = std::fma(b, xsum[r][g], bias_acc[r][j]);
      }
    }
  }
  for (int r = 0; r < R; ++r)
    for (int j = 0; j < NW; ++j) y[r][n0 + j] = vec::hsum(acc[r][j]) + bias_acc[r][j];
}

// y[r][n] = x[r] . row n of m (transposed layout), for n in [n0, n1) and R rows of x. Planar:
// 4-bit codes decoded even/odd, against x rows permuted by permute_planar4.
template <int Bits, qsimd::Elem E, int R, bool Planar>
void dot_rows(const QMatrix& m, const float* const* x, const float* const* xsum, int64_t n0, int64_t n1,
              float* const* y) {
  const int64_t G = m.fmt.group;
  if constexpr (!Planar) {
    // Weight rows four (or, with more rows of x to hold, two) at a time, the rest one by one.
    constexpr int kSide = R <= 2 ? 4 : 2;
    int64_t n = n0;
    for (; n + kSide <= n1; n += kSide) dot_rows_side_by_side<Bits, E, R, kSide>(m, x, xsum, n, y);
    for (; n < n1; ++n) dot_rows_side_by_side<Bits, E, R, 1>(m, x, xsum, n, y);
    return;
  }
  for (int64_t n = n0; n < n1; ++n) {
    const uint8_t* row = m.row(n);
    vec::V acc[R];
    float bias_acc[R];
    for (int r = 0; r < R; ++r) {
      acc[r] = vec::zero();
      bias_acc[r] = 0.0f;
    }
    for (int64_t g = 0; g < m.groups; ++g) {
      vec::V part[R];
      for (int r = 0; r < R; ++r) part[r] = vec::zero();
      for (int64_t c = g * G; c < (g + 1) * G; c += 2 * qsimd::kLanes) {
        vec::V even, odd;
        qsimd::decode4_planar<E>(row + c / 2, even, odd);
        for (int r = 0; r < R; ++r) {
          part[r] = vec::fma(vec::load(x[r] + c), even, part[r]);
          part[r] = vec::fma(vec::load(x[r] + c + qsimd::kLanes), odd, part[r]);
        }
      }
      vec::V s = vec::set1(m.scale(n, g));
      for (int r = 0; r < R; ++r) acc[r] = vec::fma(part[r], s, acc[r]);
      if constexpr (E == qsimd::Elem::Int) {
        float b = m.bias(n, g);
        for (int r = 0; r < R; ++r) bias_acc[r] = std::fma(b, xsum[r][g], bias_acc[r]);
      }
    }
    for (int r = 0; r < R; ++r) y[r][n] = vec::hsum(acc[r]) + bias_acc[r];
  }
}

// Weight rows of a plain-layout product taken per pass over a column block: their codes stay in
// L1 while every block of the group's columns passes over them.
constexpr int64_t kAxpyRows = 128;

// y[r][b0 + i] for the NV vectors and `tail` further columns from b0 (all in group g), over
// weight rows [k0, k1): the sums are held in registers across the rows and each column's terms
// are added in the order of the rows, as one pass of stores per row adds them.
template <int Bits, qsimd::Elem E, int R, int NV>
void axpy_block(const QMatrix& m, const float* const* x, int64_t g, int64_t b0, int64_t tail, int64_t k0, int64_t k1,
                float* const* y) {
  vec::V acc[R][NV + 1];
  const int64_t ct = b0 + NV * qsimd::kLanes;
  for (int r = 0; r < R; ++r) {
    for (int j = 0; j < NV; ++j) acc[r][j] = vec::load(y[r] + b0 + j * qsimd::kLanes);
    acc[r][NV] = tail > 0 ? vec::load_n(y[r] + ct, tail) : vec::zero();
  }
  for (int64_t k = k0; k < k1; ++k) {
    const uint8_t* row = m.row(k);
    const float s = m.scale(k, g);
    const float b = E == qsimd::Elem::Int ? m.bias(k, g) : 0.0f;
    vec::V a[R], ab[R];
    for (int r = 0; r < R; ++r) {
      a[r] = vec::set1(x[r][k] * s);
      ab[r] = vec::set1(x[r][k] * b);
    }
    for (int j = 0; j < NV; ++j) {
      const vec::V w = qsimd::decode<Bits, E>(row, b0 + j * qsimd::kLanes);
      for (int r = 0; r < R; ++r) acc[r][j] = vec::fma(a[r], w, vec::add(acc[r][j], ab[r]));
    }
    if (tail > 0) {
      const vec::V w = qsimd::decode_n<Bits, E>(row, ct, tail);
      for (int r = 0; r < R; ++r) acc[r][NV] = vec::fma(a[r], w, vec::add(acc[r][NV], ab[r]));
    }
  }
  for (int r = 0; r < R; ++r) {
    for (int j = 0; j < NV; ++j) vec::store(y[r] + b0 + j * qsimd::kLanes, acc[r][j]);
    if (tail > 0) vec::store_n(y[r] + ct, acc[r][NV], tail);
  }
}

// y[r][c] += sum over rows k of x[r][k] * row k of m (plain layout), for columns [c0, c1).
template <int Bits, qsimd::Elem E, int R>
void axpy_rows(const QMatrix& m, const float* const* x, int64_t c0, int64_t c1, float* const* y) {
  const int64_t G = m.fmt.group;
  // Vectors of columns per block: as many sums as the registers hold beside the codes.
  constexpr int kBlock = R <= 2 ? 4 : 2;
  for (int64_t k0 = 0; k0 < m.rows; k0 += kAxpyRows) {
    const int64_t k1 = std::min(m.rows, k0 + kAxpyRows);
    for (int64_t g = c0 / G; g < c1 / G; ++g) {
      const int64_t end = (g + 1) * G;
      for (int64_t b0 = g * G; b0 < end; b0 += kBlock * qsimd::kLanes) {
        const int64_t left = end - b0;
        if (left >= kBlock * qsimd::kLanes) {
          axpy_block<Bits, E, R, kBlock>(m, x, g, b0, 0, k0, k1, y);
          continue;
        }
        const int64_t tail = left % qsimd::kLanes;
        switch (left / qsimd::kLanes) {
          case 0: axpy_block<Bits, E, R, 0>(m, x, g, b0, tail, k0, k1, y); break;
          case 1: axpy_block<Bits, E, R, 1>(m, x, g, b0, tail, k0, k1, y); break;
          case 2: axpy_block<Bits, E, R, 2>(m, x, g, b0, tail, k0, k1, y); break;
          default: axpy_block<Bits, E, R, 3>(m, x, g, b0, tail, k0, k1, y); break;
        }
      }
    }
  }
}

// The weight bytes item i of a decode product reads: row `first + i` of m (codes, scales,
// biases), and with `second`, row `second + i` too (a stacked product's piece reads two rows).
ReadPlan weight_reads(const QMatrix& m, int64_t first = 0, std::optional<int64_t> second = std::nullopt) {
  const int64_t param_bytes = m.groups * int64_t(m.fmt.affine() ? dt_size(m.scale_type) : 1);
  ReadPlan p;
  for (const int64_t r : {first, second.value_or(-1)}) {
    if (r < 0) continue;
    p.add(m.codes + r * m.row_bytes, m.row_bytes);
    p.add(m.scales + r * param_bytes, param_bytes);
    if (m.biases) p.add(m.biases + r * param_bytes, param_bytes);
  }
  return p;
}

#if defined(TCR_QMV_INT16) || defined(TCR_QMV_INT8)

// f32 sums of weight rows [n0, n1) against the M prepared rows of x: row r's into ys[r][n - n0].
// With more rows of x than one pass takes, the weight is walked a band of kIntBand rows at a
// time and every pass runs over the band while it is in cache, so a verify pass of a few rows
// reads the weight from memory once, as a single row does.
template <int Bits>
void int_rows(const QMatrix& m, const qint::XView* views, int64_t M, int64_t n0, int64_t n1, float* const* ys) {
#if defined(TCR_QMV_INT16)
  // 16-bit products: up to kFewRows rows of x share one pass that decodes each weight row once.
  if constexpr (qint::kSixteenBitProducts<Bits>) {
    if (M >= 2) {
      const int64_t band = M > qint::kFewRows ? 32 : n1 - n0;
      for (int64_t b0 = n0; b0 < n1; b0 += band) {
        const int64_t b1 = std::min(n1, b0 + band);
        for (int64_t r0 = 0; r0 < M; r0 += qint::kFewRows) {
          const int rows = int(std::min<int64_t>(qint::kFewRows, M - r0));
          float* yr[qint::kFewRows];
          for (int r = 0; r < rows; ++r) yr[r] = ys[r0 + r] + (b0 - n0);
          if (rows == 1) qint::rows_of_codes<Bits>(m, views + r0, 1, b0, b1, yr, b0);
          else qint::few_rows<Bits>(m, views + r0, rows, b0, b1, yr, b0);
        }
      }
      return;
    }
  }
#endif
  constexpr int64_t kIntBand = 32;
  const int64_t band = M > kRowBlock ? kIntBand : std::max<int64_t>(1, n1 - n0);
  for (int64_t b0 = n0; b0 < n1; b0 += band) {
    const int64_t b1 = std::min(n1, b0 + band);
    for (int64_t r0 = 0; r0 < M; r0 += kRowBlock) {
      const int rows = int(std::min<int64_t>(kRowBlock, M - r0));
      float* yr[kRowBlock];
      for (int r = 0; r < rows; ++r) yr[r] = ys[r0 + r] + (b0 - n0);
#ifdef TCR_QMV_INT16
      qint::rows_of_codes<Bits>(m, views + r0, rows, b0, b1, yr, b0);
#endif
    }
  }
}

// Runs job(n0, n1, views) over the pieces of [0, n) on the pool once x is prepared for the
// integer kernels; false when the format does not fit them. x is prepared by the job's threads
// as they arrive; one that finds nothing left to prepare starts reading the piece's rows
// (warm(n0, n1)) while it waits for the others' pieces.
template <int Bits, class Warm, class Job>
bool int_job(const QMatrix& m, const void* x, DT xtype, int64_t M, int64_t ldx, int64_t n, int64_t grain,
             const ReadPlan& reads, const Warm& warm, const Job& job) {
  if (!qint::supported(m, Bits)) return false;
  thread_local qint::XBuffers buffers;
  qint::XView views[kFusedRows];
  qint::prepare_layout(M, m.cols, m.fmt.group, qint::layout_for(Bits), buffers, views);
  qint::SharedPrep prep(x, xtype, M, ldx, m.cols, m.fmt.group, qint::layout_for(Bits), buffers);
  parallel_for_independent(n, grain, [&](int64_t n0, int64_t n1) {
    if (!prep.take_pieces()) {
      warm(n0, n1);
      prep.wait();
    }
    job(n0, n1, static_cast<const qint::XView*>(views));
  }, &reads);
  return true;
}

#endif

// The integer decode product of M rows of x (f32, bf16 or f16, row stride ldx) into y (its own
// element type, row stride ldy); false when the format or shape does not fit it.
template <int Bits, qsimd::Elem E>
bool fused_int(const QMatrix& m, const void* x, DT xtype, int64_t M, int64_t ldx, void* y, DT ytype, int64_t ldy) {
  if constexpr (E != qsimd::Elem::Int || (Bits != 4 && Bits != 8)) {
    return false;
  } else {
#if defined(TCR_QMV_INT16) || defined(TCR_QMV_INT8)
    const size_t ysize = dt_size(ytype);
    auto warm = [&](int64_t n0, int64_t n1) { qint::warm_rows(m, n0, n1, vec::kPrefetchBytes); };
    return int_job<Bits>(m, x, xtype, M, ldx, m.rows, kRowGrain, weight_reads(m), warm,
                         [&](int64_t n0, int64_t n1, const qint::XView* views) {
      // Rows of y are formed in f32 and stored in y's type a chunk at a time. The buffer only
      // grows: chunks of every size come by, and regrowing would clear it each time.
      thread_local std::vector<float> part;
      const size_t part_size = size_t(M * (n1 - n0));
      if (ytype != DT::F32 && part.size() < part_size) part.resize(part_size);
      float* ys[kFusedRows];
      for (int64_t r = 0; r < M; ++r)
        ys[r] = ytype == DT::F32 ? static_cast<float*>(y) + r * ldy + n0 : part.data() + r * (n1 - n0);
      int_rows<Bits>(m, views, M, n0, n1, ys);
      if (ytype != DT::F32)
        for (int64_t r = 0; r < M; ++r)
          convert(DT::F32, ys[r], 1, ytype, static_cast<char*>(y) + (r * ldy + n0) * int64_t(ysize), n1 - n0);
    });
#else
    (void)m, (void)x, (void)xtype, (void)M, (void)ldx, (void)y, (void)ytype, (void)ldy;
    return false;
#endif
  }
}

// The decode product of M rows of x (16-bit, row stride ldx) with a stacked q/k/v weight into y
// (x's type, M x m.rows), each head of it written through `plan` as soon as its rows are done: the
// piece that completes a head's rows (for all M rows of x) writes that head. The product keeps its
// own split; heads are head_dim rows each. False when the format does not fit the integer kernels.
template <int Bits, qsimd::Elem E>
bool fused_int_heads(const QMatrix& m, const void* x, DT xtype, int64_t M, int64_t ldx, void* y, int64_t head_dim,
                     const QkvHeadsPlan& plan) {
  if constexpr (E != qsimd::Elem::Int || (Bits != 4 && Bits != 8)) {
    return false;
  } else {
#if defined(TCR_QMV_INT16) || defined(TCR_QMV_INT8)
    const int64_t N = m.rows, heads = N / head_dim;
    const size_t ysize = dt_size(xtype);
    // Rows of each head done so far, over all pieces.
    std::unique_ptr<std::atomic<int64_t>[]> done(new std::atomic<int64_t>[size_t(heads)]);
    for (int64_t h = 0; h < heads; ++h) done[h].store(0, std::memory_order_relaxed);
    auto warm = [&](int64_t n0, int64_t n1) { qint::warm_rows(m, n0, n1, vec::kPrefetchBytes); };
    return int_job<Bits>(m, x, xtype, M, ldx, N, kRowGrain, weight_reads(m), warm,
                         [&](int64_t n0, int64_t n1, const qint::XView* views) {
      thread_local std::vector<float> part;  // grown only, as in fused_int
      const int64_t n = n1 - n0;
      if (part.size() < size_t(M * n)) part.resize(size_t(M * n));
      float* ys[kFusedRows];
      for (int64_t r = 0; r < M; ++r) ys[r] = part.data() + r * n;
      int_rows<Bits>(m, views, M, n0, n1, ys);
      for (int64_t r = 0; r < M; ++r)
        convert(DT::F32, ys[r], 1, xtype, static_cast<char*>(y) + (r * N + n0) * int64_t(ysize), n);
      for (int64_t h = n0 / head_dim; h * head_dim < n1; ++h) {
        const int64_t rows = std::min(n1, (h + 1) * head_dim) - std::max(n0, h * head_dim);
        if (done[h].fetch_add(rows, std::memory_order_acq_rel) + rows != head_dim) continue;
        for (int64_t r = 0; r < M; ++r)
          plan.write_row(r * heads + h, static_cast<const char*>(y) + (r * N + h * head_dim) * int64_t(ysize));
      }
    });
#else
    (void)m, (void)x, (void)xtype, (void)M, (void)ldx, (void)y, (void)head_dim, (void)plan;
    return false;
#endif
  }
}

// A gated activation (swiglu_of_sums or geglu_of_sums) of n gate and up sums into out.
using GatedOfSums = void (*)(DT type, float* gate, float* up, void* out, int64_t n);

// The gated activation of the two halves of the decode product of M rows of x (16-bit, row
// stride ldx) with a stacked weight (gate rows [0, H), up rows [H, 2H)) into y [M, H] of x's
// type. Each piece forms gate rows j..k and up rows j..k (two runs of the weight read in order)
// and writes their activation, every sum rounded to y's type first as the product would store
// it. False when the format does not fit the integer kernels.
template <int Bits, qsimd::Elem E>
bool fused_int_gated(const QMatrix& m, const void* x, DT xtype, int64_t M, int64_t ldx, void* y,
                     GatedOfSums of_sums) {
  if constexpr (E != qsimd::Elem::Int || (Bits != 4 && Bits != 8)) {
    return false;
  } else {
#if defined(TCR_QMV_INT16) || defined(TCR_QMV_INT8)
    const int64_t H = m.rows / 2;
    const size_t ysize = dt_size(xtype);
    auto warm = [&](int64_t j0, int64_t j1) {
      qint::warm_rows(m, j0, j1, vec::kPrefetchBytes / 2);
      qint::warm_rows(m, H + j0, H + j1, vec::kPrefetchBytes / 2);
    };
    // Half the product's grain: a piece reads as many weight rows as one of the product's.
    return int_job<Bits>(m, x, xtype, M, ldx, H, kRowGrain / 2, weight_reads(m, 0, H), warm,
                         [&](int64_t j0, int64_t j1, const qint::XView* views) {
      const int64_t n = j1 - j0;
      thread_local std::vector<float> part;  // grown only, as in fused_int
      if (part.size() < size_t(2 * M * n)) part.resize(size_t(2 * M * n));
      float* gate[kFusedRows];
      float* up[kFusedRows];
      for (int64_t r = 0; r < M; ++r) {
        gate[r] = part.data() + r * n;
        up[r] = part.data() + (M + r) * n;
      }
      int_rows<Bits>(m, views, M, j0, j1, gate);
      int_rows<Bits>(m, views, M, H + j0, H + j1, up);
      for (int64_t r = 0; r < M; ++r)
        of_sums(xtype, gate[r], up[r], static_cast<char*>(y) + (r * H + j0) * int64_t(ysize), n);
    });
#else
    (void)m, (void)x, (void)xtype, (void)M, (void)ldx, (void)y, (void)of_sums;
    return false;
#endif
  }
}

template <int Bits, qsimd::Elem E>
void fused(const QMatrix& m, bool transpose, const float* x, int64_t M, int64_t ldx, float* y, int64_t ldy,
           bool coarse_x) {
  const int64_t G = m.fmt.group;
  if (transpose && coarse_x && fused_int<Bits, E>(m, x, DT::F32, M, ldx, y, DT::F32, ldy)) return;
  if (transpose) {
    const int64_t K = m.cols, N = m.rows;
    // Per-group sums of x carry the affine biases: sum_i x_i (s q_i + b) = s (x . q) + b sum_i x_i.
    std::vector<float> xsum(M * m.groups, 0.0f);
    if (E == qsimd::Elem::Int)
      for (int64_t r = 0; r < M; ++r)
        for (int64_t g = 0; g < m.groups; ++g) {
          float s = 0.0f;
          for (int64_t i = 0; i < G; ++i) s += x[r * ldx + g * G + i];
          xsum[r * m.groups + g] = s;
        }
    // 4-bit groups that hold whole planar blocks take the interleave-free decode.
    const bool planar = Bits == 4 && qsimd::kPlanar4 && G % (2 * qsimd::kLanes) == 0;
    std::vector<float> xp;
    if (planar) {
      xp.resize(M * K);
      for (int64_t r = 0; r < M; ++r) qsimd::permute_planar4(x + r * ldx, K, xp.data() + r * K);
      x = xp.data();
      ldx = K;
    }
    auto run = [&](auto planar_c, int rows, const float* const* xs, const float* const* ss, int64_t n0, int64_t n1,
                   float* const* ys) {
      constexpr bool P = decltype(planar_c)::value;
      switch (rows) {
        case 1: dot_rows<Bits, E, 1, P>(m, xs, ss, n0, n1, ys); break;
        case 2: dot_rows<Bits, E, 2, P>(m, xs, ss, n0, n1, ys); break;
        case 3: dot_rows<Bits, E, 3, P>(m, xs, ss, n0, n1, ys); break;
        default: dot_rows<Bits, E, 4, P>(m, xs, ss, n0, n1, ys); break;
      }
    };
    const ReadPlan reads = weight_reads(m);
    // Bands of weight rows as in int_rows: every row of x passes a band while it is in cache.
    const int64_t band = M > kRowBlock ? kRowGrain : N;
    parallel_for_independent(N, kRowGrain, [&](int64_t n0, int64_t n1) {
      for (int64_t b0 = n0; b0 < n1; b0 += band) {
        const int64_t b1 = std::min(n1, b0 + band);
        for (int64_t r0 = 0; r0 < M; r0 += kRowBlock) {
          const float* xs[kRowBlock];
          const float* ss[kRowBlock];
          float* ys[kRowBlock];
          int rows = int(std::min<int64_t>(kRowBlock, M - r0));
          for (int r = 0; r < rows; ++r) {
            xs[r] = x + (r0 + r) * ldx;
            ss[r] = xsum.data() + (r0 + r) * m.groups;
            ys[r] = y + (r0 + r) * ldy;
          }
          if (planar) run(std::true_type{}, rows, xs, ss, b0, b1, ys);
          else run(std::false_type{}, rows, xs, ss, b0, b1, ys);
        }
      }
    }, &reads);
  } else {
    // Column bands of whole groups; each band's outputs stay in cache while all rows pass.
    const int64_t band_groups = std::max<int64_t>(1, 256 / G);
    const int64_t bands = m.groups;
    parallel_for(bands, band_groups, [&](int64_t g0, int64_t g1) {
      int64_t c0 = g0 * G, c1 = g1 * G;
      for (int64_t r0 = 0; r0 < M; r0 += kRowBlock) {
        const float* xs[kRowBlock];
        float* ys[kRowBlock];
        int rows = int(std::min<int64_t>(kRowBlock, M - r0));
        for (int r = 0; r < rows; ++r) {
          xs[r] = x + (r0 + r) * ldx;
          ys[r] = y + (r0 + r) * ldy;
          std::fill(ys[r] + c0, ys[r] + c1, 0.0f);
        }
        switch (rows) {
          case 1: axpy_rows<Bits, E, 1>(m, xs, c0, c1, ys); break;
          case 2: axpy_rows<Bits, E, 2>(m, xs, c0, c1, ys); break;
          case 3: axpy_rows<Bits, E, 3>(m, xs, c0, c1, ys); break;
          default: axpy_rows<Bits, E, 4>(m, xs, c0, c1, ys); break;
        }
      }
    });
  }
}

// Many rows: the packed GEMM, or f32 tiles of the weight through sgemm, one tile column per task.
void tiled(const QMatrix& m, bool transpose, const float* x, int64_t M, int64_t ldx, float* y, int64_t ldy) {
  const int64_t G = m.fmt.group;
  if (transpose) {
    if (const auto w = gemm_weight(m); w && gemm_packed_fits(M, m.rows, m.cols)) {
      gemm_packed(M, m.rows, m.cols, x, ldx, *w, y, ldy);
      return;
    }
    sgemm_weight_tiles(M, m.rows, m.cols, x, ldx, y, ldy, G,
                       [&](int64_t n0, int64_t nn, int64_t k0, int64_t kk, float* buf, int64_t ld) {
                         dequant_block(m, n0, nn, k0, kk, buf, ld);
                       });
    return;
  }
  const int64_t K = m.rows, N = m.cols;
  const int threads = current_thread_budget();
  // Tiles of output columns of whole groups (the plain layout groups along them).
  int64_t tile_n = std::clamp<int64_t>(N / (int64_t(threads) * 2), 32, 256);
  tile_n = std::max<int64_t>(G, tile_n / G * G);
  const int64_t tile_k = 512;
  const int64_t tiles = (N + tile_n - 1) / tile_n;
  blas_single_thread();
  parallel_for(tiles, 1, [&](int64_t t0, int64_t t1) {
    Scratch buf(tile_n * tile_k);
    for (int64_t t = t0; t < t1; ++t) {
      int64_t n0 = t * tile_n, nn = std::min(tile_n, N - n0);
      for (int64_t k0 = 0; k0 < K; k0 += tile_k) {
        int64_t kk = std::min(tile_k, K - k0);
        dequant_block(m, k0, kk, n0, nn, buf.data(), nn);  // kk x nn
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(M), int(nn), int(kk), 1.0f, x + k0, int(ldx),
                    buf.data(), int(nn), k0 == 0 ? 0.0f : 1.0f, y + n0, int(ldy));
      }
    }
  });
}

// Many rows against a transposed weight that the packed product reads: it takes x's rows as
// they are stored and writes y in x's type, the bits of the f32 product converted afterwards,
// with no f32 copies of x or y in between; or, where prefill takes it (int8_prefill_takes), the
// integer product of 16-bit rows with a 4-bit weight, likewise (f32 rows ask for their precision). Leaves
// y empty for other types and shapes.
void product_in_x_type(const QMatrix& m, const Tensor& x, int64_t rows, Tensor* y) {
  const auto w = gemm_weight(m);
  const bool typed = dt_is_half_or_single(x.dtype);
  if ((x.dtype == DT::BF16 || x.dtype == DT::F16) && int8_prefill_takes(m)) {
    const Tensor xc = make_contiguous(x);
    *y = new_tensor(x.dtype, {rows, m.rows});
    gemm_int8(rows, xc.dtype, xc.bytes(), m.cols, m, y->dtype, y->bytes(), m.rows);
    return;
  }
  if (!w || !typed || !gemm_packed_fits(rows, m.rows, m.cols)) return;
  const Tensor xc = make_contiguous(x);
  *y = new_tensor(x.dtype, {rows, m.rows});
  gemm_packed(rows, m.rows, m.cols, xc.dtype, xc.bytes(), m.cols, *w, y->dtype, y->bytes(), m.rows);
}

// x as a row-major f32 matrix [rows, K] (a copy unless it already is one).
struct F32Rows {
  Tensor t;
  const float* data() const { return t.ptr<float>(); }
};

F32Rows f32_rows(const Tensor& x) {
  Tensor c = x.dtype == DT::F32 ? make_contiguous(x) : astype(make_contiguous(x), DT::F32);
  return F32Rows{std::move(c)};
}

void check_float_input(const Tensor& x, const char* op) {
  if (!dt_is_float(x.dtype) || x.dtype == DT::F64)
    fail(std::string("[") + op + "] Only real floating types are supported but got " + dt_name(x.dtype) + ".");
  if (x.ndim() < 1) fail(std::string("[") + op + "] The input must have at least one dimension.");
}

// K and N of a product with m.
void check_inner(const QMatrix& m, bool transpose, const Tensor& x, const char* op) {
  int64_t K = transpose ? m.cols : m.rows;
  if (x.shape.back() != K)
    fail(std::string("[") + op + "] Last dimension of first input with shape " + shape_text(x.shape) +
         " must match the quantized matrix's " + std::to_string(K) + (transpose ? " columns" : " rows") + ".");
}

// Weight rows per task of shared_dot_rows.
constexpr int64_t kSharedTaskRows = 256;

// The decode products of a batch whose entries share matrices (query heads over their KV head's
// packed keys) through the f32 kernels, in one job over every matrix's weight rows: each piece
// decodes its codes once for all the rows of x that read them. Entry i's M rows of x (f32, K
// wide) read mats[of[i]]; y holds M x N per entry. Each row gets the bits of its own product.
// False for the formats whose decode products take the integer kernels instead.
template <int Bits, qsimd::Elem E>
bool shared_dot_rows(const std::vector<QMatrix>& mats, const std::vector<int64_t>& of, const float* x, int64_t M,
                     int64_t K, float* y, int64_t N) {
  if constexpr (E != qsimd::Elem::Int || Bits == 4 || Bits == 8) {
    (void)mats, (void)of, (void)x, (void)M, (void)K, (void)y, (void)N;
    return false;
  } else {
    if (mats.empty()) return false;
    const int64_t G = mats[0].fmt.group, groups = mats[0].groups, nb = int64_t(of.size());
    std::vector<float> xsum(size_t(nb * M * groups), 0.0f);
    for (int64_t r = 0; r < nb * M; ++r)
      for (int64_t g = 0; g < groups; ++g) {
        float s = 0.0f;
        for (int64_t i = 0; i < G; ++i) s += x[r * K + g * G + i];
        xsum[size_t(r * groups + g)] = s;
      }
    std::vector<std::vector<int64_t>> readers(mats.size());
    for (int64_t i = 0; i < nb; ++i)
      for (int64_t r = 0; r < M; ++r) readers[size_t(of[size_t(i)])].push_back(i * M + r);
    const int64_t chunks = (N + kSharedTaskRows - 1) / kSharedTaskRows;
    parallel_for_independent(int64_t(mats.size()) * chunks, 1, [&](int64_t t0, int64_t t1) {
      for (int64_t t = t0; t < t1; ++t) {
        const std::vector<int64_t>& rows = readers[size_t(t / chunks)];
        const int64_t n0 = t % chunks * kSharedTaskRows, n1 = std::min(N, n0 + kSharedTaskRows);
        for (size_t r0 = 0; r0 < rows.size(); r0 += kRowBlock) {
          const float* xs[kRowBlock];
          const float* ss[kRowBlock];
          float* ys[kRowBlock];
          const int count = int(std::min<size_t>(kRowBlock, rows.size() - r0));
          for (int r = 0; r < count; ++r) {
            xs[r] = x + rows[r0 + r] * K;
            ss[r] = xsum.data() + rows[r0 + r] * groups;
            ys[r] = y + rows[r0 + r] * N;
          }
          const QMatrix& m = mats[size_t(t / chunks)];
          switch (count) {
            case 1: dot_rows<Bits, E, 1, false>(m, xs, ss, n0, n1, ys); break;
            case 2: dot_rows<Bits, E, 2, false>(m, xs, ss, n0, n1, ys); break;
            case 3: dot_rows<Bits, E, 3, false>(m, xs, ss, n0, n1, ys); break;
            default: dot_rows<Bits, E, 4, false>(m, xs, ss, n0, n1, ys); break;
          }
        }
      }
    });
    return true;
  }
}

}  // namespace

void qmm_f32(const QMatrix& m, bool transpose, const float* x, int64_t M, int64_t ldx, float* y, int64_t ldy,
             bool coarse_x) {
  if (M <= 0) return;
  if (M > kFusedRows) {
    tiled(m, transpose, x, M, ldx, y, ldy);
    return;
  }
  dispatch_format(m.fmt, [&](auto bits_c, auto elem_c) {
    fused<decltype(bits_c)::value, decltype(elem_c)::value>(m, transpose, x, M, ldx, y, ldy, coarse_x);
  });
}

// A packed weight with its scales and biases made contiguous, and the matrix view the kernels read.
struct PackedWeight {
  PackedWeight(const QFormat& fmt, const Tensor& w_in, const Tensor& scales_in, const Tensor* biases_in, const char* op)
      : w(make_contiguous(w_in)),
        scales(make_contiguous(scales_in)),
        biases(biases_in ? std::optional<Tensor>(make_contiguous(*biases_in)) : std::nullopt),
        m(quant_matrix(fmt, w, scales, biases ? &*biases : nullptr, op)) {}
  PackedWeight(const PackedWeight&) = delete;  // m points into the tensors above
  PackedWeight& operator=(const PackedWeight&) = delete;

  Tensor w, scales;
  std::optional<Tensor> biases;
  QMatrix m;
};

Tensor quantized_matmul(const Tensor& x_in, const Tensor& w_in, const Tensor& scales_in, const Tensor* biases_in,
                        bool transpose, const QFormat& fmt) {
  const char* op = "quantized_matmul";
  check_float_input(x_in, op);
  const PackedWeight packed(fmt, w_in, scales_in, biases_in, op);
  const Tensor& w = packed.w;
  const QMatrix& m = packed.m;
  check_inner(m, transpose, x_in, op);
  const int64_t K = x_in.shape.back(), N = transpose ? m.rows : m.cols;
  Tensor x = x_in.ndim() == 1 ? expand_dims(x_in, 0) : x_in;
  Shape xb(x.shape.begin(), x.shape.end() - 2), wb(w.shape.begin(), w.shape.end() - 2);
  const int64_t M = x.shape[x.ndim() - 2];
  Shape out_shape;
  Tensor out;
  if (shape_size(wb) == 1) {
    // One weight matrix: every row of x, whatever its batch, is one row of the product.
    out_shape = Shape(x.shape.begin(), x.shape.end() - 1);
    out_shape.push_back(N);
    const int64_t rows = x.size() / std::max<int64_t>(1, K);
    Tensor y;
    if (transpose && rows <= kFusedRows && (x.dtype == DT::BF16 || x.dtype == DT::F16)) {
      // Decode: the integer product reads the 16-bit x and writes y in x's type directly.
      Tensor xc = make_contiguous(x);
      y = new_tensor(x.dtype, {rows, N});
      bool done = false;
      dispatch_format(m.fmt, [&](auto bits_c, auto elem_c) {
        done = fused_int<decltype(bits_c)::value, decltype(elem_c)::value>(m, xc.bytes(), xc.dtype, rows, K,
                                                                            y.bytes(), y.dtype, N);
      });
      if (!done) y = Tensor();
    }
    if (!y.buf && transpose && rows > kFusedRows) product_in_x_type(m, x, rows, &y);
    if (!y.buf) {
      F32Rows xf = f32_rows(x);
      y = new_tensor(DT::F32, {rows, N});
      qmm_f32(m, transpose, xf.data(), rows, K, y.ptr<float>(), N, x_in.dtype != DT::F32);
    }
    out = reshape(y, out_shape);
    // Batch axes of w that are all 1 still count in the result's rank.
    if (wb.size() > xb.size()) {
      Shape full = broadcast_shapes(xb, wb, op);
      full.insert(full.end(), {M, N});
      out = reshape(out, full);
    }
  } else {
    Shape batch = broadcast_shapes(xb, wb, op);
    Shape xs = batch, ws = batch, ss = batch;
    xs.insert(xs.end(), {M, K});
    Tensor xv = contiguous_copy(broadcast_view(x, xs, op));
    F32Rows xf = f32_rows(xv);
    const int64_t nb = shape_size(batch);
    Shape ys = batch;
    ys.insert(ys.end(), {M, N});
    Tensor y = new_tensor(DT::F32, ys);
    std::vector<QMatrix> mats;
    std::vector<int64_t> of(static_cast<size_t>(nb));
    // Index of the w batch entry for output entry i under broadcasting.
    for (int64_t i = 0; i < nb; ++i) {
      int64_t rem = i, wi = 0, wstride = 1;
      for (int d = int(batch.size()) - 1, dw = int(wb.size()) - 1; d >= 0; --d, --dw) {
        int64_t idx = rem % batch[d];
        rem /= batch[d];
        if (dw >= 0) {
          if (wb[dw] != 1) wi += idx * wstride;
          wstride *= wb[dw];
        }
      }
      QMatrix mi = m;
      mi.codes = m.codes + wi * m.rows * m.row_bytes;
      mi.scales = m.scales + wi * m.rows * m.groups * int64_t(dt_size(packed.scales.dtype));
      if (m.biases) mi.biases = m.biases + wi * m.rows * m.groups * int64_t(dt_size(packed.scales.dtype));
      if (size_t(wi) >= mats.size()) mats.resize(size_t(wi) + 1, mi);
      mats[size_t(wi)] = mi;
      of[size_t(i)] = wi;
    }
    // Decode rows of 16-bit x: the entries that share a matrix (query heads over one KV head's
    // keys) in one job; otherwise each entry's product on its own.
    bool shared = transpose && x_in.dtype != DT::F32 && M <= kFusedRows &&
                  qmm_shared_matrices(mats, of, xf.data(), M, K, y.ptr<float>(), N);
    if (!shared && transpose && M <= kFusedRows)
      dispatch_format(m.fmt, [&](auto bits_c, auto elem_c) {
        shared = shared_dot_rows<decltype(bits_c)::value, decltype(elem_c)::value>(mats, of, xf.data(), M, K,
                                                                                   y.ptr<float>(), N);
      });
    // A few rows against a matrix of at most 256 columns, not transposed (probabilities times a
    // head's values), is a single column band of the fused product, so one task: the entries go
    // over the pool instead, and neighbouring entries of one matrix (the query heads over one KV
    // head) as one product of their rows, which reads the matrix once and gives each row the
    // bits it has alone.
    const bool one_band = !transpose && M <= kFusedRows && m.groups <= std::max<int64_t>(1, 256 / m.fmt.group);
    std::vector<int64_t> starts;  // first entry of each product, then nb
    for (int64_t i = 0; i < nb; ++i)
      if (!one_band || i == 0 || of[size_t(i)] != of[size_t(i - 1)] || (i - starts.back() + 1) * M > kFusedRows)
        starts.push_back(i);
    starts.push_back(nb);
    const auto products = [&](int64_t p0, int64_t p1) {
      for (int64_t p = p0; p < p1; ++p) {
        const int64_t i = starts[size_t(p)], rows = (starts[size_t(p + 1)] - i) * M;
        qmm_f32(mats[size_t(of[size_t(i)])], transpose, xf.data() + i * M * K, rows, K, y.ptr<float>() + i * M * N,
                N, x_in.dtype != DT::F32);
      }
    };
    const int64_t count = int64_t(starts.size()) - 1;
    if (!shared && one_band && count > 1) parallel_for(count, 1, products);
    else if (!shared) products(0, count);
    out = y;
    out_shape = ys;
  }
  if (x_in.ndim() == 1) {
    Shape s = out.shape;
    s.erase(s.end() - 2);
    out = reshape(out, s);
  }
  return out.dtype == x_in.dtype ? out : astype(out, x_in.dtype);
}

namespace {

// halves(quantized_matmul(x, w, ..., transpose)) for a weight of gate rows then as many up rows;
// few rows of 16-bit x run as one product job writing of_sums of each piece's gate and up sums.
Tensor quantized_gated(const char* op, GatedOfSums of_sums, Tensor (*halves)(const Tensor&), const Tensor& x_in,
                       const Tensor& w_in, const Tensor& scales_in, const Tensor* biases_in, const QFormat& fmt) {
  check_float_input(x_in, op);
  if (w_in.ndim() != 2 || w_in.shape[0] % 2 != 0)
    fail(std::string("[") + op + "] The weight must be one matrix of gate rows then as many up rows, got shape " +
         shape_text(w_in.shape) + ".");
  const PackedWeight packed(fmt, w_in, scales_in, biases_in, op);
  const QMatrix& m = packed.m;
  check_inner(m, true, x_in, op);
  const int64_t K = x_in.shape.back(), rows = x_in.size() / std::max<int64_t>(1, K);
  if (rows > 0 && rows <= kFusedRows && (x_in.dtype == DT::BF16 || x_in.dtype == DT::F16)) {
    Tensor xc = make_contiguous(x_in);
    Shape out_shape = x_in.shape;
    out_shape.back() = m.rows / 2;
    Tensor y = new_tensor(x_in.dtype, out_shape);
    bool done = false;
    dispatch_format(m.fmt, [&](auto bits_c, auto elem_c) {
      done = fused_int_gated<decltype(bits_c)::value, decltype(elem_c)::value>(m, xc.bytes(), xc.dtype, rows, K,
                                                                                y.bytes(), of_sums);
    });
    if (done) return y;
  }
  return halves(quantized_matmul(x_in, w_in, scales_in, biases_in, true, fmt));
}

}  // namespace

Tensor quantized_swiglu(const Tensor& x_in, const Tensor& w_in, const Tensor& scales_in, const Tensor* biases_in,
                        const QFormat& fmt) {
  return quantized_gated("quantized_swiglu", swiglu_of_sums, swiglu_halves, x_in, w_in, scales_in, biases_in, fmt);
}

Tensor quantized_geglu(const Tensor& x_in, const Tensor& w_in, const Tensor& scales_in, const Tensor* biases_in,
                       const QFormat& fmt) {
  return quantized_gated("quantized_geglu", geglu_of_sums, geglu_halves, x_in, w_in, scales_in, biases_in, fmt);
}

std::array<Tensor, 3> quantized_qkv_heads(const Tensor& x_in, const Tensor& w_in, const Tensor& scales_in,
                                          const Tensor* biases_in, const QFormat& fmt, int64_t q_heads,
                                          int64_t kv_heads, int64_t head_dim, const Tensor* q_weight,
                                          const Tensor* k_weight, float eps, int dims, bool traditional,
                                          std::optional<float> base, float scale, int offset, const Tensor* freqs,
                                          const KvRows* into) {
  const char* op = "quantized_qkv_heads";
  check_float_input(x_in, op);
  if (w_in.ndim() != 2) fail("[quantized_qkv_heads] The weight must be one matrix, got shape " + shape_text(w_in.shape) + ".");
  const PackedWeight packed(fmt, w_in, scales_in, biases_in, op);
  const QMatrix& m = packed.m;
  check_inner(m, true, x_in, op);
  const int64_t K = x_in.shape.back(), rows = x_in.size() / std::max<int64_t>(1, K);
  if (x_in.ndim() >= 2 && rows > 0 && rows <= kFusedRows && (x_in.dtype == DT::BF16 || x_in.dtype == DT::F16)) {
    Shape y_shape = x_in.shape;
    y_shape.back() = m.rows;
    // Checks the heads against the product's output before any work.
    QkvHeadsPlan plan(y_shape, x_in.dtype, q_heads, kv_heads, head_dim, q_weight, k_weight, eps, dims, traditional,
                      base, scale, offset, freqs);
    const bool direct = into && plan.write_kv_into(into->k, into->v);
    Tensor xc = make_contiguous(x_in);
    Tensor y = new_tensor(x_in.dtype, {rows, m.rows});
    bool done = false;
    dispatch_format(m.fmt, [&](auto bits_c, auto elem_c) {
      done = fused_int_heads<decltype(bits_c)::value, decltype(elem_c)::value>(m, xc.bytes(), xc.dtype, rows, K,
                                                                                y.bytes(), head_dim, plan);
    });
    if (done && (direct || !into)) return plan.take();
    if (done) return kv_written_into(plan.take(), *into);
  }
  return qkv_heads(quantized_matmul(x_in, w_in, scales_in, biases_in, true, fmt), q_heads, kv_heads, head_dim,
                   q_weight, k_weight, eps, dims, traditional, base, scale, offset, freqs, into);
}

namespace {

// Gathers of at most this many rows in all (a decode step's token-expert pairs) run every entry's
// product in one parallel job: per expert, a job of a few small matrices would cost more in
// waking and waiting than in reading weights. Larger gathers stream each expert's weights once
// for all its rows instead.
constexpr int64_t kGatherOneJobRows = 32;

// The expert's matrix within a stack of them.
QMatrix expert_matrix(const QMatrix& m, int64_t expert, int64_t scale_stride) {
  QMatrix me = m;
  me.codes = m.codes + expert * m.rows * m.row_bytes;
  me.scales = m.scales + expert * scale_stride;
  if (m.biases) me.biases = m.biases + expert * scale_stride;
  return me;
}

// The integer form of gather_one_job for x that came from a 16-bit type (as the integer decode
// products take it); false when the format does not fit the integer kernels.
template <int Bits, qsimd::Elem E>
bool gather_one_job_int(const QMatrix& m, int64_t scale_stride, const int64_t* expert_of, const int64_t* x_of,
                        int64_t nb, const float* xf, int64_t M, float* y) {
  if constexpr (E != qsimd::Elem::Int || (Bits != 4 && Bits != 8)) {
    return false;
  } else {
#if defined(TCR_QMV_INT16) || defined(TCR_QMV_INT8)
    if (!qint::supported(m, Bits)) return false;
    const int64_t K = m.cols, N = m.rows, G = m.fmt.group, rows = nb * M;
    thread_local qint::XBuffers buffers;
    std::vector<qint::XView> views(static_cast<size_t>(rows));
    qint::prepare_layout(rows, K, G, qint::layout_for(Bits), buffers, views.data());
    for (int64_t i = 0; i < nb; ++i)
      for (int64_t r = 0; r < M; ++r)
        qint::prepare_groups(xf + (x_of[i] * M + r) * K, DT::F32, K, G, i * M + r, 0, K / G, qint::layout_for(Bits),
                             buffers);
    const int64_t blocks = (N + kRowGrain - 1) / kRowGrain;
    parallel_for(nb * blocks, 1, [&](int64_t u0, int64_t u1) {
      for (int64_t u = u0; u < u1; ++u) {
        const int64_t i = u / blocks, n0 = (u % blocks) * kRowGrain, n1 = std::min(N, n0 + kRowGrain);
        float* ys[kFusedRows];
        for (int64_t r = 0; r < M; ++r) ys[r] = y + (i * M + r) * N + n0;
        int_rows<Bits>(expert_matrix(m, expert_of[i], scale_stride), views.data() + i * M, M, n0, n1, ys);
      }
    });
    return true;
#else
    (void)m, (void)scale_stride, (void)expert_of, (void)x_of, (void)nb, (void)xf, (void)M, (void)y;
    return false;
#endif
  }
}

// y[(i * M + r) * N + n] = x row (x_of[i] * M + r) . row n of expert expert_of[i], for every
// entry i of nb, in one job over (entry, weight rows) pieces. coarse_x: x came from a 16-bit
// type, so the integer kernels may carry it.
template <int Bits, qsimd::Elem E>
void gather_one_job(const QMatrix& m, int64_t expert_stride_scales, const int64_t* expert_of, const int64_t* x_of,
                    int64_t nb, const float* xf, int64_t M, float* y, bool coarse_x) {
  if (coarse_x && M <= kFusedRows &&
      gather_one_job_int<Bits, E>(m, expert_stride_scales, expert_of, x_of, nb, xf, M, y)) {
    return;
  }
  const int64_t G = m.fmt.group, K = m.cols, N = m.rows, rows = nb * M;
  const bool planar = Bits == 4 && qsimd::kPlanar4 && G % (2 * qsimd::kLanes) == 0;
  // Each entry's rows of x as the kernels read them, with their per-group sums for the biases.
  std::vector<float> xs(size_t(rows * K)), sums(size_t(rows * m.groups), 0.0f);
  for (int64_t i = 0; i < nb; ++i) {
    for (int64_t r = 0; r < M; ++r) {
      const float* src = xf + (x_of[i] * M + r) * K;
      float* dst = xs.data() + (i * M + r) * K;
      for (int64_t g = 0; g < m.groups; ++g) {
        float s = 0.0f;
        for (int64_t c = g * G; c < (g + 1) * G; ++c) s += src[c];
        sums[size_t((i * M + r) * m.groups + g)] = s;
      }
      if (planar) qsimd::permute_planar4(src, K, dst);
      else std::memcpy(dst, src, size_t(K) * sizeof(float));
    }
  }
  const int64_t blocks = (N + kRowGrain - 1) / kRowGrain;
  parallel_for(nb * blocks, 1, [&](int64_t u0, int64_t u1) {
    for (int64_t u = u0; u < u1; ++u) {
      const int64_t i = u / blocks, n0 = (u % blocks) * kRowGrain, n1 = std::min(N, n0 + kRowGrain);
      const QMatrix me = expert_matrix(m, expert_of[i], expert_stride_scales);
      for (int64_t r0 = 0; r0 < M; r0 += kRowBlock) {
        const float* xr[kRowBlock];
        const float* sr[kRowBlock];
        float* yr[kRowBlock];
        const int n_rows = int(std::min<int64_t>(kRowBlock, M - r0));
        for (int r = 0; r < n_rows; ++r) {
          xr[r] = xs.data() + (i * M + r0 + r) * K;
          sr[r] = sums.data() + (i * M + r0 + r) * m.groups;
          yr[r] = y + (i * M + r0 + r) * N;
        }
        auto run = [&](auto planar_c) {
          constexpr bool P = decltype(planar_c)::value;
          switch (n_rows) {
            case 1: dot_rows<Bits, E, 1, P>(me, xr, sr, n0, n1, yr); break;
            case 2: dot_rows<Bits, E, 2, P>(me, xr, sr, n0, n1, yr); break;
            case 3: dot_rows<Bits, E, 3, P>(me, xr, sr, n0, n1, yr); break;
            default: dot_rows<Bits, E, 4, P>(me, xr, sr, n0, n1, yr); break;
          }
        };
        if (planar) run(std::true_type{});
        else run(std::false_type{});
      }
    }
  });
}

}  // namespace

Tensor gather_qmm(const Tensor& x_in, const Tensor& w_in, const Tensor& scales_in, const Tensor* biases_in,
                  const Tensor* lhs_indices, const Tensor& rhs_indices, bool transpose, const QFormat& fmt) {
  const char* op = "gather_qmm";
  check_float_input(x_in, op);
  if (x_in.ndim() < 2) fail("[gather_qmm] The input must have at least 2 dimensions.");
  if (!dt_is_integral(rhs_indices.dtype) || (lhs_indices && !dt_is_integral(lhs_indices->dtype)))
    fail("[gather_qmm] Indices must be integers.");
  const PackedWeight packed(fmt, w_in, scales_in, biases_in, op);
  const Tensor& w = packed.w;
  const QMatrix& m = packed.m;
  check_inner(m, transpose, x_in, op);
  const int64_t K = x_in.shape.back(), N = transpose ? m.rows : m.cols;
  const int64_t M = x_in.shape[x_in.ndim() - 2];
  const int64_t experts = w.size() / std::max<int64_t>(1, m.rows * w.shape.back());
  Shape xb(x_in.shape.begin(), x_in.shape.end() - 2);
  const int64_t x_entries = shape_size(xb);

  // The x entry of each output entry: lhs_indices, or x's own batch position.
  Tensor lhs;
  if (lhs_indices) {
    lhs = astype(*lhs_indices, DT::I64);
  } else {
    lhs = new_tensor(DT::I64, xb);
    for (int64_t i = 0; i < x_entries; ++i) lhs.ptr<int64_t>()[i] = i;
  }
  Tensor rhs = astype(rhs_indices, DT::I64);
  Shape batch = broadcast_shapes(lhs.shape, rhs.shape, op);
  Tensor lhs_b = contiguous_copy(broadcast_view(lhs, batch, op));
  Tensor rhs_b = contiguous_copy(broadcast_view(rhs, batch, op));
  const int64_t nb = shape_size(batch);

  Tensor xc = make_contiguous(x_in);
  F32Rows xf = f32_rows(xc);
  Shape out_shape = batch;
  out_shape.insert(out_shape.end(), {M, N});
  Tensor y = new_tensor(DT::F32, out_shape);

  if (transpose && nb * M <= kGatherOneJobRows) {
    for (int64_t i = 0; i < nb; ++i) {
      const int64_t e = rhs_b.ptr<int64_t>()[i], xi = lhs_b.ptr<int64_t>()[i];
      if (e < 0 || e >= experts)
        fail("[gather_qmm] Index " + std::to_string(e) + " is out of range for " + std::to_string(experts) +
             " matrices.");
      if (xi < 0 || xi >= x_entries)
        fail("[gather_qmm] Index " + std::to_string(xi) + " is out of range for " + std::to_string(x_entries) +
             " input matrices.");
    }
    const int64_t stride = m.rows * m.groups * int64_t(dt_size(packed.scales.dtype));
    dispatch_format(m.fmt, [&](auto bits_c, auto elem_c) {
      gather_one_job<decltype(bits_c)::value, decltype(elem_c)::value>(
          m, stride, rhs_b.ptr<int64_t>(), lhs_b.ptr<int64_t>(), nb, xf.data(), M, y.ptr<float>(),
          x_in.dtype != DT::F32);
    });
    return x_in.dtype == DT::F32 ? y : astype(y, x_in.dtype);
  }

  // Entries grouped by expert, so each expert's weight is streamed once for all its rows.
  std::map<int64_t, std::vector<int64_t>> by_expert;
  for (int64_t i = 0; i < nb; ++i) {
    int64_t e = rhs_b.ptr<int64_t>()[i], xi = lhs_b.ptr<int64_t>()[i];
    if (e < 0 || e >= experts)
      fail("[gather_qmm] Index " + std::to_string(e) + " is out of range for " + std::to_string(experts) + " matrices.");
    if (xi < 0 || xi >= x_entries)
      fail("[gather_qmm] Index " + std::to_string(xi) + " is out of range for " + std::to_string(x_entries) +
           " input matrices.");
    by_expert[e].push_back(i);
  }
  const int64_t scale_bytes = int64_t(dt_size(packed.scales.dtype));
  for (const auto& [e, entries] : by_expert) {
    QMatrix me = m;
    me.codes = m.codes + e * m.rows * m.row_bytes;
    me.scales = m.scales + e * m.rows * m.groups * scale_bytes;
    if (m.biases) me.biases = m.biases + e * m.rows * m.groups * scale_bytes;
    const int64_t rows = int64_t(entries.size()) * M;
    Tensor xs = new_tensor(DT::F32, {rows, K});
    Tensor ys = new_tensor(DT::F32, {rows, N});
    for (size_t j = 0; j < entries.size(); ++j) {
      int64_t xi = lhs_b.ptr<int64_t>()[entries[j]];
      std::memcpy(xs.ptr<float>() + int64_t(j) * M * K, xf.data() + xi * M * K, size_t(M * K) * sizeof(float));
    }
    qmm_f32(me, transpose, xs.ptr<float>(), rows, K, ys.ptr<float>(), N, x_in.dtype != DT::F32);
    for (size_t j = 0; j < entries.size(); ++j)
      std::memcpy(y.ptr<float>() + entries[j] * M * N, ys.ptr<float>() + int64_t(j) * M * N,
                  size_t(M * N) * sizeof(float));
  }
  return x_in.dtype == DT::F32 ? y : astype(y, x_in.dtype);
}

}  // namespace tessel::tcr::detail
