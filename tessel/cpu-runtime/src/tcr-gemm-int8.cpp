#include "tcr-gemm-int8.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "tcr-half-x8.h"
#include "tcr-thread-pool.h"
#include "tessel/core/kernel_switches.h"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#define TCR_INT8_AVX2 1
#if (defined(__AVX512VNNI__) && defined(__AVX512VL__)) || defined(__AVXVNNI__)
#define TCR_INT8_VNNI 1
#endif
#endif

namespace tessel::tcr::detail {
namespace {

constexpr int64_t kTileRows = 4;   // rows of A in a micro-tile
constexpr int64_t kTileCols = 16;  // weight rows (columns of C) in a micro-tile
constexpr int64_t kQuad = 4;       // depths one 32-bit lane of a dot product covers
constexpr int64_t kQuadsPerBlock = kInt8Block / kQuad;
// A task packs the codes of its columns at full depth; they stay in L2 beside the rows of A.
constexpr int64_t kPanelBytes = int64_t(192) << 10;
constexpr int64_t kMaxPanelCols = 256;
// Row blocks that run against one micro-panel before the next: their codes stay in L2 (64 rows
// of a 3072-deep product are 192 KiB).
constexpr int64_t kSubBlocks = 16;
// Tasks per thread when the columns allow: a thread slowed by another process holds up less.
constexpr int64_t kTasksPerThread = 4;

// A quantized, by blocks of kTileRows rows (rows past M are zeros): each block's codes as depth
// quads (row r's four codes of quad q at q * 16 + r * 4), its scales per 32 columns and its sums
// per group, both row-minor.
struct QuantizedRows {
  int64_t K = 0, blocks = 0, groups = 0;
  std::vector<int8_t> codes;
  std::vector<float> scale, sum;

  const int8_t* codes_of(int64_t rb) const { return codes.data() + rb * K * kTileRows; }
  const float* scale_of(int64_t rb) const { return scale.data() + rb * blocks * kTileRows; }
  const float* sum_of(int64_t rb) const { return sum.data() + rb * groups * kTileRows; }
};

// Row r (of its block) from its f32 values v.
//
// Each group's sum is that of the values its codes stand for, block by block (the codes' exact
// sum times the block's scale, fused), so that the biases meet the same row as the scales do.
// With the row's own values there instead, the codes' rounding errors would reach the result
// through the scales undamped: a 4-bit weight's bias is about -8 of its scales, and the error of
// (s q + bias) . a_rounded would no longer be the weight times the rounding error.
void quantize_row(const float* v, int64_t K, int64_t group, int64_t r, int8_t* codes, float* scale, float* sum) {
  const int64_t per_group = group / kInt8Block;
  float group_sum = 0.0f;
  for (int64_t b = 0; b < K / kInt8Block; ++b) {
    const float* x = v + b * kInt8Block;
    int8_t* out = codes + b * kQuadsPerBlock * kTileRows * kQuad + r * kQuad;
#ifdef TCR_INT8_AVX2
    // The same values as the loops below: the largest magnitude does not depend on the order it
    // is found in, and each code is the one product rounded to nearest.
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 xs[4], m = _mm256_setzero_ps();
    for (int k = 0; k < 4; ++k) {
      xs[k] = _mm256_loadu_ps(x + 8 * k);
      m = _mm256_max_ps(_mm256_andnot_ps(sign, xs[k]), m);  // a number where x is not
    }
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h = _mm_max_ss(h, _mm_movehdup_ps(h));
    const float amax = _mm_cvtss_f32(h);
    const float inv = amax > 0.0f ? 127.0f / amax : 0.0f;
    scale[b * kTileRows + r] = amax / 127.0f;
    const __m256 iv = _mm256_set1_ps(inv), top = _mm256_set1_ps(127.0f), bottom = _mm256_set1_ps(-127.0f);
    __m256i q[4];
    for (int k = 0; k < 4; ++k) {
      const __m256 t = _mm256_round_ps(_mm256_mul_ps(xs[k], iv), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      q[k] = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(t, bottom), top));
    }
    __m256i qs = _mm256_add_epi32(_mm256_add_epi32(q[0], q[1]), _mm256_add_epi32(q[2], q[3]));
    __m128i qh = _mm_add_epi32(_mm256_castsi256_si128(qs), _mm256_extracti128_si256(qs, 1));
    qh = _mm_add_epi32(qh, _mm_shuffle_epi32(qh, _MM_SHUFFLE(1, 0, 3, 2)));
    qh = _mm_add_epi32(qh, _mm_shuffle_epi32(qh, _MM_SHUFFLE(2, 3, 0, 1)));
    const int32_t code_sum = _mm_cvtsi128_si32(qh);
    // Packing interleaves 128-bit halves; the permute puts the 32 codes back in column order.
    const __m256i bytes = _mm256_permutevar8x32_epi32(
        _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3])),
        _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    alignas(32) int8_t row[kInt8Block];
    _mm256_store_si256(reinterpret_cast<__m256i*>(row), bytes);
    for (int64_t i = 0; i < kQuadsPerBlock; ++i) std::memcpy(out + i * kTileRows * kQuad, row + i * kQuad, kQuad);
#else
    float amax = 0.0f;
    for (int64_t i = 0; i < kInt8Block; ++i) amax = std::max(amax, std::fabs(x[i]));
    const float inv = amax > 0.0f ? 127.0f / amax : 0.0f;
    scale[b * kTileRows + r] = amax / 127.0f;
    int32_t code_sum = 0;
    for (int64_t i = 0; i < kInt8Block; ++i) {
      const auto q = static_cast<int8_t>(std::clamp(std::nearbyint(x[i] * inv), -127.0f, 127.0f));
      out[i / kQuad * kTileRows * kQuad + i % kQuad] = q;
      code_sum += q;
    }
#endif
    group_sum = std::fma(float(code_sum), scale[b * kTileRows + r], group_sum);
    if ((b + 1) % per_group == 0) {
      sum[b / per_group * kTileRows + r] = group_sum;
      group_sum = 0.0f;
    }
  }
}

