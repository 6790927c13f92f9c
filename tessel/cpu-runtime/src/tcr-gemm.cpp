#include "tcr-gemm.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "tcr-gemm-bf16.h"
#include "tcr-half-x8.h"
#include "tcr-tensor.h"
#include "tcr-thread-pool.h"

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#include <immintrin.h>
#define TCR_GEMM_AVX2 1
#endif

namespace tessel::tcr::detail {

std::optional<GemmWeight> gemm_weight(const QMatrix& m) {
  if (m.fmt.kind != QKind::Affine || m.fmt.group % 8 != 0) return std::nullopt;
  if (m.fmt.bits == 4) return GemmWeight{GemmWeight::Kind::Affine4, nullptr, 0, &m};
  if (m.fmt.bits == 8) return GemmWeight{GemmWeight::Kind::Affine8, nullptr, 0, &m};
  return std::nullopt;
}

std::optional<GemmWeight> gemm_weight(DT dtype, const void* data, int64_t ld) {
  switch (dtype) {
    case DT::F32:
      return GemmWeight{GemmWeight::Kind::F32, data, ld, nullptr};
    case DT::BF16:
      return GemmWeight{GemmWeight::Kind::BF16, data, ld, nullptr};
    case DT::F16:
      return GemmWeight{GemmWeight::Kind::F16, data, ld, nullptr};
    default:
      return std::nullopt;
  }
}

#ifdef TCR_GEMM_AVX2

namespace {

// The micro-kernel's tile of C: kRows rows of A broadcast against kCols columns of W held as
// three vectors, 12 accumulators of the 16 ymm registers. Against a tile of 6 rows by two
// vectors it loads one value fewer per twelve multiply-adds, which keeps the loads from
// slowing the multiply-adds down, most of all when every core of the machine is busy.
constexpr int64_t kRows = 4;
constexpr int64_t kCols = 24;
// Depth of one pass: a packed weight panel of kDepth x panel columns stays in L2 while every
// row of the task runs over it.
constexpr int64_t kDepth = 256;
// Column panels of a task: up to 120 columns, whose packed values (120 KiB at full depth) share
// L2 with a sub-block of rows (below), the partial sums and the weight rows being packed; a
// panel twice as wide fills L2 with these alone.
constexpr int64_t kMaxPanel = 5 * kCols;
// A task takes 1 / (kShareDivisor x threads) of the work left.
constexpr int64_t kShareDivisor = 2;
// Row blocks of a task that takes part of the rows: at least 64 rows, so packing the task's
// panel costs a few percent of running it.
constexpr int64_t kMinPartBlocks = 16;
// Row blocks run against one weight micro-panel while it sits in L1: 144 rows, whose packed
// values (144 KiB at full depth) stay in L2 for the next micro-panel.
constexpr int64_t kSubBlocks = 36;
// The fewest rows and columns of C the packed product takes: below them the other products win.
// A tile the shape leaves part empty runs whole on zeros and keeps only its live values.
constexpr int64_t kFewestRows = 6;
constexpr int64_t kFewestCols = 16;
// Rows packed per pass: 2048 rows of a 4096-deep product are 32 MiB.
constexpr int64_t kMaxRows = 2048;

// c (kRows x kCols, ldc) = a . b over kc, or c_in (ld_in) + a . b when `Accumulate`, each
// element's terms added in order of k. a holds kRows values per k, b kCols values per k. The
// rows `ahead` floats past a (the next row block at the same depth) are fetched into L1 as a is
// read, so the next call starts on warm rows.
template <bool Accumulate>
inline void kernel(int64_t kc, const float* a, const float* b, const float* c_in, int64_t ld_in, float* c,
                   int64_t ldc, int64_t ahead) {
  __m256 c00, c01, c02, c10, c11, c12, c20, c21, c22, c30, c31, c32;
  if constexpr (Accumulate) {
    c00 = _mm256_loadu_ps(c_in), c01 = _mm256_loadu_ps(c_in + 8), c02 = _mm256_loadu_ps(c_in + 16);
    c_in += ld_in;
    c10 = _mm256_loadu_ps(c_in), c11 = _mm256_loadu_ps(c_in + 8), c12 = _mm256_loadu_ps(c_in + 16);
    c_in += ld_in;
    c20 = _mm256_loadu_ps(c_in), c21 = _mm256_loadu_ps(c_in + 8), c22 = _mm256_loadu_ps(c_in + 16);
    c_in += ld_in;
    c30 = _mm256_loadu_ps(c_in), c31 = _mm256_loadu_ps(c_in + 8), c32 = _mm256_loadu_ps(c_in + 16);
  } else {
    c00 = c01 = c02 = c10 = c11 = c12 = c20 = c21 = c22 = c30 = c31 = c32 = _mm256_setzero_ps();
  }
#pragma GCC unroll 4
  for (int64_t k = 0; k < kc; ++k) {
    const __m256 b0 = _mm256_loadu_ps(b), b1 = _mm256_loadu_ps(b + 8), b2 = _mm256_loadu_ps(b + 16);
    __m256 x = _mm256_broadcast_ss(a);
    c00 = _mm256_fmadd_ps(x, b0, c00), c01 = _mm256_fmadd_ps(x, b1, c01), c02 = _mm256_fmadd_ps(x, b2, c02);
    x = _mm256_broadcast_ss(a + 1);
    c10 = _mm256_fmadd_ps(x, b0, c10), c11 = _mm256_fmadd_ps(x, b1, c11), c12 = _mm256_fmadd_ps(x, b2, c12);
    x = _mm256_broadcast_ss(a + 2);
    c20 = _mm256_fmadd_ps(x, b0, c20), c21 = _mm256_fmadd_ps(x, b1, c21), c22 = _mm256_fmadd_ps(x, b2, c22);
    x = _mm256_broadcast_ss(a + 3);
    c30 = _mm256_fmadd_ps(x, b0, c30), c31 = _mm256_fmadd_ps(x, b1, c31), c32 = _mm256_fmadd_ps(x, b2, c32);
    _mm_prefetch(reinterpret_cast<const char*>(a + ahead), _MM_HINT_T0);
    a += kRows;
    b += kCols;
  }
  _mm256_storeu_ps(c, c00), _mm256_storeu_ps(c + 8, c01), _mm256_storeu_ps(c + 16, c02);
  c += ldc;
  _mm256_storeu_ps(c, c10), _mm256_storeu_ps(c + 8, c11), _mm256_storeu_ps(c + 16, c12);
  c += ldc;
  _mm256_storeu_ps(c, c20), _mm256_storeu_ps(c + 8, c21), _mm256_storeu_ps(c + 16, c22);
  c += ldc;
  _mm256_storeu_ps(c, c30), _mm256_storeu_ps(c + 8, c31), _mm256_storeu_ps(c + 16, c32);
}

// Where finished tiles go: C's rows as stored, f32, bf16 or f16.
struct Out {
  DT type;
  char* base;
  int64_t ld;  // elements
  int64_t size;  // bytes per element
  char* at(int64_t m, int64_t n) const { return base + (m * ld + n) * size; }
};

// One tile of C at (m0, n0), (rows x cols) <= (kRows x kCols), from the partial sums `sums` (a
// whole tile, ld kCols; none on the first pass). Full f32 tiles are written in place; other
// tiles go through a full-size copy, so the kernel never writes outside C, and are rounded to
// C's type on the way out.
void finish_tile(int64_t kc, const float* a, const float* b, const float* sums, const Out& c, int64_t m0, int64_t n0,
                 int64_t rows, int64_t cols, int64_t ahead) {
  if (c.type == DT::F32 && rows == kRows && cols == kCols) {
    float* dst = reinterpret_cast<float*>(c.at(m0, n0));
    if (sums)
      kernel<true>(kc, a, b, sums, kCols, dst, c.ld, ahead);
    else
      kernel<false>(kc, a, b, nullptr, 0, dst, c.ld, ahead);
    return;
  }
  alignas(32) float part[kRows * kCols];
  if (sums)
    kernel<true>(kc, a, b, sums, kCols, part, kCols, ahead);
  else
    kernel<false>(kc, a, b, nullptr, 0, part, kCols, ahead);
  for (int64_t r = 0; r < rows; ++r) {
    const float* src = part + r * kCols;
    char* dst = c.at(m0 + r, n0);
    if (cols == kCols) {
      for (int64_t h = 0; h < kCols; h += 8) x8::store(c.type, dst, h, _mm256_load_ps(src + h));
    } else {
      convert(DT::F32, src, 1, c.type, dst, cols);
    }
  }
}

inline void transpose8(__m256 r[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(s0, s4, 0x20), r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  r[2] = _mm256_permute2f128_ps(s2, s6, 0x20), r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  r[4] = _mm256_permute2f128_ps(s0, s4, 0x31), r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  r[6] = _mm256_permute2f128_ps(s2, s6, 0x31), r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// Eight values of a row of A as f32 (16-bit values widen exactly), and one value.
inline __m256 row8(const float* p) { return _mm256_loadu_ps(p); }
inline __m256 row8(const bf16_t* p) {
  const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
}
inline __m256 row8(const f16_t* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
inline float row1(const float* p) { return *p; }
inline float row1(const bf16_t* p) { return bf16_bits_to_f32(p->bits); }
inline float row1(const f16_t* p) { return f16_bits_to_f32(p->bits); }

// kRows full rows of A (K values each, lda apart) as one micro-panel: eight depths at a time
// through an 8 x 8 transpose whose spare rows are zeros; each depth keeps the first kRows lanes.
template <class T>
void pack_row_block(int64_t K, const T* a, int64_t lda, float* dst) {
  static_assert(kRows == 4, "each depth of a row block is one 128-bit store");
  const int64_t k8 = K / 8 * 8;
  for (int64_t k = 0; k < k8; k += 8) {
    __m256 r[8];
    for (int64_t i = 0; i < kRows; ++i) r[i] = row8(a + i * lda + k);
    for (int64_t i = kRows; i < 8; ++i) r[i] = _mm256_setzero_ps();
    transpose8(r);
    float* d = dst + k * kRows;
    for (int64_t i = 0; i < 8; ++i) _mm_storeu_ps(d + i * kRows, _mm256_castps256_ps128(r[i]));
  }
  for (int64_t k = k8; k < K; ++k)
    for (int64_t i = 0; i < kRows; ++i) dst[k * kRows + i] = row1(a + i * lda + k);
}

// Row block `blk` of A as a micro-panel: rows [blk kRows, (blk + 1) kRows) as kRows values per
// k (zeros past M), K values deep.
template <class T>
void pack_block(int64_t M, int64_t K, const void* rows, int64_t lda, int64_t blk, float* dst) {
  const T* A = static_cast<const T*>(rows);
  const int64_t r0 = blk * kRows, live = std::min(kRows, M - r0);
  if (live == kRows) return pack_row_block(K, A + r0 * lda, lda, dst);
  std::fill(dst, dst + kRows * K, 0.0f);
  for (int64_t r = 0; r < live; ++r) {
    const T* src = A + (r0 + r) * lda;
    for (int64_t k = 0; k < K; ++k) dst[k * kRows + r] = row1(src + k);
  }
}

// The rows of A as micro-panels, each block packed by the first thread whose task reaches it.
// The product's threads all begin on the first rows, so they share packing those out and run
// on them at once, with no job of its own and no wait for the last rows to be packed.
class PackedRows {
 public:
  PackedRows(int64_t M, int64_t K, DT type, const void* A, int64_t lda)
      : M_(M), K_(K), A_(A), lda_(lda), blocks_((M + kRows - 1) / kRows), panels_(blocks_ * kRows * K),
        state_(new std::atomic<uint8_t>[size_t(blocks_)]), pack_(packer(type)) {
    for (int64_t b = 0; b < blocks_; ++b) state_[size_t(b)].store(kUnpacked, std::memory_order_relaxed);
  }

  int64_t blocks() const { return blocks_; }

  // The micro-panels, once blocks [b0, b1) are packed: this thread packs those nobody has taken
  // and waits for the ones others are packing.
  const float* ready(int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) {
      uint8_t expected = kUnpacked;
      if (state_[size_t(b)].load(std::memory_order_acquire) != kUnpacked ||
          !state_[size_t(b)].compare_exchange_strong(expected, kPacking, std::memory_order_acquire))
        continue;
      pack_(M_, K_, A_, lda_, b, panels_.data() + b * kRows * K_);
      state_[size_t(b)].store(kPacked, std::memory_order_release);
    }
    for (int64_t b = b0; b < b1; ++b)
      for (int spins = 0; state_[size_t(b)].load(std::memory_order_acquire) != kPacked; ++spins) {
        _mm_pause();
        // The thread packing it may have lost its core to a neighbour of ours.
        if (spins >= kSpinsBeforeYield) std::this_thread::yield();
      }
    return panels_.data();
  }

 private:
  using PackBlock = void (*)(int64_t, int64_t, const void*, int64_t, int64_t, float*);
  static PackBlock packer(DT type) {
    switch (type) {
      case DT::BF16:
        return pack_block<bf16_t>;
      case DT::F16:
        return pack_block<f16_t>;
      default:
        return pack_block<float>;
    }
  }
  static constexpr uint8_t kUnpacked = 0, kPacking = 1, kPacked = 2;
  static constexpr int kSpinsBeforeYield = 4096;

  int64_t M_, K_;
  const void* A_;
  int64_t lda_, blocks_;
  Scratch panels_;
  std::unique_ptr<std::atomic<uint8_t>[]> state_;
  PackBlock pack_;
};

// Values [k, k + 8) of one weight row as f32; affine values are code * scale + bias in one
// fused step, as dequantization forms them.
template <GemmWeight::Kind Kind>
inline __m256 load8(const uint8_t* row, int64_t k, __m256 scale, __m256 bias) {
  using K = GemmWeight::Kind;
  if constexpr (Kind == K::F32) {
    return _mm256_loadu_ps(reinterpret_cast<const float*>(row) + k);
  } else if constexpr (Kind == K::BF16) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * k));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  } else if constexpr (Kind == K::F16) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * k)));
  } else {
    __m128i bytes;
    if constexpr (Kind == K::Affine4) {
      uint32_t word;
      std::memcpy(&word, row + k / 2, sizeof(word));
      const __m128i x = _mm_cvtsi32_si128(int(word));
      const __m128i lo = _mm_and_si128(x, _mm_set1_epi8(0x0F));
      const __m128i hi = _mm_and_si128(_mm_srli_epi16(x, 4), _mm_set1_epi8(0x0F));
      bytes = _mm_unpacklo_epi8(lo, hi);
    } else {
      bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + k));
    }
    return _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)), scale, bias);
  }
}

