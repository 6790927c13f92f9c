#pragma once
// Decode products (a few rows of x against a transposed affine 4- or 8-bit weight) in integers.
// Each 64 columns of x become a scale and two int8 parts, x ~ scale * (hi * 256 + lo) / 256, so
// the products with the codes run in integers with about 15 bits of x: more than a bf16 or f16
// input holds. Each chunk of 64 columns gives 8 exact int32 lane sums (4-bit codes: lane j sums
// columns 8j..8j+7; 8-bit codes: columns 4j..4j+3 and 32+4j..32+4j+3), scaled in f32 by the
// chunk's x scale times its group's scale (groups of 32: lanes 0-3 by the first group's, 4-7 by
// the second's); the affine biases use exact f32 group sums of x.
//
// Any AVX2 machine runs them as 16-bit products (vpmaddwd) of the codes, cut from the packed
// words with shifts and masks only, against x as one int16 hi * 256 + lo per column; four weight
// rows share each pass over a block of x. With AVX-512 VNNI the codes meet hi and lo as u8 x s8
// dot products instead. Every form forms the same lane sums and runs the same float steps on
// them, so a product has the same bits whatever the machine.
//
// Here: the layouts of prepared x and their preparation, shared by the threads of a product;
// the kernels over weight rows are in tcr-qmv-rows.h, tcr-qmv-few.h and tcr-qmv-vnni4.h.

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
// 16-bit integer products of 4- and 8-bit codes.
#define TCR_QMV_INT16 1
#endif
#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VNNI__)
// u8 x s8 products of 8-bit codes.
#define TCR_QMV_INT8 1
#endif
#if defined(TCR_QMV_INT16) && defined(TCR_QMV_INT8) && defined(__AVX512VL__)
// 4-bit codes as u8 x s8 dot products (vpdpbusd) against x's hi and lo parts: a third of the
// instructions per code of the 16-bit products, which leave one core short of memory speed.
#define TCR_QMV_VNNI4 1
#endif

namespace tessel::tcr::detail::qint {

// Columns sharing one x scale.
constexpr int64_t kChunk = 64;

// One prepared row of x. For 4-bit codes each 64 columns are one int16 hi * 256 + lo per column,
// stored as four runs of 16: run k holds columns 4i + k, the nibble k of the packed 16-bit word i.
// For 8-bit codes each 32 columns are the int16s of their 16 even columns, then of their 16 odd
// ones: the low and high bytes of the packed 16-bit words. Where the codes run as u8 x s8 products (TCR_QMV_VNNI4) x is int8 pairs in `hi` instead, split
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
// pairs split by parity for their u8 x s8 products, int8 pairs in column order for the u8 x s8
// products of 8-bit codes, int16s split by parity for their 16-bit products.
enum class XLayout { Runs16, Split, Pairs, Parity16 };

// The layout the products of `bits`-bit codes read on this build.
constexpr XLayout layout_for(int bits) {
#if defined(TCR_QMV_VNNI4)
  return bits == 4 ? XLayout::Split : XLayout::Pairs;
#elif defined(TCR_QMV_INT8)
  return bits == 4 ? XLayout::Runs16 : XLayout::Pairs;
#else
  return bits == 4 ? XLayout::Runs16 : XLayout::Parity16;
#endif
}

// Whether the layout holds x as int16s (x16) rather than as int8 pairs (hi, lo).
constexpr bool holds_x16(XLayout layout) { return layout == XLayout::Runs16 || layout == XLayout::Parity16; }

// Groups of 32 columns: two to a chunk, so each half of a chunk's lanes has its own scale. Only
// 4-bit lanes keep to one half; an 8-bit lane sums columns of both.
inline bool half_chunk_groups(const QMatrix& m) { return m.fmt.group == kChunk / 2; }

inline bool supported(const QMatrix& m, int bits) {
  if (m.fmt.kind != QKind::Affine || m.cols % kChunk != 0) return false;
  if (m.fmt.group % kChunk != 0 && !(bits == 4 && half_chunk_groups(m))) return false;
#ifdef TCR_QMV_INT16
  if (bits == 4 || bits == 8) return true;
#endif
  (void)bits;
  return false;
}

#if defined(TCR_QMV_INT16) || defined(TCR_QMV_INT8)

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

// Stores 64 columns (v[i] holds columns 8i..8i+7 as int32) as int16s, each 32 columns as their
// 16 even columns and then their 16 odd ones.
inline void store_parity(const __m256i (&v)[8], int16_t* out) {
  // Per 8 int16s: the even ones to the low 64 bits, the odd ones to the high 64 bits.
  const __m256i parity = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,  //
                                          0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  for (int h = 0; h < 2; ++h) {
    // Packing gives columns 0-3 8-11 | 4-7 12-15 in 64-bit quarters; the permute puts them in order.
    const __m256i a = _mm256_permute4x64_epi64(_mm256_packs_epi32(v[4 * h], v[4 * h + 1]), 0xD8);
    const __m256i b = _mm256_permute4x64_epi64(_mm256_packs_epi32(v[4 * h + 2], v[4 * h + 3]), 0xD8);
    // Each: the even columns of its 16, then the odd ones.
    const __m256i sa = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(a, parity), 0xD8);
    const __m256i sb = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(b, parity), 0xD8);
    __m256i* half = reinterpret_cast<__m256i*>(out + 32 * h);
    _mm256_storeu_si256(half, _mm256_permute2x128_si256(sa, sb, 0x20));
    _mm256_storeu_si256(half + 1, _mm256_permute2x128_si256(sa, sb, 0x31));
  }
}

