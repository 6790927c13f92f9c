// Sixteen packed keys at a time against a few prepared query rows, in integer dot products.

#include "tcr-qmm-keys.h"

#ifdef TCR_QMV_INT8

#include <immintrin.h>

// g++ 12's unpack and shuffle intrinsics start from an undefined register and report it.
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace tessel::tcr::detail::qkeys {
namespace {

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
    const int64_t i = (n0 + k) * m.groups + g;
    switch (m.scale_type) {
      case DT::BF16: v[k] = bf16_bits_to_f32(reinterpret_cast<const uint16_t*>(base)[i]); break;
      case DT::F16: v[k] = f16_bits_to_f32(reinterpret_cast<const uint16_t*>(base)[i]); break;
      default: v[k] = reinterpret_cast<const float*>(base)[i]; break;
    }
  }
  return _mm512_load_ps(v);
}

template <int R>
void block_rows(const QMatrix& m, const PreparedRow* const* rows, int64_t n0, float* const* ys) {
  const int64_t chunks = m.cols / 64;
  const int bits = m.fmt.bits;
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
          int32_t code;
          if (m.fmt.bits == 8) {
            code = row[c * 64 + j];
          } else {
            const uint8_t byte = row[c * 32 + j % 32];
            code = j < 32 ? byte & 0xF : byte >> 4;
          }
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
      // 4-bit codes unpack as the chunk's even columns, then its odd ones.
      const int64_t from = m.fmt.bits == 8 ? j : (j < 32 ? 2 * j : 2 * (j - 32) + 1);
      out.hi[c * 64 + j] = v.hi[c * 64 + from];
      out.lo[c * 64 + j] = v.lo[c * 64 + from];
    }
  out.scale = v.scale;
  out.gsum = v.gsum;
}

void keys_rows(const QMatrix& m, const PreparedRow* const* rows, int R, int64_t n0, int64_t n1, float* const* ys) {
  int64_t n = n0;
  for (; n + kBlock <= n1; n += kBlock) {
    switch (R) {
      case 1: block_rows<1>(m, rows, n, ys); break;
      case 2: block_rows<2>(m, rows, n, ys); break;
      case 3: block_rows<3>(m, rows, n, ys); break;
      default: block_rows<4>(m, rows, n, ys); break;
    }
  }
  tail_rows(m, rows, R, n, n1, ys);
}

}  // namespace tessel::tcr::detail::qkeys

#endif
