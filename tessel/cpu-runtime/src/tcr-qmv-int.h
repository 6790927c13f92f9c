#pragma once
// Decode products (a few rows of x against a transposed affine 4- or 8-bit weight) in integers.
// Each 64 columns of x become a scale and two int8 parts, x ~ scale * (hi * 256 + lo) / 256, so
// the products with the codes run in integers with about 15 bits of x: more than a bf16 or f16
// input holds. The sums over each 8 columns are exact int32s, scaled once per 64 columns in f32;
// the affine biases use exact f32 group sums of x.
//
// 4-bit codes run on any AVX2 machine as 16-bit products (vpmaddwd) of the codes, cut from the
// packed words with shifts and masks only, against x as one int16 hi * 256 + lo; four weight rows
// share each pass over a block of x. 8-bit codes need AVX-512 VNNI (u8 x s8 with hi and lo).

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

#include "tcr-quant.h"
#include "tcr-vec.h"

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#include <immintrin.h>
#define TCR_QMV_INT4 1
#endif
#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VNNI__)
#define TCR_QMV_INT8 1
#endif
#if defined(TCR_QMV_INT4) && defined(TCR_QMV_INT8) && defined(__AVX512VL__)
// 4-bit codes as u8 x s8 dot products (vpdpbusd) against x's hi and lo parts: a third of the
// instructions per code of the 16-bit products, which leave one core short of memory speed.
#define TCR_QMV_VNNI4 1
#endif

namespace tessel::tcr::detail::qint {

// Columns sharing one x scale.
constexpr int64_t kChunk = 64;

// One prepared row of x. For 4-bit codes each 64 columns are one int16 hi * 256 + lo per column,
// stored as four runs of 16: run k holds columns 4i + k, the nibble k of the packed 16-bit word i.
// Where the codes run as u8 x s8 products (TCR_QMV_VNNI4) x is int8 pairs in `hi` instead, split
// by column parity as a code byte holds an even column low and the next column high: each block
// of B columns (B = 128 from an even chunk, 64 for a last chunk left alone) is four runs of B / 2
// bytes, the hi parts of its even columns, of its odd columns, then the lo parts likewise, at
// twice the block's first column. Within a run a chunk's own columns are a contiguous half.
struct XView {
  const int8_t* hi;
  const int8_t* lo;
  const int16_t* x16;
  const float* scale;  // per chunk: the value of one unit of lo (hi counts 256 units)
  const float* gsum;   // per group
};

// Allocates on cache-line boundaries: the kernels read prepared x in 32-byte loads, and with the
// 16-byte alignment of the default allocator half of them straddled two lines.
template <class T>
struct LineAligned {
  using value_type = T;
  LineAligned() = default;
  template <class U>
  LineAligned(const LineAligned<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(64))); }
  void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t(64)); }
  bool operator==(const LineAligned&) const { return true; }
};

// Reused between calls on a thread, so decode steps allocate nothing once warm.
struct XBuffers {
  std::vector<int8_t, LineAligned<int8_t>> hi, lo;
  std::vector<int16_t, LineAligned<int16_t>> x16;
  std::vector<float> scale, gsum;
};

// How a row of x is prepared (XView): int16 runs for the 16-bit products of 4-bit codes, int8
// pairs split by parity for their u8 x s8 products, int8 pairs in column order for 8-bit codes.
enum class XLayout { Runs16, Split, Pairs };

// The layout the products of `bits`-bit codes read on this build.
constexpr XLayout layout_for(int bits) {
#ifdef TCR_QMV_VNNI4
  return bits == 4 ? XLayout::Split : XLayout::Pairs;
#else
  return bits == 4 ? XLayout::Runs16 : XLayout::Pairs;
#endif
}

inline bool supported(const QMatrix& m, int bits) {
  if (m.fmt.kind != QKind::Affine || m.fmt.group % kChunk != 0 || m.cols % kChunk != 0) return false;
#ifdef TCR_QMV_INT4
  if (bits == 4) return true;
#endif
#ifdef TCR_QMV_INT8
  if (bits == 8) return true;
#endif
  (void)bits;
  return false;
}

#if defined(TCR_QMV_INT4) || defined(TCR_QMV_INT8)