// Bits of one stored value of a weight kind.
constexpr int64_t value_bits(GemmWeight::Kind kind) {
  switch (kind) {
    case GemmWeight::Kind::F32:
      return 32;
    case GemmWeight::Kind::BF16:
    case GemmWeight::Kind::F16:
      return 16;
    case GemmWeight::Kind::Affine4:
      return 4;
    case GemmWeight::Kind::Affine8:
      break;
  }
  return 8;
}

// Scalar value (n, k) of a float weight (the tail of K past a multiple of 8).
float value_at(const GemmWeight& w, int64_t n, int64_t k) {
  switch (w.kind) {
    case GemmWeight::Kind::F32:
      return static_cast<const float*>(w.data)[n * w.ld + k];
    case GemmWeight::Kind::BF16:
      return bf16_bits_to_f32(static_cast<const uint16_t*>(w.data)[n * w.ld + k]);
    case GemmWeight::Kind::F16:
      return f16_bits_to_f32(static_cast<const uint16_t*>(w.data)[n * w.ld + k]);
    case GemmWeight::Kind::Affine4:
    case GemmWeight::Kind::Affine8:
      break;  // K is whole groups, a multiple of 8
  }
  return 0.0f;
}

// Weight rows [n0, n0 + cols) and depths [k0, k0 + kc) as micro-panels of kCols columns:
// panel j holds kCols values per k (zeros past N), kc deep.
template <GemmWeight::Kind Kind>
void pack_weight(const GemmWeight& w, int64_t N, int64_t n0, int64_t cols, int64_t k0, int64_t kc,
                 float* out) {
  constexpr bool kAffine = Kind == GemmWeight::Kind::Affine4 || Kind == GemmWeight::Kind::Affine8;
  const int64_t k8 = kc / 8 * 8;
  // Affine parameters change once per group, a multiple of 8 deep.
  const int64_t group = kAffine ? w.quant->fmt.group : k8 + 8;
  // Row n of the weight as stored, and the bytes of its values [k0, k0 + kc).
  constexpr int64_t kBits = value_bits(Kind);
  auto row = [&](int64_t n) {
    return kAffine ? w.quant->row(n) : static_cast<const uint8_t*>(w.data) + n * w.ld * (kBits / 8);
  };
  const int64_t first = k0 * kBits / 8, span = kc * kBits / 8;
  const int64_t end = std::min(N, n0 + cols);
  for (int64_t j = 0; j < cols; j += kCols) {
    float* panel = out + j / kCols * kc * kCols;
    for (int64_t half = 0; half < kCols; half += 8) {
      const int64_t nb = n0 + j + half, live = std::clamp<int64_t>(N - nb, 0, 8);
      // The next eight rows are asked for while these are packed: a weight's rows come from
      // memory, each only a few lines long, too short for the hardware to stream them.
      for (int64_t n = nb + 8; n < std::min(end, nb + 16); ++n) {
        const uint8_t* p = row(n) + first;
        for (int64_t b = 0; b < span; b += 64) _mm_prefetch(reinterpret_cast<const char*>(p + b), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(p + span - 1), _MM_HINT_T0);
      }
      const uint8_t* rows[8];
      for (int64_t i = 0; i < live; ++i) rows[i] = row(nb + i);
      __m256 scale[8], bias[8];
      for (int64_t k = 0; k < k8; k += 8) {
        if constexpr (kAffine) {
          if (k == 0 || (k0 + k) % group == 0) {
            const int64_t g = (k0 + k) / group;
            for (int64_t i = 0; i < live; ++i) {
              scale[i] = _mm256_set1_ps(w.quant->scale(nb + i, g));
              bias[i] = _mm256_set1_ps(w.quant->biases ? w.quant->bias(nb + i, g) : 0.0f);
            }
          }
        }
        __m256 r[8];
        for (int64_t i = 0; i < 8; ++i)
          r[i] = i < live ? load8<Kind>(rows[i], k0 + k, scale[i], bias[i]) : _mm256_setzero_ps();
        transpose8(r);
        for (int64_t i = 0; i < 8; ++i) _mm256_storeu_ps(panel + (k + i) * kCols + half, r[i]);
      }
      for (int64_t k = k8; k < kc; ++k)
        for (int64_t i = 0; i < 8; ++i)
          panel[k * kCols + half + i] = i < live ? value_at(w, nb + i, k0 + k) : 0.0f;
    }
  }
}

