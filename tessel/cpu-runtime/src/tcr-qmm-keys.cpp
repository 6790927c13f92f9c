// Sixteen (AVX-512) or eight (AVX2) packed keys at a time against a few prepared query rows, in
// integer dot products.

#include "tcr-qmm-keys.h"

#ifdef TCR_QMM_KEYS

#include <immintrin.h>

// g++ 12's unpack and shuffle intrinsics start from an undefined register and report it.
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace tessel::tcr::detail::qkeys {
namespace {

// Parameter i (a scale or a bias, key by key and group by group) of m as f32.
inline float key_param(const QMatrix& m, const char* base, int64_t i) {
  switch (m.scale_type) {
    case DT::BF16: return bf16_bits_to_f32(reinterpret_cast<const uint16_t*>(base)[i]);
    case DT::F16: return f16_bits_to_f32(reinterpret_cast<const uint16_t*>(base)[i]);
    default: return reinterpret_cast<const float*>(base)[i];
  }
}

#ifdef TCR_QMV_INT8

// Lane k of the result: the sum of the lanes of a[k], for sixteen vectors.
__m512i lane_sums(__m512i (&a)[kBlock]) {
  __m512i b[8], c[4], d[2];
  for (int i = 0; i < 8; ++i)
    b[i] = _mm512_add_epi32(_mm512_unpacklo_epi32(a[2 * i], a[2 * i + 1]), _mm512_unpackhi_epi32(a[2 * i], a[2 * i + 1]));
  for (int j = 0; j < 4; ++j)
    c[j] = _mm512_add_epi32(_mm512_unpacklo_epi64(b[2 * j], b[2 * j + 1]), _mm512_unpackhi_epi64(b[2 * j], b[2 * j + 1]));
  // Each 128-bit lane of c[j] holds keys 4j..4j+3 over a quarter of the columns.
  for (int p = 0; p < 2; ++p)
    d[p] = _mm512_add_epi32(_mm512_shuffle_i32x4(c[2 * p], c[2 * p + 1], 0x88),
                            _mm512_shuffle_i32x4(c[2 * p], c[2 * p + 1], 0xDD));
  return _mm512_add_epi32(_mm512_shuffle_i32x4(d[0], d[1], 0x88), _mm512_shuffle_i32x4(d[0], d[1], 0xDD));
}

// The 64 codes of chunk c of a key row, unsigned bytes in the order the prepared x takes.
inline __m512i chunk_codes(const uint8_t* row, int bits, int64_t c) {
  if (bits == 8) return _mm512_loadu_si512(row + c * 64);
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + c * 32));
  const __m256i mask = _mm256_set1_epi8(0x0F);
  const __m256i even = _mm256_and_si256(b, mask), odd = _mm256_and_si256(_mm256_srli_epi16(b, 4), mask);
  return _mm512_inserti64x4(_mm512_zextsi256_si512(even), odd, 1);
}

// Sixteen keys' parameters (scales or biases) of group g as f32 lanes.
inline __m512 params16(const QMatrix& m, const char* base, int64_t n0, int64_t g) {
  alignas(64) float v[kBlock];
  for (int64_t k = 0; k < kBlock; ++k) {
    v[k] = key_param(m, base, (n0 + k) * m.groups + g);
  }
  return _mm512_load_ps(v);
}

template <int R, int BITS, int CHUNKS>
void block_rows(const QMatrix& m, const PreparedRow* const* rows, int64_t n0, float* const* ys) {
  const int64_t chunks = CHUNKS > 0 ? CHUNKS : m.cols / 64;
  constexpr int bits = BITS;
  const __m512i zero = _mm512_setzero_si512();
  // Each key's row read front to back, so the sixteen rows stream in order.
  __m512i sums[R][kMaxCols / 64][kBlock];
  for (int64_t k = 0; k < kBlock; ++k) {
    const uint8_t* row = m.row(n0 + k);
    for (int64_t c = 0; c < chunks; ++c) {
      const __m512i w = chunk_codes(row, bits, c);
      for (int r = 0; r < R; ++r) {
        const __m512i ih = _mm512_dpbusd_epi32(zero, w, _mm512_load_si512(rows[r]->hi + c * 64));
        const __m512i il = _mm512_dpbusd_epi32(zero, w, _mm512_load_si512(rows[r]->lo + c * 64));
        sums[r][c][k] = _mm512_add_epi32(_mm512_slli_epi32(ih, 8), il);
      }
    }
  }
  __m512 out[R];
  for (int r = 0; r < R; ++r) out[r] = _mm512_setzero_ps();
  for (int64_t c = 0; c < chunks; ++c) {
    const __m512 scale = params16(m, m.scales, n0, c), bias = params16(m, m.biases, n0, c);
    for (int r = 0; r < R; ++r) {
      const __m512 dots = _mm512_cvtepi32_ps(lane_sums(sums[r][c]));
      out[r] = _mm512_fmadd_ps(dots, _mm512_mul_ps(scale, _mm512_set1_ps(rows[r]->scale[c])), out[r]);
      out[r] = _mm512_fmadd_ps(bias, _mm512_set1_ps(rows[r]->gsum[c]), out[r]);
    }
  }
  for (int r = 0; r < R; ++r) _mm512_storeu_ps(ys[r] + n0, out[r]);
}