// 8 entries (f32, bf16 or f16: x, or a row's scales or biases) from index i, as f32.
inline __m256 load8(const char* x, DT type, int64_t i) {
  switch (type) {
    case DT::BF16: {
      __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 2 * i));
      return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    }
    case DT::F16: return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 2 * i)));
    default: return _mm256_loadu_ps(reinterpret_cast<const float*>(x) + i);
  }
}

// 32 int8s from four vectors of integral f32 values in [-127, 127], in order.
inline __m256i pack_i8(__m256 a, __m256 b, __m256 c, __m256 d) {
  const __m256i ab = _mm256_packs_epi32(_mm256_cvtps_epi32(a), _mm256_cvtps_epi32(b));
  const __m256i cd = _mm256_packs_epi32(_mm256_cvtps_epi32(c), _mm256_cvtps_epi32(d));
  return _mm256_permutevar8x32_epi32(_mm256_packs_epi16(ab, cd), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Stores 64 columns (v[i] holds columns 8i..8i+7 as int32) as four runs of 16 int16s, run k
// holding columns 4i + k in order of i.
inline void store_runs(const __m256i (&v)[8], int16_t* out) {
  // Per 16 columns 16a..16a+15: packing gives the 32-bit pairs (0,1) (2,3) (8,9) (10,11) |
  // (4,5) (6,7) (12,13) (14,15); the permute makes them (0,1) (4,5) (8,9) (12,13) | (2,3) (6,7)
  // (10,11) (14,15), and the byte shuffle 0 4 8 12 1 5 9 13 | 2 6 10 14 3 7 11 15: the four
  // 64-bit quarters are the pieces of runs 0..3.
  const __m256i pairs = _mm256_setr_epi32(0, 4, 2, 6, 1, 5, 3, 7);
  const __m256i bytes = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,  //
                                         0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  __m256i p[4];
  for (int a = 0; a < 4; ++a)
    p[a] = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(_mm256_packs_epi32(v[2 * a], v[2 * a + 1]), pairs), bytes);
  // A 4 x 4 transpose of 64-bit pieces: run k gathers quarter k of p[0..3].
  const __m256i lo01 = _mm256_unpacklo_epi64(p[0], p[1]), hi01 = _mm256_unpackhi_epi64(p[0], p[1]);
  const __m256i lo23 = _mm256_unpacklo_epi64(p[2], p[3]), hi23 = _mm256_unpackhi_epi64(p[2], p[3]);
  __m256i* runs = reinterpret_cast<__m256i*>(out);
  _mm256_storeu_si256(runs + 0, _mm256_permute2x128_si256(lo01, lo23, 0x20));
  _mm256_storeu_si256(runs + 1, _mm256_permute2x128_si256(hi01, hi23, 0x20));
  _mm256_storeu_si256(runs + 2, _mm256_permute2x128_si256(lo01, lo23, 0x31));
  _mm256_storeu_si256(runs + 3, _mm256_permute2x128_si256(hi01, hi23, 0x31));
}

// Sizes b for M rows of x of K columns prepared in `layout` and points views[r] at row r's
// parts; prepare_groups fills them.
inline void prepare_layout(int64_t M, int64_t K, int64_t G, XLayout layout, XBuffers& b, XView* views) {
  const int64_t chunks = K / kChunk, groups = K / G;
  const bool x16 = layout == XLayout::Runs16, split = layout == XLayout::Split;
  b.hi.resize(x16 ? 0 : size_t(M * K * (split ? 2 : 1)));
  b.lo.resize(layout != XLayout::Pairs ? 0 : size_t(M * K));
  b.x16.resize(x16 ? size_t(M * K) : 0);
  b.scale.resize(size_t(M * chunks));
  b.gsum.resize(size_t(M * groups));
  for (int64_t r = 0; r < M; ++r)
    views[r] = XView{x16 ? nullptr : b.hi.data() + r * K * (split ? 2 : 1),
                     layout != XLayout::Pairs ? nullptr : b.lo.data() + r * K,
                     x16 ? b.x16.data() + r * K : nullptr, b.scale.data() + r * chunks, b.gsum.data() + r * groups};
}

// Stores chunk c of a row (hi and lo as 64 int8s each, in column order) into the parity-split
// layout of XView at row (K columns).
inline void store_split(__m256i hi0, __m256i hi1, __m256i lo0, __m256i lo1, int64_t c, int64_t chunks, int8_t* row) {
  // Per 16 bytes: even bytes to the low 8, odd to the high 8; then the 64-bit quarters regrouped
  // so each 32 bytes hold 16 even columns and then 16 odd ones.
  const __m256i parity = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15,  //
                                          0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  auto split = [&](__m256i a, __m256i b, __m256i& even, __m256i& odd) {
    const __m256i sa = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(a, parity), 0xD8);
    const __m256i sb = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(b, parity), 0xD8);
    even = _mm256_permute2x128_si256(sa, sb, 0x20);
    odd = _mm256_permute2x128_si256(sa, sb, 0x31);
  };
  __m256i runs[4];
  split(hi0, hi1, runs[0], runs[1]);
  split(lo0, lo1, runs[2], runs[3]);
  const int64_t first = c & ~int64_t(1);
  const bool pair = first + 1 < chunks;
  int8_t* block = row + 2 * first * kChunk;
  for (int k = 0; k < 4; ++k) {
    int8_t* at = pair ? block + k * kChunk + (c - first) * (kChunk / 2) : block + k * (kChunk / 2);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), runs[k]);
  }
}