QuantizedRows quantize_rows(int64_t M, int64_t K, int64_t group, DT a_type, const void* A, int64_t lda) {
  QuantizedRows q;
  q.K = K;
  q.blocks = K / kInt8Block;
  q.groups = K / group;
  const int64_t row_blocks = (M + kTileRows - 1) / kTileRows;
  q.codes.assign(size_t(row_blocks * kTileRows * K), 0);
  q.scale.assign(size_t(row_blocks * kTileRows * q.blocks), 0.0f);
  q.sum.assign(size_t(row_blocks * kTileRows * q.groups), 0.0f);
  const int64_t a_size = int64_t(dt_size(a_type));
  parallel_for(row_blocks, 1, [&](int64_t b0, int64_t b1) {
    std::vector<float> row(static_cast<size_t>(K));
    for (int64_t rb = b0; rb < b1; ++rb)
      for (int64_t r = 0; r < kTileRows && rb * kTileRows + r < M; ++r) {
        convert(a_type, static_cast<const char*>(A) + (rb * kTileRows + r) * lda * a_size, 1, DT::F32, row.data(), K);
        quantize_row(row.data(), K, group, r, q.codes.data() + rb * K * kTileRows,
                     q.scale.data() + rb * q.blocks * kTileRows, q.sum.data() + rb * q.groups * kTileRows);
      }
  });
  return q;
}

// Four 4-bit codes (the low nibble first) as four bytes.
inline uint32_t spread_nibbles(uint32_t bits) {
#if defined(__BMI2__)
  return _pdep_u32(bits, 0x0F0F0F0Fu);
#else
  return (bits & 0xF) | ((bits >> 4) & 0xF) << 8 | ((bits >> 8) & 0xF) << 16 | ((bits >> 12) & 0xF) << 24;
#endif
}

// A task's weight rows as micro-panels of kTileCols rows: panel j holds, per depth quad, the four
// codes of each of its rows (row i's at quad * 64 + i * 4), and the rows' scales and biases per
// group (row-minor); rows past N are zeros.
struct Panel {
  std::vector<uint8_t> codes;
  std::vector<float> scale, bias;
};