#else

// Lane k of the result: the sum of the lanes of a[k], for eight vectors.
__m256i lane_sums(const __m256i (&a)[kBlock]) {
  __m256i b[4], c[2];
  for (int i = 0; i < 4; ++i)
    b[i] = _mm256_add_epi32(_mm256_unpacklo_epi32(a[2 * i], a[2 * i + 1]), _mm256_unpackhi_epi32(a[2 * i], a[2 * i + 1]));
  for (int j = 0; j < 2; ++j)
    c[j] = _mm256_add_epi32(_mm256_unpacklo_epi64(b[2 * j], b[2 * j + 1]), _mm256_unpackhi_epi64(b[2 * j], b[2 * j + 1]));
  // Each 128-bit half of c[j] holds keys 4j..4j+3 over half of the columns.
  return _mm256_add_epi32(_mm256_permute2x128_si256(c[0], c[1], 0x20), _mm256_permute2x128_si256(c[0], c[1], 0x31));
}

// The 64 codes of chunk c of a key row as four vectors of sixteen int16s, in the order the
// prepared x16 takes: 8-bit codes in column order; 4-bit codes as the halves of each 128-bit lane
// of the low nibbles (even columns), then of the high ones (odd columns).
inline void chunk_codes(const uint8_t* row, int bits, int64_t c, __m256i (&w)[4]) {
  if (bits == 8) {
    for (int j = 0; j < 4; ++j)
      w[j] = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c * 64 + 16 * j)));
    return;
  }
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + c * 32));
  const __m256i mask = _mm256_set1_epi8(0x0F), zero = _mm256_setzero_si256();
  const __m256i even = _mm256_and_si256(b, mask), odd = _mm256_and_si256(_mm256_srli_epi16(b, 4), mask);
  w[0] = _mm256_unpacklo_epi8(even, zero);
  w[1] = _mm256_unpackhi_epi8(even, zero);
  w[2] = _mm256_unpacklo_epi8(odd, zero);
  w[3] = _mm256_unpackhi_epi8(odd, zero);
}

// Eight keys' parameters (scales or biases) of group g as f32 lanes.
inline __m256 params8(const QMatrix& m, const char* base, int64_t n0, int64_t g) {
  alignas(32) float v[kBlock];
  for (int64_t k = 0; k < kBlock; ++k) {
    v[k] = key_param(m, base, (n0 + k) * m.groups + g);
  }
  return _mm256_load_ps(v);
}