// Prepares groups [g0, g1) of row r of x (element type `type`, K columns from xrow) into b, laid
// out by prepare_layout. Groups stand alone, so any split of a row into runs of whole groups gives
// the same bits.
inline void prepare_groups(const void* xrow, DT type, int64_t K, int64_t G, int64_t r, int64_t g0, int64_t g1,
                           XLayout layout, XBuffers& b) {
  const char* xr = static_cast<const char*>(xrow);
  const int64_t chunks = K / kChunk, groups = K / G;
  const __m256 sign = _mm256_set1_ps(-0.0f), top = _mm256_set1_ps(127.0f), bottom = _mm256_set1_ps(-127.0f);
  const __m256 unit = _mm256_set1_ps(256.0f);
  constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  const bool split = layout == XLayout::Split;
  int8_t* hi = layout == XLayout::Runs16 ? nullptr : b.hi.data() + r * K * (split ? 2 : 1);
  int8_t* lo = layout == XLayout::Pairs ? b.lo.data() + r * K : nullptr;
  int16_t* x16 = layout == XLayout::Runs16 ? b.x16.data() + r * K : nullptr;
  float* cs = b.scale.data() + r * chunks;
  float* gs = b.gsum.data() + r * groups;
  __m256 gacc = _mm256_setzero_ps();
  for (int64_t c = g0 * G / kChunk; c < g1 * G / kChunk; ++c) {
    __m256 v[8];
    __m256 mxv = _mm256_setzero_ps();
    for (int i = 0; i < 8; ++i) {
      v[i] = load8(xr, type, c * kChunk + 8 * i);
      mxv = _mm256_max_ps(mxv, _mm256_andnot_ps(sign, v[i]));
      gacc = _mm256_add_ps(gacc, v[i]);
    }
    __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(mxv), _mm256_extractf128_ps(mxv, 1));
    m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
    m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
    const float mx = _mm_cvtss_f32(m4);
    const float inv = mx > 0.0f ? 127.0f / mx : 0.0f;
    cs[c] = mx / (127.0f * 256.0f);
    __m256 h[8], l[8];
    const __m256 scale = _mm256_set1_ps(inv);
    for (int i = 0; i < 8; ++i) {
      const __m256 s = _mm256_mul_ps(v[i], scale);
      h[i] = _mm256_min_ps(_mm256_max_ps(_mm256_round_ps(s, kRound), bottom), top);
      l[i] = _mm256_min_ps(_mm256_max_ps(_mm256_round_ps(_mm256_mul_ps(_mm256_sub_ps(s, h[i]), unit), kRound), bottom),
                           top);
    }
    if (split) {
      store_split(pack_i8(h[0], h[1], h[2], h[3]), pack_i8(h[4], h[5], h[6], h[7]), pack_i8(l[0], l[1], l[2], l[3]),
                  pack_i8(l[4], l[5], l[6], l[7]), c, chunks, hi);
    } else if (layout == XLayout::Runs16) {
      // hi * 256 + lo is exact in f32 and fits an int16.
      __m256i v[8];
      for (int i = 0; i < 8; ++i) v[i] = _mm256_cvtps_epi32(_mm256_fmadd_ps(h[i], unit, l[i]));
      store_runs(v, x16 + c * kChunk);
    } else {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(hi + c * kChunk), pack_i8(h[0], h[1], h[2], h[3]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(hi + c * kChunk + 32), pack_i8(h[4], h[5], h[6], h[7]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(lo + c * kChunk), pack_i8(l[0], l[1], l[2], l[3]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(lo + c * kChunk + 32), pack_i8(l[4], l[5], l[6], l[7]));
    }
    if ((c + 1) * kChunk % G == 0) {
      __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(gacc), _mm256_extractf128_ps(gacc, 1));
      s4 = _mm_hadd_ps(s4, s4);
      s4 = _mm_hadd_ps(s4, s4);
      gs[(c + 1) * kChunk / G - 1] = _mm_cvtss_f32(s4);
      gacc = _mm256_setzero_ps();
    }
  }
}