using PackWeight = void (*)(const GemmWeight&, int64_t, int64_t, int64_t, int64_t, int64_t, float*);

PackWeight weight_packer(GemmWeight::Kind kind) {
  using K = GemmWeight::Kind;
  switch (kind) {
    case K::F32:
      return pack_weight<K::F32>;
    case K::BF16:
      return pack_weight<K::BF16>;
    case K::F16:
      return pack_weight<K::F16>;
    case K::Affine4:
      return pack_weight<K::Affine4>;
    case K::Affine8:
      return pack_weight<K::Affine8>;
  }
  return nullptr;
}

// One task of a product: columns [n0, n0 + cols) of C for the rows of row blocks [blk0, blk1).
struct Task {
  int64_t n0, cols, blk0, blk1;
};

// The tasks of a product in the order threads take them. Each takes about 1 / (kShareDivisor x
// threads) of the work left: a panel of columns over all rows, as wide as that share allows
// (up to what L2 holds), and once the share is less than one micro-panel over all rows, one
// micro-panel over a part of the rows. Work goes out large first and in ever smaller pieces, so
// threads that run at different speeds (another process on the core, a slower clock) still
// finish close together, and the weight is packed once while the shares allow it. A row part
// stays kMinPartBlocks deep at least, so packing its panel stays small beside running it.
std::vector<Task> plan_tasks(int64_t N, int64_t blocks, int64_t threads) {
  std::vector<Task> plan;
  const int64_t most_parts = std::max<int64_t>(1, blocks / kMinPartBlocks);
  for (int64_t n0 = 0; n0 < N;) {
    const int64_t share = (N - n0) * blocks / (kShareDivisor * threads);  // columns x row blocks
    const int64_t cols = std::min(N - n0, std::clamp(share / blocks / kCols * kCols, kCols, kMaxPanel));
    const int64_t parts =
        std::clamp<int64_t>((cols * blocks + share / 2) / std::max<int64_t>(1, share), 1, most_parts);
    const int64_t part_blocks = (blocks + parts - 1) / parts;
    for (int64_t b0 = 0; b0 < blocks; b0 += part_blocks)
      plan.push_back({n0, cols, b0, std::min(blocks, b0 + part_blocks)});
    n0 += cols;
  }
  return plan;
}

