#pragma once
// Decode products (a few rows of x against a transposed affine 4- or 8-bit weight) in integers.
// Each 64 columns of x become a scale and two int8 parts, x ~ scale * (hi + lo / 256), so the
// products with the codes run as u8 x s8 dot products (vpdpbusd) with about 15 bits of x:
// more than a bf16 or f16 input holds. The 64-column sums are exact int32s, scaled once in
// f32; the affine biases use exact f32 group sums of x.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tcr-quant.h"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VNNI__)
#include <immintrin.h>
#define TCR_QMV_INT 1
#endif

namespace tessel::tcr::detail::qint {

// Columns sharing one x scale.
constexpr int64_t kChunk = 64;

// One prepared row of x. For 4-bit codes each 128 columns are stored even columns first, then
// odd ones, matching the low and high nibbles of 64 packed bytes.
struct XView {
  const int8_t* hi;
  const int8_t* lo;
  const float* scale;  // per chunk: the value of one unit of lo (hi counts 256 units)
  const float* gsum;   // per group
};

// Reused between calls on a thread, so decode steps allocate nothing once warm.
struct XBuffers {
  std::vector<int8_t> hi, lo;
  std::vector<float> scale, gsum;
};

inline bool supported(const QMatrix& m, int bits) {
#ifdef TCR_QMV_INT
  if (m.fmt.kind != QKind::Affine || (bits != 4 && bits != 8)) return false;
  if (m.fmt.group % kChunk != 0) return false;
  return m.cols % (bits == 4 ? 2 * kChunk : kChunk) == 0;
#else
  (void)m;
  (void)bits;
  return false;
#endif
}

// Fills b with M rows of x (row stride ldx) prepared for `bits`-bit codes; views[r] points into b.
inline void prepare(const float* x, int64_t M, int64_t ldx, int64_t K, int64_t G, int bits, XBuffers& b,
                    XView* views) {
  const int64_t chunks = K / kChunk, groups = K / G;
  b.hi.resize(size_t(M * K));
  b.lo.resize(size_t(M * K));
  b.scale.resize(size_t(M * chunks));
  b.gsum.resize(size_t(M * groups));
  for (int64_t r = 0; r < M; ++r) {
    const float* xr = x + r * ldx;
    int8_t* hi = b.hi.data() + r * K;
    int8_t* lo = b.lo.data() + r * K;
    float* cs = b.scale.data() + r * chunks;
    float* gs = b.gsum.data() + r * groups;
    for (int64_t c = 0; c < chunks; ++c) {
      const float* xc = xr + c * kChunk;
      float mx = 0.0f;
      for (int64_t i = 0; i < kChunk; ++i) mx = std::max(mx, std::fabs(xc[i]));
      const float inv = mx > 0.0f ? 127.0f / mx : 0.0f;
      cs[c] = mx / (127.0f * 256.0f);
      for (int64_t i = 0; i < kChunk; ++i) {
        int64_t col = c * kChunk + i, pos = col;
        if (bits == 4) {
          int64_t base = col / (2 * kChunk) * (2 * kChunk), j = col - base;
          pos = base + (j % 2) * kChunk + j / 2;
        }
        float v = xc[i] * inv;
        float h = std::clamp(std::nearbyint(v), -127.0f, 127.0f);
        float l = std::clamp(std::nearbyint((v - h) * 256.0f), -127.0f, 127.0f);
        hi[pos] = static_cast<int8_t>(h);
        lo[pos] = static_cast<int8_t>(l);
      }
    }
    for (int64_t g = 0; g < groups; ++g) {
      float s = 0.0f;
      for (int64_t i = 0; i < G; ++i) s += xr[g * G + i];
      gs[g] = s;
    }
    views[r] = XView{hi, lo, cs, gs};
  }
}

#ifdef TCR_QMV_INT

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
      bias[r] += b * xv[r].gsum[g];
    }
  }
}

// y[r][n] for weight rows [n0, n1) and R prepared rows of x.
template <int Bits, int R>
void dot_rows(const QMatrix& m, const XView* xv, int64_t n0, int64_t n1, float* const* y) {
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
    if constexpr (Bits == 8) {
      for (int64_t c = 0; c < chunks; ++c) {
        __m512i w = _mm512_loadu_si512(row + c * kChunk);
        for (int r = 0; r < R; ++r) {
          __m512i ih = _mm512_dpbusd_epi32(zero, w, _mm512_loadu_si512(xv[r].hi + c * kChunk));
          __m512i il = _mm512_dpbusd_epi32(zero, w, _mm512_loadu_si512(xv[r].lo + c * kChunk));
          acc[r] = _mm512_fmadd_ps(combine(ih, il), _mm512_set1_ps(sx[r * chunks + c]), acc[r]);
        }
      }
    } else {
      // 64 bytes hold 128 codes: low nibbles the even columns, high nibbles the odd ones; lanes
      // 0-7 of a dot product cover the first 64 columns, lanes 8-15 the next 64.
      const __m512i nib = _mm512_set1_epi8(0x0F);
      for (int64_t p = 0; p < chunks / 2; ++p) {
        __m512i b = _mm512_loadu_si512(row + p * kChunk);
        __m512i even = _mm512_and_si512(b, nib);
        __m512i odd = _mm512_and_si512(_mm512_srli_epi16(b, 4), nib);
        for (int r = 0; r < R; ++r) {
          const int8_t* h = xv[r].hi + p * 2 * kChunk;
          const int8_t* l = xv[r].lo + p * 2 * kChunk;
          __m512i ih = _mm512_dpbusd_epi32(zero, even, _mm512_loadu_si512(h));
          ih = _mm512_dpbusd_epi32(ih, odd, _mm512_loadu_si512(h + kChunk));
          __m512i il = _mm512_dpbusd_epi32(zero, even, _mm512_loadu_si512(l));
          il = _mm512_dpbusd_epi32(il, odd, _mm512_loadu_si512(l + kChunk));
          const float* s = sx + r * chunks + 2 * p;
          __m512 sv = _mm512_mask_blend_ps(0xFF00, _mm512_set1_ps(s[0]), _mm512_set1_ps(s[1]));
          acc[r] = _mm512_fmadd_ps(combine(ih, il), sv, acc[r]);
        }
      }
    }
    for (int r = 0; r < R; ++r) y[r][n] = _mm512_reduce_add_ps(acc[r]) + bias[r];
  }
}

#endif

}  // namespace tessel::tcr::detail::qint