#ifdef TCR_INT8_AVX2
// Quads [q, q + 8) of eight weight rows (rows[i], each K / 2 bytes) into a micro-panel's codes
// from its row i0: each row's 16 bytes spread to 32 (low nibble first), and an 8 x 8 transpose of
// 32-bit quads turns them into one 32-byte store per quad.
inline void pack_eight_rows(const uint8_t* const* rows, int64_t q, uint8_t* codes, int64_t i0) {
  const __m256i lo_mask = _mm256_set1_epi16(0x000F), hi_mask = _mm256_set1_epi16(0x0F00);
  __m256i v[8];
  for (int i = 0; i < 8; ++i) {
    const __m256i w = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[i] + 2 * q)));
    v[i] = _mm256_or_si256(_mm256_and_si256(w, lo_mask), _mm256_and_si256(_mm256_slli_epi16(w, 4), hi_mask));
  }
  const __m256i t0 = _mm256_unpacklo_epi32(v[0], v[1]), t1 = _mm256_unpackhi_epi32(v[0], v[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(v[2], v[3]), t3 = _mm256_unpackhi_epi32(v[2], v[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(v[4], v[5]), t5 = _mm256_unpackhi_epi32(v[4], v[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(v[6], v[7]), t7 = _mm256_unpackhi_epi32(v[6], v[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  // u0 holds quad 0 of rows 0..3 and quad 4 of them in its upper half; u4 the same of rows 4..7.
  const __m256i out[8] = {_mm256_permute2x128_si256(u0, u4, 0x20), _mm256_permute2x128_si256(u1, u5, 0x20),
                          _mm256_permute2x128_si256(u2, u6, 0x20), _mm256_permute2x128_si256(u3, u7, 0x20),
                          _mm256_permute2x128_si256(u0, u4, 0x31), _mm256_permute2x128_si256(u1, u5, 0x31),
                          _mm256_permute2x128_si256(u2, u6, 0x31), _mm256_permute2x128_si256(u3, u7, 0x31)};
  for (int k = 0; k < 8; ++k)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes + ((q + k) * kTileCols + i0) * kQuad), out[k]);
}
#endif

void pack_panel(const QMatrix& m, int64_t n0, int64_t panels, Panel& p) {
  const int64_t K = m.cols, quads = K / kQuad, groups = m.groups;
  p.codes.resize(size_t(panels * kTileCols * K));
  p.scale.resize(size_t(panels * kTileCols * groups));
  p.bias.resize(size_t(panels * kTileCols * groups));
  for (int64_t j = 0; j < panels; ++j) {
    uint8_t* codes = p.codes.data() + j * kTileCols * K;
    float* scale = p.scale.data() + j * kTileCols * groups;
    float* bias = p.bias.data() + j * kTileCols * groups;
    // Quads below `packed` of rows below `packed_rows` are already in place.
    int64_t packed = 0, packed_rows = 0;
#ifdef TCR_INT8_AVX2
    packed_rows = std::clamp<int64_t>(m.rows - (n0 + j * kTileCols), 0, kTileCols) / 8 * 8;
    packed = quads / 8 * 8;
    for (int64_t i0 = 0; i0 < packed_rows; i0 += 8) {
      const uint8_t* rows[8];
      for (int i = 0; i < 8; ++i) rows[i] = m.row(n0 + j * kTileCols + i0 + i);
      for (int64_t q = 0; q < packed; q += 8) pack_eight_rows(rows, q, codes, i0);
    }
#endif
    for (int64_t i = 0; i < kTileCols; ++i) {
      const int64_t n = n0 + j * kTileCols + i;
      if (n >= m.rows) {
        for (int64_t q = 0; q < quads; ++q) std::memset(codes + (q * kTileCols + i) * kQuad, 0, kQuad);
        for (int64_t g = 0; g < groups; ++g) scale[g * kTileCols + i] = bias[g * kTileCols + i] = 0.0f;
        continue;
      }
      const uint8_t* row = m.row(n);
      for (int64_t q = i < packed_rows ? packed : 0; q < quads; ++q) {
        const uint32_t four = spread_nibbles(uint32_t(row[2 * q]) | uint32_t(row[2 * q + 1]) << 8);
        std::memcpy(codes + (q * kTileCols + i) * kQuad, &four, kQuad);
      }
      for (int64_t g = 0; g < groups; ++g) {
        scale[g * kTileCols + i] = m.scale(n, g);
        bias[g * kTileCols + i] = m.biases ? m.bias(n, g) : 0.0f;
      }
    }
  }
}

// One micro-tile: kTileRows rows of A (block a: codes, scales d, group sums) against one
// micro-panel (codes w, scales ws, biases wb) over the whole depth, into out [kTileRows][kTileCols].
struct TileArgs {
  const int8_t* a;
  const float* d;
  const float* asum;
  const uint8_t* w;
  const float* ws;
  const float* wb;
  int64_t K, group;
};

#ifdef TCR_INT8_AVX2

inline __m256i quad_of(const int8_t* a) {
  int32_t v;
  std::memcpy(&v, a, sizeof v);
  return _mm256_set1_epi32(v);
}

void tile(const TileArgs& t, float* out) {
  __m256 c[kTileRows][2];
  for (auto& row : c) row[0] = row[1] = _mm256_setzero_ps();
  const int8_t* a = t.a;
  const uint8_t* w = t.w;
  const float* d = t.d;
  const int64_t blocks_per_group = t.group / kInt8Block;
  for (int64_t g = 0; g < t.K / t.group; ++g) {
    __m256 part[kTileRows][2];
    for (auto& row : part) row[0] = row[1] = _mm256_setzero_ps();
    for (int64_t b = 0; b < blocks_per_group; ++b, d += kTileRows) {
      __m256i acc[kTileRows][2];
      for (auto& row : acc) row[0] = row[1] = _mm256_setzero_si256();
      for (int64_t q = 0; q < kQuadsPerBlock; ++q, a += kTileRows * kQuad, w += kTileCols * kQuad) {
        const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
        const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 32));
        for (int64_t r = 0; r < kTileRows; ++r) {
          const __m256i x = quad_of(a + r * kQuad);
#ifdef TCR_INT8_VNNI
#if defined(__AVX512VNNI__) && defined(__AVX512VL__)
          acc[r][0] = _mm256_dpbusd_epi32(acc[r][0], w0, x);
          acc[r][1] = _mm256_dpbusd_epi32(acc[r][1], w1, x);
#else
          acc[r][0] = _mm256_dpbusd_avx_epi32(acc[r][0], w0, x);
          acc[r][1] = _mm256_dpbusd_avx_epi32(acc[r][1], w1, x);
#endif
#else
          // Pairs of products in 16 bits: a block's eight quads add up to at most
          // 16 * 15 * 127 < 2^15 in each lane.
          acc[r][0] = _mm256_add_epi16(acc[r][0], _mm256_maddubs_epi16(w0, x));
          acc[r][1] = _mm256_add_epi16(acc[r][1], _mm256_maddubs_epi16(w1, x));
#endif
        }
      }
      for (int64_t r = 0; r < kTileRows; ++r) {
        const __m256 scale = _mm256_set1_ps(d[r]);
        for (int h = 0; h < 2; ++h) {
#ifdef TCR_INT8_VNNI
          const __m256i sums = acc[r][h];
#else
          const __m256i sums = _mm256_madd_epi16(acc[r][h], _mm256_set1_epi16(1));
#endif
          part[r][h] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sums), scale, part[r][h]);
        }
      }
    }
    const __m256 s0 = _mm256_loadu_ps(t.ws + g * kTileCols), s1 = _mm256_loadu_ps(t.ws + g * kTileCols + 8);
    const __m256 b0 = _mm256_loadu_ps(t.wb + g * kTileCols), b1 = _mm256_loadu_ps(t.wb + g * kTileCols + 8);
    for (int64_t r = 0; r < kTileRows; ++r) {
      const __m256 sum = _mm256_set1_ps(t.asum[g * kTileRows + r]);
      c[r][0] = _mm256_fmadd_ps(b0, sum, _mm256_fmadd_ps(s0, part[r][0], c[r][0]));
      c[r][1] = _mm256_fmadd_ps(b1, sum, _mm256_fmadd_ps(s1, part[r][1], c[r][1]));
    }
  }
  for (int64_t r = 0; r < kTileRows; ++r) {
    _mm256_storeu_ps(out + r * kTileCols, c[r][0]);
    _mm256_storeu_ps(out + r * kTileCols + 8, c[r][1]);
  }
}

#else

void tile(const TileArgs& t, float* out) {
  const int64_t blocks_per_group = t.group / kInt8Block;
  for (int64_t r = 0; r < kTileRows; ++r)
    for (int64_t col = 0; col < kTileCols; ++col) {
      float c = 0.0f;
      for (int64_t g = 0; g < t.K / t.group; ++g) {
        float part = 0.0f;
        for (int64_t b = g * blocks_per_group; b < (g + 1) * blocks_per_group; ++b) {
          int32_t sum = 0;
          for (int64_t q = b * kQuadsPerBlock; q < (b + 1) * kQuadsPerBlock; ++q)
            for (int64_t i = 0; i < kQuad; ++i)
              sum += int32_t(t.w[(q * kTileCols + col) * kQuad + i]) * int32_t(t.a[(q * kTileRows + r) * kQuad + i]);
          part = std::fma(float(sum), t.d[b * kTileRows + r], part);
        }
        c = std::fma(t.ws[g * kTileCols + col], part, c);
        c = std::fma(t.wb[g * kTileCols + col], t.asum[g * kTileRows + r], c);
      }
      out[r * kTileCols + col] = c;
    }
}

#endif

}  // namespace