// Sizes b for M rows of x of K columns prepared in `layout` and points views[r] at row r's
// parts; prepare_groups fills them.
inline void prepare_layout(int64_t M, int64_t K, int64_t G, XLayout layout, XBuffers& b, XView* views) {
  const int64_t chunks = K / kChunk, groups = K / G;
  const bool x16 = holds_x16(layout), split = layout == XLayout::Split;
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
// the same bits; groups of 32 come in the pairs that share a chunk (g0 and g1 even).
inline void prepare_groups(const void* xrow, DT type, int64_t K, int64_t G, int64_t r, int64_t g0, int64_t g1,
                           XLayout layout, XBuffers& b) {
  const char* xr = static_cast<const char*>(xrow);
  const int64_t chunks = K / kChunk, groups = K / G;
  const __m256 sign = _mm256_set1_ps(-0.0f), top = _mm256_set1_ps(127.0f), bottom = _mm256_set1_ps(-127.0f);
  const __m256 unit = _mm256_set1_ps(256.0f);
  constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  const bool split = layout == XLayout::Split;
  int8_t* hi = holds_x16(layout) ? nullptr : b.hi.data() + r * K * (split ? 2 : 1);
  int8_t* lo = layout == XLayout::Pairs ? b.lo.data() + r * K : nullptr;
  int16_t* x16 = holds_x16(layout) ? b.x16.data() + r * K : nullptr;
  float* cs = b.scale.data() + r * chunks;
  float* gs = b.gsum.data() + r * groups;
  __m256 gacc = _mm256_setzero_ps();
  // The sum of the group ending at column `end`, from the lanes of gacc, which then start over.
  auto close_group = [&](int64_t end) {
    __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(gacc), _mm256_extractf128_ps(gacc, 1));
    s4 = _mm_hadd_ps(s4, s4);
    s4 = _mm_hadd_ps(s4, s4);
    gs[end / G - 1] = _mm_cvtss_f32(s4);
    gacc = _mm256_setzero_ps();
  };
  for (int64_t c = g0 * G / kChunk; c < g1 * G / kChunk; ++c) {
    __m256 v[8];
    __m256 mxv = _mm256_setzero_ps();
    for (int i = 0; i < 8; ++i) {
      v[i] = load8(xr, type, c * kChunk + 8 * i);
      mxv = _mm256_max_ps(mxv, _mm256_andnot_ps(sign, v[i]));
      gacc = _mm256_add_ps(gacc, v[i]);
      if (G < kChunk && (8 * i + 8) % G == 0) close_group(c * kChunk + 8 * i + 8);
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
    } else if (holds_x16(layout)) {
      // hi * 256 + lo is exact in f32 and fits an int16.
      __m256i v[8];
      for (int i = 0; i < 8; ++i) v[i] = _mm256_cvtps_epi32(_mm256_fmadd_ps(h[i], unit, l[i]));
      if (layout == XLayout::Runs16) store_runs(v, x16 + c * kChunk);
      else store_parity(v, x16 + c * kChunk);
    } else {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(hi + c * kChunk), pack_i8(h[0], h[1], h[2], h[3]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(hi + c * kChunk + 32), pack_i8(h[4], h[5], h[6], h[7]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(lo + c * kChunk), pack_i8(l[0], l[1], l[2], l[3]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(lo + c * kChunk + 32), pack_i8(l[4], l[5], l[6], l[7]));
    }
    if (G >= kChunk && (c + 1) * kChunk % G == 0) close_group((c + 1) * kChunk);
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

}  // namespace tessel::tcr::detail::qint