// Where each output of a grouped product starts among the columns the task plan shares out:
// the outputs side by side, each padded to whole micro-panels, so no micro-panel holds columns of
// two outputs. start[i] is output i's first column, start[count] the total.
std::vector<int64_t> output_starts(const GemmOutput* outputs, int64_t count) {
  std::vector<int64_t> start(size_t(count + 1), 0);
  for (int64_t i = 0; i < count; ++i)
    start[size_t(i + 1)] = start[size_t(i)] + (std::max<int64_t>(0, outputs[i].N) + kCols - 1) / kCols * kCols;
  return start;
}

// The run of a task's columns that falls in one output: `cols` columns (whole micro-panels) from
// the output's column `local0`, packed from micro-panel `panel0` of the task on.
struct Segment {
  int64_t out, local0, cols, panel0;
};

// The runs of columns [n0, n0 + cols) output by output, into `segs`.
void task_segments(const std::vector<int64_t>& start, int64_t n0, int64_t cols, std::vector<Segment>& segs) {
  segs.clear();
  int64_t o = int64_t(std::upper_bound(start.begin(), start.end(), n0) - start.begin()) - 1;
  for (int64_t col = n0; col < n0 + cols; ++o) {
    const int64_t end = std::min(n0 + cols, start[size_t(o + 1)]);
    if (end > col) segs.push_back({o, col - start[size_t(o)], end - col, (col - n0) / kCols});
    col = std::max(col, end);
  }
}

}  // namespace