// Asks for the first `bytes` of the codes of weight rows [n0, n1): each run of rows starts cold.
inline void warm_rows(const QMatrix& m, int64_t n0, int64_t n1, int64_t bytes) {
  const char* first = reinterpret_cast<const char*>(m.row(n0));
  for (int64_t off = 0, warm = std::min(bytes, (n1 - n0) * m.row_bytes); off < warm; off += 64)
    vec::prefetch(first + off);
}

// Asks for the scales and biases of weight rows [n0, n1): streams of their own beside the codes',
// which the hardware prefetcher leaves behind once the codes take its attention.
inline void prefetch_params(const QMatrix& m, int64_t n0, int64_t n1) {
  if (n1 <= n0) return;
  const int64_t size = int64_t(dt_size(m.scale_type)) * m.groups;
  const int64_t first = n0 * size / 64 * 64, end = n1 * size;
  for (const char* base : {m.scales, m.biases})
    if (base)
      for (int64_t off = first; off < end; off += 64) vec::prefetch(base + off);
}

// x prepared by the product's own threads instead of by the caller before the job starts: each
// thread entering the job takes pieces (a run of whole groups of one row) until none are left,
// then waits for the pieces others still hold. A thread only ever waits for pieces a running
// thread has claimed, so one that never joins the job holds nothing up.
class SharedPrep {
 public:
  SharedPrep(const void* x, DT type, int64_t M, int64_t ldx, int64_t K, int64_t G, XLayout layout, XBuffers& b)
      : x_(static_cast<const char*>(x)), type_(type), row_bytes_(ldx * int64_t(dt_size(type))), K_(K), G_(G),
        layout_(layout), b_(b) {
    groups_per_piece_ = std::max<int64_t>(1, kPieceColumns / G);
    pieces_per_row_ = (K / G + groups_per_piece_ - 1) / groups_per_piece_;
    pieces_ = uint32_t(M * pieces_per_row_);
  }

  // Prepares pieces until every one is claimed; true once all of them are done.
  bool take_pieces() {
    if (done_.load(std::memory_order_acquire) == pieces_) return true;
    for (int64_t p; (p = next_.fetch_add(1, std::memory_order_relaxed)) < pieces_;) {
      const int64_t r = p / pieces_per_row_, g0 = p % pieces_per_row_ * groups_per_piece_;
      prepare_groups(x_ + r * row_bytes_, type_, K_, G_, r, g0, std::min(K_ / G_, g0 + groups_per_piece_), layout_, b_);
      if (done_.fetch_add(1, std::memory_order_release) + 1 == pieces_) done_.notify_all();
    }
    return done_.load(std::memory_order_acquire) == pieces_;
  }

  // Waits for the pieces other threads hold. A piece takes well under a microsecond; a wait much
  // longer than that means its thread lost its core, and sleeping gives ours to it.
  void wait() const {
    for (int spins = 0; spins < kSpins; ++spins) {
      if (done_.load(std::memory_order_acquire) >= pieces_) return;
      _mm_pause();
    }
    for (uint32_t d; (d = done_.load(std::memory_order_acquire)) < pieces_;) done_.wait(d, std::memory_order_acquire);
  }

 private:
  // About this many columns per piece: a fraction of a microsecond of work.
  static constexpr int64_t kPieceColumns = 256;
  // Pauses before a waiting thread goes to sleep: some tens of microseconds.
  static constexpr int kSpins = 2048;