// The eight keys' bf16 parameters of both groups of 128-column rows: they lie key by key, the
// two groups side by side, so one load and a split by parity give them.
inline void bf16_params8x2(const char* base, int64_t n0, __m256& g0, __m256& g1) {
  const auto* p = reinterpret_cast<const __m256i*>(base + n0 * 2 * 2);
  const __m256i h = _mm256_loadu_si256(p);
  const __m256 lo = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(h)), 16));
  const __m256 hi = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(h, 1)), 16));
  const auto keys_in_order = [](__m256 x) {
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(x), _MM_SHUFFLE(3, 1, 2, 0)));
  };
  g0 = keys_in_order(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
  g1 = keys_in_order(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
}

template <int R, int BITS, int CHUNKS>
void block_rows(const QMatrix& m, const PreparedRow* const* rows, int64_t n0, float* const* ys) {
  const int64_t chunks = CHUNKS > 0 ? CHUNKS : m.cols / 64;
  constexpr int bits = BITS;
  // Each key's row read front to back, so the eight rows stream in order.
  __m256i sums[R][kMaxCols / 64][kBlock];
  for (int64_t k = 0; k < kBlock; ++k) {
    const uint8_t* row = m.row(n0 + k);
    for (int64_t c = 0; c < chunks; ++c) {
      __m256i w[4];
      chunk_codes(row, bits, c, w);
      for (int r = 0; r < R; ++r) {
        const __m256i* x = reinterpret_cast<const __m256i*>(rows[r]->x16 + c * 64);
        const __m256i a = _mm256_add_epi32(_mm256_madd_epi16(w[0], _mm256_load_si256(x)),
                                           _mm256_madd_epi16(w[1], _mm256_load_si256(x + 1)));
        const __m256i b = _mm256_add_epi32(_mm256_madd_epi16(w[2], _mm256_load_si256(x + 2)),
                                           _mm256_madd_epi16(w[3], _mm256_load_si256(x + 3)));
        sums[r][c][k] = _mm256_add_epi32(a, b);
      }
    }
  }
  __m256 out[R];
  for (int r = 0; r < R; ++r) out[r] = _mm256_setzero_ps();
  __m256 scales[2], biases[2];
  const bool paired = chunks == 2 && m.groups == 2 && m.scale_type == DT::BF16;
  if (paired) {
    bf16_params8x2(m.scales, n0, scales[0], scales[1]);
    bf16_params8x2(m.biases, n0, biases[0], biases[1]);
  }
  for (int64_t c = 0; c < chunks; ++c) {
    const __m256 scale = paired ? scales[c] : params8(m, m.scales, n0, c);
    const __m256 bias = paired ? biases[c] : params8(m, m.biases, n0, c);
    for (int r = 0; r < R; ++r) {
      const __m256 dots = _mm256_cvtepi32_ps(lane_sums(sums[r][c]));
      out[r] = _mm256_fmadd_ps(dots, _mm256_mul_ps(scale, _mm256_set1_ps(rows[r]->scale[c])), out[r]);
      out[r] = _mm256_fmadd_ps(bias, _mm256_set1_ps(rows[r]->gsum[c]), out[r]);
    }
  }
  for (int r = 0; r < R; ++r) _mm256_storeu_ps(ys[r] + n0, out[r]);
}

#endif

// block_rows with the code width, and the chunks of a head of 128 columns, fixed: the loops over
// a key's chunks unroll and the choice of unpacking leaves the inner loop.
template <int R>
void block_rows_of(const QMatrix& m, const PreparedRow* const* rows, int64_t n0, float* const* ys) {
  const bool two = m.cols == 128;
  if (m.fmt.bits == 8) {
    if (two) return block_rows<R, 8, 2>(m, rows, n0, ys);
    return block_rows<R, 8, 0>(m, rows, n0, ys);
  }
  if (two) return block_rows<R, 4, 2>(m, rows, n0, ys);
  block_rows<R, 4, 0>(m, rows, n0, ys);
}

// Column of slot j (0..63) of a chunk in the order chunk_codes unpacks the codes.
int64_t slot_column(int bits, int64_t j) {
  if (bits == 8) return j;
#ifdef TCR_QMV_INT8
  return j < 32 ? 2 * j : 2 * (j - 32) + 1;
#else
  const int64_t v = j / 16, lane = j % 16;
  const int64_t byte = (lane < 8 ? 0 : 16) + 8 * (v % 2) + lane % 8;
  return 2 * byte + v / 2;
#endif
}

// The keys past the last whole block, one at a time with the same integer sums.
void tail_rows(const QMatrix& m, const PreparedRow* const* rows, int R, int64_t n0, int64_t n1, float* const* ys) {
  const int64_t chunks = m.cols / 64;
  for (int64_t n = n0; n < n1; ++n) {
    const uint8_t* row = m.row(n);
    for (int r = 0; r < R; ++r) {
      float y = 0.0f;
      for (int64_t c = 0; c < chunks; ++c) {
        int32_t sum = 0;
        for (int64_t j = 0; j < 64; ++j) {
          const int64_t col = slot_column(m.fmt.bits, j);
          const int32_t code = m.fmt.bits == 8 ? row[c * 64 + col] : (row[c * 32 + col / 2] >> (4 * (col % 2))) & 0xF;
          sum += code * (int32_t(rows[r]->hi[c * 64 + j]) * 256 + rows[r]->lo[c * 64 + j]);
        }
        y += float(sum) * (m.scale(n, c) * rows[r]->scale[c]);
        y += m.bias(n, c) * rows[r]->gsum[c];
      }
      ys[r][n] = y;
    }
  }
}

}  // namespace

bool fits(const QMatrix& m) {
  return m.fmt.kind == QKind::Affine && (m.fmt.bits == 4 || m.fmt.bits == 8) && m.fmt.group == 64 &&
         m.cols % 64 == 0 && m.cols <= kMaxCols && m.biases != nullptr;
}

void prepare(const QMatrix& m, const qint::XView& v, PreparedRow& out) {
  for (int64_t c = 0; c < m.cols / 64; ++c)
    for (int64_t j = 0; j < 64; ++j) {
      const int64_t from = slot_column(m.fmt.bits, j);
      out.hi[c * 64 + j] = v.hi[c * 64 + from];
      out.lo[c * 64 + j] = v.lo[c * 64 + from];
      out.x16[c * 64 + j] = int16_t(int32_t(out.hi[c * 64 + j]) * 256 + out.lo[c * 64 + j]);
    }
  out.scale = v.scale;
  out.gsum = v.gsum;
}

void keys_rows(const QMatrix& m, const PreparedRow* const* rows, int R, int64_t n0, int64_t n1, float* const* ys) {
  int64_t n = n0;
  for (; n + kBlock <= n1; n += kBlock) {
    switch (R) {
      case 1: block_rows_of<1>(m, rows, n, ys); break;
      case 2: block_rows_of<2>(m, rows, n, ys); break;
      case 3: block_rows_of<3>(m, rows, n, ys); break;
      default: block_rows_of<4>(m, rows, n, ys); break;
    }
  }
  tail_rows(m, rows, R, n, n1, ys);
}

}  // namespace tessel::tcr::detail::qkeys

#endif