bool gemm_int8_reads(const QMatrix& m) {
  return m.fmt.kind == QKind::Affine && m.fmt.bits == 4 && m.fmt.group % kInt8Block == 0 && m.cols > 0 &&
         m.cols % m.fmt.group == 0;
}

void gemm_int8(int64_t M, DT a_type, const void* A, int64_t lda, const QMatrix& m, DT c_type, void* C, int64_t ldc) {
  const int64_t K = m.cols, N = m.rows, group = m.fmt.group;
  if (M <= 0 || N <= 0) return;
  const QuantizedRows rows = quantize_rows(M, K, group, a_type, A, lda);
  const int64_t row_blocks = (M + kTileRows - 1) / kTileRows;
  const int64_t threads = current_thread_budget();
  const int64_t by_cache = std::clamp<int64_t>(kPanelBytes / K / kTileCols * kTileCols, kTileCols, kMaxPanelCols);
  const int64_t by_threads = (N + kTasksPerThread * threads - 1) / (kTasksPerThread * threads);
  const int64_t panel_cols = std::min(by_cache, std::max(kTileCols, (by_threads + kTileCols - 1) / kTileCols * kTileCols));
  const int64_t tasks = (N + panel_cols - 1) / panel_cols;
  const int64_t c_size = int64_t(dt_size(c_type));
  std::atomic<int64_t> next{0};
  parallel_for(std::min(threads, tasks), 1, [&](int64_t, int64_t) {
    thread_local Panel panel;
    alignas(32) float out[kTileRows * kTileCols];
    for (int64_t t; (t = next.fetch_add(1, std::memory_order_relaxed)) < tasks;) {
      const int64_t n0 = t * panel_cols, cols = std::min(panel_cols, N - n0);
      const int64_t panels = (cols + kTileCols - 1) / kTileCols;
      pack_panel(m, n0, panels, panel);
      for (int64_t sb = 0; sb < row_blocks; sb += kSubBlocks)
        for (int64_t j = 0; j < panels; ++j) {
          const int64_t n = n0 + j * kTileCols, live_cols = std::min(kTileCols, N - n);
          const TileArgs base{nullptr,
                              nullptr,
                              nullptr,
                              panel.codes.data() + j * kTileCols * K,
                              panel.scale.data() + j * kTileCols * m.groups,
                              panel.bias.data() + j * kTileCols * m.groups,
                              K,
                              group};
          for (int64_t rb = sb; rb < std::min(row_blocks, sb + kSubBlocks); ++rb) {
            TileArgs args = base;
            args.a = rows.codes_of(rb);
            args.d = rows.scale_of(rb);
            args.asum = rows.sum_of(rb);
            tile(args, out);
            for (int64_t r = 0; r < kTileRows && rb * kTileRows + r < M; ++r) {
              char* dst = static_cast<char*>(C) + ((rb * kTileRows + r) * ldc + n) * c_size;
#if defined(TCR_INT8_AVX2) && defined(__F16C__)
              // A call of convert per tile row costs about what the row's rounding does.
              if (live_cols == kTileCols) {
                for (int64_t h = 0; h < kTileCols; h += 8) x8::store(c_type, dst, h, _mm256_load_ps(out + r * kTileCols + h));
                continue;
              }
#endif
              convert(DT::F32, out + r * kTileCols, 1, c_type, dst, live_cols);
            }
          }
        }
    }
  });
}

bool int8_prefill_takes(const QMatrix& m) {
  if (!gemm_int8_reads(m)) return false;
  return kernel_switches::current().int8_prefill.value_or(true);
}

bool set_int8_prefill_enabled(bool enabled) {
  return kernel_switches::set(&kernel_switches::KernelSwitches::int8_prefill, std::optional<bool>(enabled))
      .value_or(true);
}

std::optional<bool> int8_prefill_choice() { return kernel_switches::current().int8_prefill; }

void set_int8_prefill_choice(std::optional<bool> choice) {
  kernel_switches::set(&kernel_switches::KernelSwitches::int8_prefill, choice);
}

}  // namespace tessel::tcr::detail