  const char* x_;
  DT type_;
  int64_t row_bytes_, K_, G_;
  XLayout layout_;
  XBuffers& b_;
  int64_t groups_per_piece_, pieces_per_row_;
  uint32_t pieces_;
  alignas(64) std::atomic<int64_t> next_{0};
  alignas(64) std::atomic<uint32_t> done_{0};
};

#endif

#ifdef TCR_QMV_INT4

// Sum over each 8 columns of one 64-column chunk of codes . x, in 8 int32 lanes (lane j: columns
// 8j..8j+7). q[k] holds nibble k of each packed 16-bit word; x the chunk's four runs of int16.
// Codes are at most 15 and |x| below 2^15, so the sums stay exact and below 2^24 (exact as f32).
inline __m256i dot64(const __m256i (&q)[4], const __m256i (&x)[4]) {
  const __m256i a = _mm256_add_epi32(_mm256_madd_epi16(q[0], x[0]), _mm256_madd_epi16(q[1], x[1]));
  const __m256i b = _mm256_add_epi32(_mm256_madd_epi16(q[2], x[2]), _mm256_madd_epi16(q[3], x[3]));
  return _mm256_add_epi32(a, b);
}

// f(std::integral_constant<DT, T>) for the type T of m's scales and biases (bf16, f16, f32).
template <class F>
void with_param_type(const QMatrix& m, F&& f) {
  switch (m.scale_type) {
    case DT::BF16: f(std::integral_constant<DT, DT::BF16>{}); break;
    case DT::F16: f(std::integral_constant<DT, DT::F16>{}); break;
    default: f(std::integral_constant<DT, DT::F32>{}); break;
  }
}

// Groups handled per block: their combined scales stay in a small stack array.
constexpr int64_t kBlockChunks = 32;

// Per chunk c0 + c of the block (c < cn) and weight row n + w * step: the row's group scale
// times x row r's chunk scale.
template <int R, int W, DT S>
void block_scales(const QMatrix& m, const XView* xv, int64_t n, int64_t c0, int64_t cn,
                  float (&sx)[R][W][kBlockChunks], int64_t step = 1) {
  const int64_t cpg = m.fmt.group / kChunk, G = m.groups;
  for (int w = 0; w < W; ++w) {
    int64_t c = 0;
    if (cpg == 1) {
      for (; c + 8 <= cn; c += 8) {
        __m256 s = load8(m.scales, S, (n + w * step) * G + c0 + c);
        for (int r = 0; r < R; ++r)
          _mm256_store_ps(&sx[r][w][c], _mm256_mul_ps(s, _mm256_loadu_ps(xv[r].scale + c0 + c)));
      }
    }
    for (; c < cn; ++c) {
      const float s = m.scale(n + w * step, (c0 + c) / cpg);
      for (int r = 0; r < R; ++r) sx[r][w][c] = s * xv[r].scale[c0 + c];
    }
  }
}

// Adds the affine biases against x's group sums to the lanes of each of the W rows' sums (acc)
// and stores them as y[r][n + w * step - ybase].
template <int R, int W, DT S>
void finish_rows4(const QMatrix& m, const XView* xv, int64_t n, const __m256 (&acc)[R][W], float* const* y,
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

// dot_rows4 with the scales and biases of type S.
template <int R, int W, DT S>
void dot_rows4_typed(const QMatrix& m, const XView* xv, int64_t n0, int64_t n1, float* const* y, int64_t ybase) {
  const int64_t chunks = m.cols / kChunk;
  const __m256i nib = _mm256_set1_epi16(0x000F);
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
      alignas(32) float sx[R][W][kBlockChunks];
      block_scales<R, W, S>(m, xv, n, c0, cn, sx);
      const uint8_t* rows[W];
      for (int w = 0; w < W; ++w) rows[w] = m.row(n + w) + c0 * kChunk / 2;
      const int16_t* xs[R];
      for (int r = 0; r < R; ++r) xs[r] = xv[r].x16 + c0 * kChunk;
      for (int64_t c = 0; c < cn; ++c) {
        const int64_t col = c * kChunk;
        // Loaded once for the W weight rows.
        __m256i xc[R][4];
        for (int r = 0; r < R; ++r)
          for (int k = 0; k < 4; ++k)
            xc[r][k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xs[r] + col) + k);
        for (int w = 0; w < W; ++w) {
          vec::prefetch(reinterpret_cast<const char*>(rows[w] + col / 2) + ahead);
          const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[w] + col / 2));
          const __m256i q[4] = {_mm256_and_si256(b, nib), _mm256_and_si256(_mm256_srli_epi16(b, 4), nib),
                                _mm256_and_si256(_mm256_srli_epi16(b, 8), nib), _mm256_srli_epi16(b, 12)};
          for (int r = 0; r < R; ++r) {
            const __m256 v = _mm256_cvtepi32_ps(dot64(q, xc[r]));
            acc[r][w] = _mm256_fmadd_ps(v, _mm256_broadcast_ss(&sx[r][w][c]), acc[r][w]);
          }
        }
      }
    }
    finish_rows4<R, W, S>(m, xv, n, acc, y, ybase);
  }
  if constexpr (W > 1) {
    if (n < n1) dot_rows4_typed<R, 1, S>(m, xv, n, n1, y, ybase);
  }
}