bool gemm_packed_fits(int64_t M, int64_t N, int64_t K) { return M >= kFewestRows && N >= kFewestCols && K >= 8; }

void gemm_packed_grouped(int64_t M, int64_t K, DT a_type, const void* A, int64_t lda, const GemmOutput* outputs,
                         int64_t count, DT c_type) {
  if (M <= 0 || count <= 0) return;
  const int64_t c_size = int64_t(dt_size(c_type));
  auto out_of = [&](int64_t i) { return Out{c_type, static_cast<char*>(outputs[i].C), outputs[i].ldc, c_size}; };
  if (K <= 0) {
    const float zeros[kCols] = {};
    for (int64_t i = 0; i < count; ++i)
      for (int64_t m = 0; m < M; ++m)
        for (int64_t n = 0; n < outputs[i].N; n += kCols)
          convert(DT::F32, zeros, 1, c_type, out_of(i).at(m, n), std::min(kCols, outputs[i].N - n));
    return;
  }
  // Rows are independent: a long prompt runs in parts, so the packed rows stay bounded.
  if (M > kMaxRows) {
    const int64_t a_size = int64_t(dt_size(a_type));
    std::vector<GemmOutput> part(outputs, outputs + count);
    for (int64_t m0 = 0; m0 < M; m0 += kMaxRows) {
      for (int64_t i = 0; i < count; ++i) part[size_t(i)].C = out_of(i).at(m0, 0);
      gemm_packed_grouped(std::min(kMaxRows, M - m0), K, a_type, static_cast<const char*>(A) + m0 * lda * a_size, lda,
                          part.data(), count, c_type);
    }
    return;
  }
  const std::vector<int64_t> start = output_starts(outputs, count);
  const int64_t total = start.back();
  if (total == 0) return;
  const int64_t threads = current_thread_budget();
  PackedRows packed_rows(M, K, a_type, A, lda);
  const int64_t blocks = packed_rows.blocks();

  const std::vector<Task> plan = plan_tasks(total, blocks, threads);
  int64_t widest = 0, tallest = 0;
  for (const Task& t : plan) widest = std::max(widest, t.cols), tallest = std::max(tallest, t.blk1 - t.blk0);
  std::vector<PackWeight> packers(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) packers[size_t(i)] = weight_packer(outputs[i].w.kind);
  const int64_t passes = (K + kDepth - 1) / kDepth;
  const int64_t tasks = int64_t(plan.size());
  // Every thread takes the next task in plan order until none is left, so the widest tasks go
  // first and the last ones, which decide when the product ends, are narrow.
  std::atomic<int64_t> next{0};
  parallel_for(std::min(threads, tasks), 1, [&](int64_t, int64_t) {
    // Grown once per thread; the panel starts on a cache line, so no vector load of it splits.
    thread_local std::vector<float> buffer;
    if (buffer.size() < size_t(kMaxPanel * kDepth + 16)) buffer.resize(size_t(kMaxPanel * kDepth + 16));
    float* wp = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(buffer.data()) + 63) & ~uintptr_t(63));
    // Partial sums between passes, tile after tile in the order the passes visit them, so they
    // stream through the caches instead of striding over C.
    thread_local std::vector<float> partial;
    const size_t partial_size = size_t(tallest * kRows * widest + 16);
    if (passes > 1 && partial.size() < partial_size) partial.resize(partial_size);
    float* sums = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(partial.data()) + 63) & ~uintptr_t(63));
    thread_local std::vector<Segment> segs;
    for (int64_t t; (t = next.fetch_add(1, std::memory_order_relaxed)) < tasks;) {
      const int64_t n0 = plan[size_t(t)].n0, cols = plan[size_t(t)].cols;
      const int64_t blk0 = plan[size_t(t)].blk0, blk1 = plan[size_t(t)].blk1;
      const int64_t col_panels = cols / kCols;
      task_segments(start, n0, cols, segs);
      for (int64_t k0 = 0; k0 < K; k0 += kDepth) {
        const int64_t kc = std::min(kDepth, K - k0);
        const bool first = k0 == 0, last = k0 + kc == K;
        for (const Segment& g : segs) {
          const GemmOutput& o = outputs[g.out];
          packers[size_t(g.out)](o.w, o.N, g.local0, g.cols, k0, kc, wp + g.panel0 * kc * kCols);
        }
        for (int64_t sb = blk0; sb < blk1; sb += kSubBlocks) {
          const int64_t se = std::min(blk1, sb + kSubBlocks);
          const float* rows = packed_rows.ready(sb, se);
          float* s = sums + (sb - blk0) * col_panels * kRows * kCols;
          for (const Segment& g : segs) {
            const Out out = out_of(g.out);
            const int64_t N = outputs[g.out].N;
            for (int64_t j = 0; j < g.cols; j += kCols)
              for (int64_t blk = sb; blk < se; ++blk, s += kRows * kCols) {
                const float* a = rows + blk * kRows * K + k0 * kRows;
                const float* b = wp + (g.panel0 + j / kCols) * kc * kCols;
                const int64_t ahead = blk + 1 < blocks ? kRows * K : 0;
                if (last) {
                  const int64_t m0 = blk * kRows, n = g.local0 + j;
                  finish_tile(kc, a, b, first ? nullptr : s, out, m0, n, std::min(kRows, M - m0),
                              std::min(kCols, N - n), ahead);
                } else if (first) {
                  kernel<false>(kc, a, b, nullptr, 0, s, kCols, ahead);
                } else {
                  kernel<true>(kc, a, b, s, kCols, s, kCols, ahead);
                }
              }
          }
        }
      }
    }
  });
}