// y[r][n - ybase] for weight rows [n0, n1) and R prepared rows of x; W weight rows share each
// pass over the x block.
template <int R, int W>
void dot_rows4(const QMatrix& m, const XView* xv, int64_t n0, int64_t n1, float* const* y, int64_t ybase) {
  with_param_type(m, [&](auto s) { dot_rows4_typed<R, W, decltype(s)::value>(m, xv, n0, n1, y, ybase); });
}

// One row of x against weight rows [n0, n1) read as W runs far apart: pass i takes row
// n0 + w * L + i of each run w (L = (n1 - n0) / W), and the rows left over after the runs go one
// at a time. A core of an AVX2 machine streams one run of memory at about half the rate it
// reaches over four runs of their own pages, each asked for a short way ahead: the hardware
// keeps more line fills in flight. Every weight row's sums are dot_rows4's, bit for bit, whichever
// rows share its pass.
template <int W, DT S>
void dot_row4_runs_typed(const QMatrix& m, const XView& xv, int64_t n0, int64_t n1, float* y, int64_t ybase) {
  // How far ahead each run asks for its codes: the runs together keep about a couple of KiB
  // asked for; much more evicts lines before they are read.
  constexpr int64_t kRunAhead = 512;
  const int64_t L = (n1 - n0) / W;
  if (L < 2) return dot_rows4_typed<1, 1, S>(m, &xv, n0, n1, &y, ybase);
  const int64_t chunks = m.cols / kChunk;
  const __m256i nib = _mm256_set1_epi16(0x000F);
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
      alignas(32) float sx[1][W][kBlockChunks];
      block_scales<1, W, S>(m, &xv, n, c0, cn, sx, L);
      const uint8_t* rows[W];
      for (int w = 0; w < W; ++w) rows[w] = m.row(n + w * L) + c0 * kChunk / 2;
      const int16_t* xs = xv.x16 + c0 * kChunk;
      for (int64_t c = 0; c < cn; ++c) {
        const int64_t col = c * kChunk;
        __m256i xc[4];
        for (int k = 0; k < 4; ++k) xc[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xs + col) + k);
        for (int w = 0; w < W; ++w) {
          const char* at = reinterpret_cast<const char*>(rows[w] + col / 2);
          vec::prefetch(at + kRunAhead);
          const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
          const __m256i q[4] = {_mm256_and_si256(b, nib), _mm256_and_si256(_mm256_srli_epi16(b, 4), nib),
                                _mm256_and_si256(_mm256_srli_epi16(b, 8), nib), _mm256_srli_epi16(b, 12)};
          const __m256 v = _mm256_cvtepi32_ps(dot64(q, xc));
          acc[0][w] = _mm256_fmadd_ps(v, _mm256_broadcast_ss(&sx[0][w][c]), acc[0][w]);
        }
      }
    }
    finish_rows4<1, W, S>(m, &xv, n, acc, &y, ybase, L);
  }
  if (n0 + W * L < n1) dot_rows4_typed<1, 1, S>(m, &xv, n0 + W * L, n1, &y, ybase);
}

// dot_row4_runs_typed for m's scale type.
template <int W>
void dot_row4_runs(const QMatrix& m, const XView& xv, int64_t n0, int64_t n1, float* y, int64_t ybase) {
  with_param_type(m, [&](auto s) { dot_row4_runs_typed<W, decltype(s)::value>(m, xv, n0, n1, y, ybase); });
}

#endif

#ifdef TCR_QMV_INT8

// hi * 256 + lo of one block of dot products, as f32.
inline __m512 combine(__m512i ih, __m512i il) {
  return _mm512_cvtepi32_ps(_mm512_add_epi32(_mm512_slli_epi32(ih, 8), il));
}

// 16 affine parameters (scales or biases) from index i, as f32.
inline __m512 load_params16(const char* base, DT type, int64_t i) {
  switch (type) {
    case DT::BF16: {
      __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base) + i / 16);
      return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
    }
    case DT::F16:
      return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(base) + i / 16));
    default: return _mm512_loadu_ps(reinterpret_cast<const float*>(base) + i);
  }
}

// Per weight row n: sx[r * chunks + c] = its scale for chunk c times x row r's chunk scale, and
// bias[r] = the affine biases against x row r's group sums.
template <int R>
void row_params(const QMatrix& m, int64_t n, const XView* xv, int64_t chunks, float* sx, float* bias) {
  const int64_t cpg = m.fmt.group / kChunk, G = m.groups;
  int64_t g = 0;
  if (cpg == 1 && G % 16 == 0) {
    // One chunk per group: scales, biases and x's chunk values line up lane for lane.
    __m512 bacc[R];
    for (int r = 0; r < R; ++r) bacc[r] = _mm512_setzero_ps();
    for (; g < G; g += 16) {
      __m512 s = load_params16(m.scales, m.scale_type, n * G + g);
      __m512 b = load_params16(m.biases, m.scale_type, n * G + g);
      for (int r = 0; r < R; ++r) {
        _mm512_storeu_ps(sx + r * chunks + g, _mm512_mul_ps(s, _mm512_loadu_ps(xv[r].scale + g)));
        bacc[r] = _mm512_fmadd_ps(b, _mm512_loadu_ps(xv[r].gsum + g), bacc[r]);
      }
    }
    for (int r = 0; r < R; ++r) bias[r] = _mm512_reduce_add_ps(bacc[r]);
    return;
  }
  for (int r = 0; r < R; ++r) bias[r] = 0.0f;
  for (; g < G; ++g) {
    float s = m.scale(n, g), b = m.bias(n, g);
    for (int r = 0; r < R; ++r) {
      for (int64_t c = g * cpg; c < (g + 1) * cpg; ++c) sx[r * chunks + c] = s * xv[r].scale[c];
      // One rounding per term whatever R is: left to the compiler, a multiply and an add in one
      // instantiation became a fused one in another, and a row's bits hung on its neighbours.
      bias[r] = std::fma(b, xv[r].gsum[g], bias[r]);
    }
  }
}

// y[r][n - ybase] for 8-bit weight rows [n0, n1) and R prepared rows of x.
template <int R>
void dot_rows8(const QMatrix& m, const XView* xv, int64_t n0, int64_t n1, float* const* y, int64_t ybase) {
  const int64_t K = m.cols, chunks = K / kChunk;
  const __m512i zero = _mm512_setzero_si512();
  thread_local std::vector<float> sx_buf;
  sx_buf.resize(size_t(R * chunks));
  float* sx = sx_buf.data();
  for (int64_t n = n0; n < n1; ++n) {
    const uint8_t* row = m.row(n);
    float bias[R];
    row_params<R>(m, n, xv, chunks, sx, bias);
    __m512 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
    for (int64_t c = 0; c < chunks; ++c) {
      __m512i w = _mm512_loadu_si512(row + c * kChunk);
      for (int r = 0; r < R; ++r) {
        __m512i ih = _mm512_dpbusd_epi32(zero, w, _mm512_loadu_si512(xv[r].hi + c * kChunk));
        __m512i il = _mm512_dpbusd_epi32(zero, w, _mm512_loadu_si512(xv[r].lo + c * kChunk));
        acc[r] = _mm512_fmadd_ps(combine(ih, il), _mm512_set1_ps(sx[r * chunks + c]), acc[r]);
      }
    }
    for (int r = 0; r < R; ++r) y[r][n - ybase] = _mm512_reduce_add_ps(acc[r]) + bias[r];
  }
}

#endif

}  // namespace tessel::tcr::detail::qint