#else

bool gemm_packed_fits(int64_t, int64_t, int64_t) { return false; }

void gemm_packed_grouped(int64_t, int64_t, DT, const void*, int64_t, const GemmOutput*, int64_t, DT) {
  fail("[matmul] the packed product needs AVX2 with FMA");
}

#endif

namespace {

// bf16 rows against bf16 weights go to the bf16 dot products when the switch has them on.
bool take_bf16_dots(DT a_type, const GemmOutput* outputs, int64_t count, int64_t K) {
  if (a_type != DT::BF16 || K <= 0 || !bf16_prefill_enabled()) return false;
  for (int64_t i = 0; i < count; ++i)
    if (outputs[i].w.kind != GemmWeight::Kind::BF16) return false;
  return true;
}

}  // namespace

void gemm_packed_products(int64_t M, int64_t K, DT a_type, const void* A, int64_t lda, const GemmOutput* outputs,
                          int64_t count, DT c_type) {
  if (M <= 0 || count <= 0) return;
  if (!take_bf16_dots(a_type, outputs, count, K)) return gemm_packed_grouped(M, K, a_type, A, lda, outputs, count, c_type);
  for (int64_t i = 0; i < count; ++i)
    gemm_bf16(M, outputs[i].N, K, static_cast<const uint16_t*>(A), lda, static_cast<const uint16_t*>(outputs[i].w.data),
              outputs[i].w.ld, c_type, outputs[i].C, outputs[i].ldc);
}

void gemm_packed(int64_t M, int64_t N, int64_t K, DT a_type, const void* A, int64_t lda, const GemmWeight& w,
                 DT c_type, void* C, int64_t ldc) {
  if (N <= 0) return;
  const GemmOutput out{w, N, C, ldc};
  gemm_packed_products(M, K, a_type, A, lda, &out, 1, c_type);
}

}  // namespace tessel::tcr::detail
