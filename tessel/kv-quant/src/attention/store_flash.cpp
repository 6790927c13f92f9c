// Store flash: the kernel's text, its CPU implementation (pass 1 over blocks of positions and
// TurboFlash's merge of them, in one launch) and the wrapper that runs it.

#include "store_flash.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "common/half.h"
#include "kernel_buffers.h"
#include "planar_tables.h"
#include "planar_value_rows.h"
#include "simd_rows.h"
#include "store_flash_values.h"
#include "store_flash_rows.h"
#include "tessel/kv-quant/codec_kernel.h"
#include "tessel/kv-quant/planarquant_gpu.h"
#include "tessel/kv-quant/rotorquant.h"
#include "tessel/kv-quant/turbo_flash.h"
#include "tessel/kv-quant/turboquant.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Dtype;

namespace {

constexpr int32_t kShortBlock = 64, kLongBlock = 256;

// One threadgroup of 32 lanes per query head over every position; lane i holds dimensions i,
// i + 32, ... (the CPU implementation takes blocks of positions and merges them).
constexpr const char* kBody = R"(
    uint qh = threadgroup_position_in_grid.x;
    uint lane = thread_position_in_threadgroup.x;
    uint n_q = params[0], n_kv = params[1], T = params[2], D = params[3];
    uint v_bits = params[5], q8_group = params[8];
    float scale = as_type<float>(params[7]);
    if (qh >= n_q) return;
    uint kvh = qh / (n_q / n_kv);
    uint per_lane = D / 32;
    float q[8], o[8];
    for (uint i = 0; i < per_lane; ++i) { q[i] = float(q_flat[qh * D + lane + i * 32]) * scale; o[i] = 0.0f; }
    float m = -INFINITY, l = 0.0f;
    for (uint t = 0; t < T; ++t) {
        uint slot = t * n_kv + kvh;
        float part = 0.0f;
        for (uint i = 0; i < per_lane; ++i) {
            uint d = lane + i * 32;
            int code = int((k_codes[slot * (D / 4) + d / 4] >> (8 * (d % 4))) & 0xFFu);
            if (code & 0x80) code -= 256;
            part += q[i] * float(code) * k_scales[(slot * D + d) / q8_group];
        }
        float score = simd_sum(part);
        float new_m = max(m, score);
        float a = exp(m - new_m), e = exp(score - new_m);
        for (uint i = 0; i < per_lane; ++i) {
            uint d = lane + i * 32;
            float v;
            if (v_bits == 8) {
                int vc = int((v_codes[slot * (D / 4) + d / 4] >> (8 * (d % 4))) & 0xFFu);
                if (vc & 0x80) vc -= 256;
                v = float(vc) * v_scales[(slot * D + d) / q8_group];
            } else if (v_bits == 4) {
                uint nib = (v_codes[slot * (D / 8) + d / 8] >> (4 * (d % 8))) & 0xFu;
                v = TURBO_CB[nib] * v_scales[slot * (D / 32) + d / 32];
            } else {
                // 3 or 2 bits: one bit stream per row, lowest code first.
                uint at = slot * (D * v_bits / 32), bit = d * v_bits, sh = bit % 32;
                uint code = v_codes[at + bit / 32] >> sh;
                if (sh + v_bits > 32) code |= v_codes[at + bit / 32 + 1] << (32 - sh);
                code &= (1u << v_bits) - 1u;
                v = (v_bits == 3 ? TURBO_CB3[code] : TURBO_CB2[code]) * v_scales[slot * (D / 32) + d / 32];
            }
            o[i] = o[i] * a + e * v;
        }
        l = l * a + e;
        m = new_m;
    }
    float inv = l > 0.0f ? 1.0f / l : 0.0f;
    for (uint i = 0; i < per_lane; ++i) out[qh * D + lane + i * 32] = o[i] * inv;
)";

// q8 values, or turbo values of 4, 3 or 2 bits.
bool value_width_fits(int64_t bits) { return bits == 8 || bits == 4 || bits == 3 || bits == 2; }

struct Params {
  int64_t n_q, n_kv, T, D, n_blocks, v_bits, block, q8_group;
  // Planar values: their width (3 or 4; v_bits is 0 then) and rotation words. 0 for q8 and turbo4.
  int64_t planar_bits = 0;
  const uint32_t* v_rotations = nullptr;
  // Turbo keys: their width (3 or 4, a scale per 32) and codebook. 8 for q8 keys.
  int64_t k_bits = 8;
  const float* k_codebook = nullptr;
  // Rotor values: their width (3 or 4; v_bits is 0 then), groups of three per row, norms (one a
  // slot) and rotor table. 0 for the other values.
  int64_t rotor_bits = 0, groups = 0;
  const float* v_norms = nullptr;
  const float* v_rotors = nullptr;
  int64_t rep() const { return n_q / n_kv; }
  bool turbo_keys() const { return k_bits != 8; }
  bool rotor_values() const { return rotor_bits != 0; }
  // The floats of a query head's partial value row: the head's values, or for rotor values the
  // turned sums (store_flash_rows.h).
  int64_t partial_width() const {
    return rotor_values() ? 3 * store_rows::rotor_turned_stride(static_cast<int32_t>(groups)) : D;
  }
  // A key row's code bytes: one a value for q8, a bit stream of k_bits a value for turbo keys.
  int64_t k_row_bytes() const { return turbo_keys() ? D * k_bits / 8 : D; }
  // Planar values take 16 code bytes a group of 32 at either width, rotor values a word a group.
  int64_t v_words() const {
    return rotor_values() ? groups : planar_bits != 0 ? D / 8 : v_bits == 8 ? D / 4 : D * v_bits / 32;
  }
  // A row's first q8 scale: q8 groups run over the flattened rows (with groups of 128 two rows of
  // 64 share one). Groups are 64 or 128 values (checked before any row is read), so a shift
  // divides: the row loops take this for every row, where a division would cost more than the
  // row's products.
  int64_t q8_scale_at(int64_t slot) const { return (slot * D) >> (q8_group == 64 ? 6 : 7); }
  int64_t q8_scale_count(int64_t slots) const { return (slots * D + q8_group - 1) / q8_group; }
  int64_t k_scale_at(int64_t slot) const { return turbo_keys() ? slot * (D / 32) : q8_scale_at(slot); }
  int64_t k_scale_count(int64_t slots) const { return turbo_keys() ? slots * (D / 32) : q8_scale_count(slots); }
  int64_t v_scale_at(int64_t slot) const {
    if (rotor_values()) return slot * groups;
    return planar_bits != 0 ? slot * (D / 2) : v_bits == 8 ? q8_scale_at(slot) : slot * (D / 32);
  }
  int64_t v_scale_count(int64_t slots) const {
    if (rotor_values()) return slots * groups;
    return planar_bits != 0 ? slots * (D / 2) : v_bits == 8 ? q8_scale_count(slots) : slots * (D / 32);
  }
};

#ifdef TESSEL_ATTN_AVX2
// outs[r][d] += Σ_t w[r · w_stride + t] · scale_t[d / 32] · cb[code_t[d]] over n turbo4 rows (row t
// at codes + t · stride bytes, 16 bytes and one scale per 32 dimensions, its scales at scales +
// t · scale_stride), for NQ accumulators at once, the rows added in order, each group of 32 of
// every accumulator held over all the rows, the outputs kept in the order turbo4_lookup gives
// each eight dimensions in (put back by the caller). A row of weight 0 adds nothing.
template <int NQ>
void add_turbo4_block(int32_t n, const uint8_t* codes, int64_t stride, const float* scales, int64_t scale_stride,
                      const float* w, int64_t w_stride, float* const* outs, int32_t d,
                      const attn_rows::Turbo4Planes& book) {
  value_rows::add_group_rows<NQ>(
      n, codes, stride, 16, scales, scale_stride, w, w_stride, outs, d,
      [&](const uint8_t* group, __m256 (&v)[4]) { attn_rows::turbo4_lookup<32>(group, book, v); });
}

void add_turbo4_rows(int32_t count, int32_t n, const uint8_t* codes, int64_t stride, const float* scales,
                     int64_t scale_stride, const float* w, int64_t w_stride, float* const* outs, int32_t d,
                     const attn_rows::Turbo4Planes& book) {
  switch (count) {
    case 1: return add_turbo4_block<1>(n, codes, stride, scales, scale_stride, w, w_stride, outs, d, book);
    case 2: return add_turbo4_block<2>(n, codes, stride, scales, scale_stride, w, w_stride, outs, d, book);
    case 3: return add_turbo4_block<3>(n, codes, stride, scales, scale_stride, w, w_stride, outs, d, book);
    default: return add_turbo4_block<4>(n, codes, stride, scales, scale_stride, w, w_stride, outs, d, book);
  }
}
#endif

// The step's query rows: f32 times the scale, and, for the AVX2 key loop, as 16-bit integers of
// a step per row (row r ≈ i16[r] · i16_step[r]; a row that is not finite has a NaN step).
struct Queries {
  const float* f32 = nullptr;
  const int16_t* i16 = nullptr;
  const float* i16_step = nullptr;
};

#ifdef TESSEL_ATTN_AVX2
// The eight lanes' sums of eight integer vectors, in order, as floats.
inline void int_sums8(const __m256i (&a)[8], float* out) {
  const __m256i h01 = _mm256_hadd_epi32(a[0], a[1]), h23 = _mm256_hadd_epi32(a[2], a[3]);
  const __m256i h45 = _mm256_hadd_epi32(a[4], a[5]), h67 = _mm256_hadd_epi32(a[6], a[7]);
  const __m256i lo = _mm256_hadd_epi32(h01, h23), hi = _mm256_hadd_epi32(h45, h67);
  const __m256i s = _mm256_add_epi32(_mm256_permute2x128_si256(lo, hi, 0x20), _mm256_permute2x128_si256(lo, hi, 0x31));
  _mm256_storeu_ps(out, _mm256_cvtepi32_ps(s));
}

// out[j][r] = i16_step[r] · Σ_g scales[j][g / 128] · Σ_{i in g} i16[r][i] · codes[j][i] for R key
// rows and C query rows (R · C <= 8): codes widened to 16 bits, products summed in pairs into
// exact 32-bit sums (|code| <= 128 and |q| <= 32767 keep each group of 128 far inside them).
template <int R, int C>
void dots_i16(const int16_t* const* qs, const float* q_step, const int8_t* const* codes, const float* const* scales,
              int32_t d, float (*out)[4]) {
  static_assert(R * C <= 8);
  const int32_t width = std::min(d, 128);
  float total[R][C] = {};
  for (int32_t g = 0; g < d; g += width) {
    __m256i acc[8];
    for (__m256i& a : acc) a = _mm256_setzero_si256();
    for (int32_t i = g; i < g + width; i += 16) {
      __m256i key[R];
      for (int j = 0; j < R; ++j)
        key[j] = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes[j] + i)));
      for (int r = 0; r < C; ++r) {
        const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs[r] + i));
        for (int j = 0; j < R; ++j) acc[j * C + r] = _mm256_add_epi32(acc[j * C + r], _mm256_madd_epi16(q, key[j]));
      }
    }
    float sums[8];
    int_sums8(acc, sums);
    for (int j = 0; j < R; ++j)
      for (int r = 0; r < C; ++r) total[j][r] += sums[j * C + r] * scales[j][g / 128];
  }
  for (int j = 0; j < R; ++j)
    for (int r = 0; r < C; ++r) out[j][r] = total[j][r] * q_step[r];
}

// dots_i16 for one or two key rows and 1 to 4 query rows, or four key rows and two query rows.
void key_dots(int32_t rows, int32_t count, const int16_t* const* qs, const float* q_step, const int8_t* const* codes,
              const float* const* scales, int32_t d, float (*out)[4]) {
  if (rows == 4) return dots_i16<4, 2>(qs, q_step, codes, scales, d, out);
  if (rows == 2) switch (count) {
      case 1: return dots_i16<2, 1>(qs, q_step, codes, scales, d, out);
      case 2: return dots_i16<2, 2>(qs, q_step, codes, scales, d, out);
      case 3: return dots_i16<2, 3>(qs, q_step, codes, scales, d, out);
      default: return dots_i16<2, 4>(qs, q_step, codes, scales, d, out);
    }
  switch (count) {
    case 1: return dots_i16<1, 1>(qs, q_step, codes, scales, d, out);
    case 2: return dots_i16<1, 2>(qs, q_step, codes, scales, d, out);
    case 3: return dots_i16<1, 3>(qs, q_step, codes, scales, d, out);
    default: return dots_i16<1, 4>(qs, q_step, codes, scales, d, out);
  }
}
#endif

// Scores of `rows` key rows against `count` query rows of the step, rows r0.. of the queries:
// turbo keys against the f32 rows, q8 keys against the 16-bit ones where the build has AVX2.
void scores_of(const Params& p, const Queries& q, int64_t row0, int32_t rows, int32_t count,
               const int8_t* const* codes, const float* const* scales, float (*out)[4]) {
  const auto d = static_cast<int32_t>(p.D);
  if (p.turbo_keys()) {
    const float* qs[4];
    const uint8_t* rows_codes[4];
    for (int32_t r = 0; r < count; ++r) qs[r] = q.f32 + (row0 + r) * d;
    for (int32_t j = 0; j < rows; ++j) rows_codes[j] = reinterpret_cast<const uint8_t*>(codes[j]);
    store_rows::turbo_key_dots(static_cast<int32_t>(p.k_bits), rows, count, qs, rows_codes, scales, p.k_codebook, d,
                               out);
    return;
  }
#ifdef TESSEL_ATTN_AVX2
  const int16_t* qs[4];
  for (int32_t r = 0; r < count; ++r) qs[r] = q.i16 + (row0 + r) * d;
  key_dots(rows, count, qs, q.i16_step + row0, codes, scales, d, out);
#else
  const float* qs[4];
  for (int32_t r = 0; r < count; ++r) qs[r] = q.f32 + (row0 + r) * d;
  store_rows::q8_dots(rows, count, qs, codes, scales, d, out);
#endif
}

#ifndef TESSEL_ATTN_AVX2
// o[d] += w · x[d] over one decoded row.
void add_scaled(float* o, const float* x, float w, int32_t d) {
  for (int32_t i = 0; i < d; ++i) o[i] += w * x[i];
}
#endif

// The largest of x[0..n), entries that are not numbers passed over (-inf for none).
float row_max(const float* x, int32_t n) {
  float top = -std::numeric_limits<float>::infinity();
  int32_t i = 0;
#ifdef TESSEL_ATTN_AVX2
  __m256 m = _mm256_set1_ps(top);
  // max_ps keeps its second operand when the first is not a number.
  for (; i + 8 <= n; i += 8) m = _mm256_max_ps(_mm256_loadu_ps(x + i), m);
  float lanes[8];
  _mm256_storeu_ps(lanes, m);
  for (float v : lanes) top = std::max(top, v);
#endif
  for (; i < n; ++i) top = std::max(top, x[i]);
  return top;
}

// Key rows asked for this many positions ahead of their scores.
constexpr int64_t kKeysAhead = 8;

// Asks for the cache lines of [at, at + bytes): into the first-level cache when `near`, else the
// second.
inline void ask_for(const void* at, int64_t bytes, bool near) {
#if defined(__SSE__)
  const char* p = static_cast<const char*>(at);
  for (int64_t b = 0; b < bytes; b += 64) {
    if (near) _mm_prefetch(p + b, _MM_HINT_T0);
    else _mm_prefetch(p + b, _MM_HINT_T1);
  }
#else
  (void)at, (void)bytes, (void)near;
#endif
}

// Asks for a slot's planar value scales and rotation words into the second-level cache (its
// codes are asked for with any value row's).
inline void ask_for_planar_sides(const Params& p, const float* v_scales, int64_t slot) {
  ask_for(v_scales + p.v_scale_at(slot), p.D * 2, false);
  ask_for(p.v_rotations + slot * (p.D / 16), p.D / 4, false);
}

// Asks for every cache line of [at, at + bytes) into the second-level cache, for rows that do
// not start on a line.
inline void ask_for_lines(const void* at, int64_t bytes) {
  const auto from = reinterpret_cast<uintptr_t>(at) & ~uintptr_t{63};
  ask_for(reinterpret_cast<const void*>(from), int64_t(reinterpret_cast<uintptr_t>(at) + bytes - from), false);
}

// Asks for a slot's rotor value codes, scales and norm into the second-level cache (a row of
// ceil(D / 3) words seldom starts on a line).
inline void ask_for_rotor_row(const Params& p, const uint32_t* v_codes, const float* v_scales, int64_t slot) {
  ask_for_lines(v_codes + slot * p.groups, p.groups * 4);
  ask_for_lines(v_scales + slot * p.groups, p.groups * 4);
  ask_for(p.v_norms + slot, 4, false);
}

// The query heads of one KV head in groups of at most four (the row routines' widths).
constexpr int64_t kGroup = 4;

// The planar value rows of KV heads [kv0, kv1) over positions t0.. (n of them) added into their
// query heads' sums, every head's rows at once in memory order.
void add_planar_values(const Params& p, const uint32_t* v_codes, const float* v_scales, int64_t t0, int32_t n,
                       int64_t kv0, int64_t kv1, const float* weights, float* sums) {
  const int64_t first = t0 * p.n_kv + kv0;
  const store_rows::PlanarRows rows{v_codes + first * p.v_words(), v_scales + p.v_scale_at(first),
                                    p.v_rotations + first * (p.D / 16), p.n_kv * p.D,
                                    static_cast<int32_t>(kv1 - kv0)};
  const int64_t q0 = kv0 * p.rep();
  store_rows::add_planar_block(n, static_cast<int32_t>(p.rep()), rows,
                               planar_tables(static_cast<uint8_t>(p.planar_bits)), weights + q0 * p.block, p.block,
                               sums + q0 * p.D, static_cast<int32_t>(p.D));
}

// One block of positions for KV heads [kv0, kv1): scores row by row in memory order, each query
// head's block maximum and sum, then the weighted values a KV head at a time over the block's
// rows, the rows added in order.
void p1_block(const Params& p, const Queries& q, const int8_t* k_bytes, const float* k_scales, const uint32_t* v_codes,
              const float* v_scales, int64_t block, int64_t kv0, int64_t kv1, float* partial_out, float* partial_ms) {
  const int32_t D = static_cast<int32_t>(p.D);
  const int64_t rep = p.rep(), t0 = block * p.block;
  const int32_t n = static_cast<int32_t>(std::min(p.T - t0, p.block));
  thread_local std::vector<float> scratch;
  const size_t planar_area = p.planar_bits != 0 ? size_t(p.n_q) * size_t(p.D) : 0;
  scratch.resize(size_t(p.n_q) * size_t(p.block) + size_t(p.D) + planar_area + 256);
  float* scores = scratch.data();                            // [n_q][block]: scores, then weights
  [[maybe_unused]] float* values = scores + p.n_q * p.block;  // one decoded turbo4 row
  float* planar_sums = values + p.D;                          // [n_q][D]: planar values' sums
  // Each query head's weighted values are summed straight into its partial row of this block.
  const int64_t width = p.partial_width();
  auto sums_of = [&](int64_t qh) { return partial_out + (qh * p.n_blocks + block) * width; };
  float* outs[kGroup];
  // Four positions at a time for query heads in pairs (two at a time for an odd number of query
  // heads per KV head, three in SmolLM2's layers, so that two key rows share one reduction of
  // their sums), every head of them before the next ones (rows in memory order); the rest one at
  // a time. The value rows of the block are asked for while its scores are formed, and the key
  // rows a few positions ahead.
  const int64_t v_words = p.v_words(), v_bytes = v_words * 4, k_bytes_per_row = p.k_row_bytes();
  int32_t t = 0;
  const int8_t* codes[4];
  const float* scales[4];
  float dots[4][4];
  // Key row j of the step's rows: position t + j of KV head kv.
  auto take_row = [&](int j, int64_t kv) {
    const int64_t slot = (t0 + t + j) * p.n_kv + kv;
    codes[j] = k_bytes + slot * k_bytes_per_row;
    scales[j] = k_scales + p.k_scale_at(slot);
    if (p.rotor_values()) ask_for_rotor_row(p, v_codes, v_scales, slot);
    else ask_for(v_codes + slot * v_words, v_bytes, false);
    if (p.planar_bits != 0) ask_for_planar_sides(p, v_scales, slot);
    if (t + j + kKeysAhead < n) ask_for(codes[j] + kKeysAhead * p.n_kv * k_bytes_per_row, k_bytes_per_row, true);
  };
  if (rep % 2 == 0)
    for (; t + 4 <= n; t += 4)
      for (int64_t kv = kv0; kv < kv1; ++kv) {
        for (int j = 0; j < 4; ++j) take_row(j, kv);
        for (int64_t r0 = 0; r0 < rep; r0 += 2) {
          scores_of(p, q, kv * rep + r0, 4, 2, codes, scales, dots);
          for (int j = 0; j < 4; ++j) {
            scores[(kv * rep + r0) * p.block + t + j] = dots[j][0];
            scores[(kv * rep + r0 + 1) * p.block + t + j] = dots[j][1];
          }
        }
      }
  // `rows` positions at a time, the query heads in groups of up to four.
  auto score_rows = [&](int32_t rows) {
    for (; t + rows <= n; t += rows)
      for (int64_t kv = kv0; kv < kv1; ++kv) {
        for (int32_t j = 0; j < rows; ++j) take_row(j, kv);
        for (int64_t r0 = 0; r0 < rep; r0 += kGroup) {
          const int32_t count = static_cast<int32_t>(std::min(kGroup, rep - r0));
          scores_of(p, q, kv * rep + r0, rows, count, codes, scales, dots);
          for (int32_t j = 0; j < rows; ++j)
            for (int32_t c = 0; c < count; ++c) scores[(kv * rep + r0 + c) * p.block + t + j] = dots[j][c];
        }
      }
  };
  if (rep % 2 != 0) score_rows(2);
  score_rows(1);
  const float minus_inf = -std::numeric_limits<float>::infinity();
  const int64_t qh0 = kv0 * rep, qh1 = kv1 * rep;
  for (int64_t qh = qh0; qh < qh1; ++qh) {
    float* row = scores + qh * p.block;
    const float top = row_max(row, n);
    float sum = 0.0f;
    if (top != minus_inf) {
      for (int32_t i = 0; i < n; ++i) row[i] -= top;
      attn_rows::exp_rows(row, row, n);
      sum = attn_rows::sum_row(row, n);
    } else {
      std::fill(row, row + n, 0.0f);
    }
    partial_ms[(qh * p.n_blocks + block) * 2] = top;
    partial_ms[(qh * p.n_blocks + block) * 2 + 1] = sum;
  }
  for (int64_t qh = qh0; qh < qh1; ++qh) std::fill(sums_of(qh), sums_of(qh) + width, 0.0f);
  const float* cb = turbo_codebook(4).data();
#ifdef TESSEL_ATTN_AVX2
  const attn_rows::Turbo4Planes book(cb);
#endif
  if (p.planar_bits != 0) {
    std::fill(planar_sums + qh0 * D, planar_sums + qh1 * D, 0.0f);
    add_planar_values(p, v_codes, v_scales, t0, n, kv0, kv1, scores, planar_sums);
    for (int64_t qh = qh0; qh < qh1; ++qh) std::copy(planar_sums + qh * D, planar_sums + (qh + 1) * D, sums_of(qh));
  }
  // Rotor values are summed turned, every KV head's rows at once in memory order, straight into
  // the query heads' partial rows (consecutive heads' rows lie n_blocks partial rows apart).
  if (p.rotor_values()) {
    const int64_t first = t0 * p.n_kv + kv0;
    const store_rows::RotorRows rows{v_codes + first * p.groups, v_scales + first * p.groups, p.v_norms + first,
                                     p.n_kv, static_cast<int32_t>(p.groups), static_cast<int32_t>(kv1 - kv0)};
    store_rows::add_rotor_block(static_cast<int32_t>(p.rotor_bits), static_cast<int32_t>(rep), n, rows,
                                turbo_codebook(static_cast<uint8_t>(p.rotor_bits)).data(), scores + qh0 * p.block,
                                p.block, sums_of(qh0), p.n_blocks * width);
  }
  // Values a KV head and up to four of its query heads at a time, over all the block's rows
  // (planar and rotor values were added above, every KV head's at once).
  float mult[2 * kGroup * kLongBlock];  // q8 rows: each row's weight times its scale, per group of 128
  const int32_t v_groups = D > 128 ? D / 128 : 1;
  for (int64_t kv = kv0; kv < kv1 && p.planar_bits == 0 && !p.rotor_values(); ++kv)
    for (int64_t r0 = 0; r0 < rep; r0 += kGroup) {
      const int32_t count = static_cast<int32_t>(std::min(kGroup, rep - r0));
      const float* weights = scores + (kv * rep + r0) * p.block;
      for (int32_t j = 0; j < count; ++j) outs[j] = sums_of(kv * rep + r0 + j);
      const int64_t first = t0 * p.n_kv + kv;
      if (p.v_bits == 8) {
        // Row i's scale of group g: at (first + i · n_kv) · D / 128 + g (rows of 64 in pairs).
        float row_scales[2 * kLongBlock];
        if (D >= 128) {
          const float* at = v_scales + first * v_groups;
          for (int32_t i = 0; i < n; ++i)
            for (int32_t g = 0; g < v_groups; ++g) row_scales[g * n + i] = at[i * p.n_kv * v_groups + g];
        } else {
          for (int32_t i = 0; i < n; ++i) row_scales[i] = v_scales[p.v_scale_at(first + i * p.n_kv)];
        }
        for (int32_t g = 0; g < v_groups; ++g)
          for (int32_t j = 0; j < count; ++j) {
            const float* w = weights + j * p.block;
            const float* sc = row_scales + g * n;
            float* m = mult + (g * count + j) * p.block;
            for (int32_t i = 0; i < n; ++i) m[i] = w[i] * sc[i];
          }
        store_rows::add_q8_block(n, count, reinterpret_cast<const int8_t*>(v_codes + first * v_words), p.n_kv * D,
                                 mult, p.block, outs, D);
        continue;
      }
      if (p.v_bits != 4) {
        value_rows::add_low_bit_rows(static_cast<int32_t>(p.v_bits), count, n,
                                 reinterpret_cast<const uint8_t*>(v_codes + first * v_words), p.n_kv * v_words * 4,
                                 v_scales + p.v_scale_at(first), p.n_kv * (D / 32), weights, p.block, outs, D,
                                 turbo_codebook(static_cast<uint8_t>(p.v_bits)).data());
        continue;
      }
#ifdef TESSEL_ATTN_AVX2
      add_turbo4_rows(count, n, reinterpret_cast<const uint8_t*>(v_codes + first * v_words), p.n_kv * v_words * 4,
                      v_scales + p.v_scale_at(first), p.n_kv * (D / 32), weights, p.block, outs, D, book);
#else
      for (int32_t i = 0; i < n; ++i) {
        const int64_t slot = first + i * p.n_kv;
        attn_rows::decode_turbo4(v_codes + slot * v_words, v_scales + p.v_scale_at(slot), cb, D, values);
        for (int32_t j = 0; j < count; ++j)
          if (weights[j * p.block + i] != 0.0f) add_scaled(outs[j], values, weights[j * p.block + i], D);
      }
#endif
    }
#ifdef TESSEL_ATTN_AVX2
  if (p.v_bits == 4)
    for (int64_t qh = qh0; qh < qh1; ++qh)
      for (float* row = sums_of(qh); row < sums_of(qh) + D; row += 8)
        _mm256_storeu_ps(row, attn_rows::from_lookup_order(_mm256_loadu_ps(row)));
#endif
}

// A job reads its block's rows of a few KV heads, and rows lie token-major (every head of a
// position side by side): a job of every head reads its block as one run, which the processor's
// prefetchers follow, while one of a single head reads a slice of each row. So a short cache
// splits its heads only as far as the threads need jobs (a few each, so that the stealing of the
// last ones evens their ends); one thread, or a long cache, takes every head in one job. The
// split never changes a result: each query head's sums are the same whichever job forms them.
constexpr int64_t kJobsPerThread = 3;
// Partial values up to this many are merged inside the pass-1 jobs.
constexpr int64_t kMergeInJobs = 32 * 1024;

int64_t head_groups(int64_t n_blocks, int64_t n_kv, int64_t threads) {
  const int64_t wanted = threads <= 1 ? 1 : threads * kJobsPerThread;
  return std::clamp<int64_t>((wanted + n_blocks - 1) / n_blocks, 1, n_kv);
}

// The query rows as f32 times the scale, as astype then multiply give them.
void scaled_queries(const mlx::KernelBuffer& q, float scale, int64_t n, float* out) {
  if (q.size() < n) throw std::runtime_error("store_flash: fewer queries than the heads take");
  switch (q.dtype) {
    case Dtype::F32:
      for (int64_t i = 0; i < n; ++i) out[i] = static_cast<const float*>(q.data)[i] * scale;
      return;
    case Dtype::Bf16:
      for (int64_t i = 0; i < n; ++i) out[i] = common::bf16_to_f32(static_cast<const uint16_t*>(q.data)[i]) * scale;
      return;
    case Dtype::F16:
      for (int64_t i = 0; i < n; ++i) out[i] = common::f16_to_f32(static_cast<const uint16_t*>(q.data)[i]) * scale;
      return;
    default: throw std::runtime_error("store_flash: queries must be f32, bf16 or f16");
  }
}

// A query row as 16-bit integers of one step (its largest magnitude at 32767) -> the step; a row
// of zeros has step 0, a row that is not finite step NaN (its scores come out NaN).
float integer_row(const float* x, int64_t n, int16_t* out) {
  // The launching thread forms every query row before the jobs start, so the row's largest
  // magnitude and its integers are taken eight values at a time where the build has AVX2 (the
  // same values as the scalar loops: the maximum does not depend on order, and the vector
  // rounding is the default mode's nearest-even that nearbyint gives).
  float top = 0.0f;
  bool finite = true;
  int64_t i = 0;
#ifdef TESSEL_ATTN_AVX2
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 largest = _mm256_set1_ps(std::numeric_limits<float>::max());
  __m256 tops[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()}, bad = _mm256_setzero_ps();
  for (; i + 16 <= n; i += 16)
    for (int h = 0; h < 2; ++h) {
      const __m256 a = _mm256_and_ps(_mm256_loadu_ps(x + i + 8 * h), magnitude);
      bad = _mm256_or_ps(bad, _mm256_cmp_ps(a, largest, _CMP_NLE_UQ));  // infinite or not a number
      tops[h] = _mm256_max_ps(tops[h], a);
    }
  float lanes[8];
  _mm256_storeu_ps(lanes, _mm256_max_ps(tops[0], tops[1]));
  for (float v : lanes) top = std::max(top, v);
  finite = _mm256_movemask_ps(bad) == 0;
#endif
  for (; i < n; ++i) {
    finite = finite && std::isfinite(x[i]);
    top = std::max(top, std::fabs(x[i]));
  }
  if (!finite) {
    std::fill(out, out + n, int16_t{0});
    return std::numeric_limits<float>::quiet_NaN();
  }
  if (top == 0.0f) {
    std::fill(out, out + n, int16_t{0});
    return 0.0f;
  }
  const float to_int = 32767.0f / top;
  i = 0;
#ifdef TESSEL_ATTN_AVX2
  const __m256 times = _mm256_set1_ps(to_int), high = _mm256_set1_ps(32767.0f), low = _mm256_set1_ps(-32767.0f);
  for (; i + 16 <= n; i += 16) {
    __m256i words[2];
    for (int h = 0; h < 2; ++h) {
      const __m256 r = _mm256_round_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i + 8 * h), times),
                                       _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      words[h] = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(r, low), high));
    }
    // packs works within 128-bit halves: the permute puts the sixteen values back in order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(words[0], words[1]), 0xd8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packed);
  }
#endif
  for (; i < n; ++i)
    out[i] = static_cast<int16_t>(std::clamp(std::nearbyint(x[i] * to_int), -32767.0f, 32767.0f));
  return top / 32767.0f;
}

void store_row(const mlx::KernelBuffer& out, int64_t at, const float* row, int64_t n) {
  switch (out.dtype) {
    case Dtype::F32: std::memcpy(static_cast<float*>(out.data) + at, row, sizeof(float) * size_t(n)); return;
    case Dtype::Bf16: {
      auto* dst = static_cast<Bf16Bits*>(out.data) + at;
      for (int64_t i = 0; i < n; ++i) store_value(dst + i, row[i]);
      return;
    }
    case Dtype::F16: {
      auto* dst = static_cast<F16Bits*>(out.data) + at;
      for (int64_t i = 0; i < n; ++i) store_value(dst + i, row[i]);
      return;
    }
    default: throw std::runtime_error("store_flash: the output must be f32, bf16 or f16");
  }
}

// The kernel's four forms: q8 keys with q8 or turbo values, q8 keys with planar values (their
// rotation words a sixth input, their width a tenth parameter), turbo keys with q8 or turbo
// values (the keys' width a tenth parameter), q8 keys with rotor values (their norms and rotor
// table a sixth and seventh input, their width a tenth parameter).
enum class Form : uint8_t { Q8Keys, PlanarValues, TurboKeys, RotorValues };

// Whether the value parameters name values the kernel reads: q8 or turbo values, or planar or
// rotor values of 3 or 4 bits through their kernels.
bool values_fit(const Params& p, Form form) {
  if (form == Form::PlanarValues) return p.v_bits == 0 && (p.planar_bits == 3 || p.planar_bits == 4);
  if (form == Form::RotorValues) return p.v_bits == 0 && (p.rotor_bits == 3 || p.rotor_bits == 4);
  return value_width_fits(p.v_bits);
}

// The widest partial value row: rotor values of heads of 256, 86 groups padded to 88, three runs.
constexpr int64_t kMaxPartialWidth = 3 * 88;

// Pass 1 over (block, KV head group) jobs, then the merge of every query head, in one launch.
void run_store_flash_over(const mlx::KernelLaunch& launch, Form form) {
  const bool planar = form == Form::PlanarValues, rotor = form == Form::RotorValues;
  const int32_t params_at = planar ? 6 : rotor ? 7 : 5;
  const auto* raw = input_of<uint32_t>(launch, params_at, Dtype::U32, form == Form::Q8Keys ? 9 : 10);
  Params p{raw[0], raw[1], raw[2], raw[3], raw[4], raw[5], raw[6], raw[8]};
  if (planar) p.planar_bits = raw[9];
  if (rotor) {
    p.rotor_bits = raw[9];
    p.groups = static_cast<int64_t>(rotor_n_groups(static_cast<size_t>(p.D)));
  }
  if (form == Form::TurboKeys) {
    if (raw[9] != 3 && raw[9] != 4) throw std::runtime_error("store_flash: turbo keys of 3 or 4 bits only");
    p.k_bits = raw[9];
    p.k_codebook = turbo_codebook(static_cast<uint8_t>(p.k_bits)).data();
  }
  float scale;
  std::memcpy(&scale, raw + 7, sizeof(scale));
  // Groups of 64 only for rows of one head of 64 (the row loops take one scale per row then).
  const bool group_fits = p.q8_group == 128 || (p.q8_group == 64 && p.D == 64);
  if ((p.D != 64 && p.D != 128 && p.D != 256) || !group_fits || p.n_kv == 0 || p.n_q % p.n_kv != 0 || p.T < 1 || !values_fit(p, form) ||
      p.block < 1 || p.block > kLongBlock || p.n_blocks != (p.T + p.block - 1) / p.block)
    throw std::runtime_error("store_flash: parameters do not fit the kernel");
  if (launch.thread_group[0] != 32 || launch.grid[0] != p.n_q * 32 || launch.grid[1] != 1)
    throw std::runtime_error("store_flash: grid does not fit the kernel");
  const int64_t slots = p.T * p.n_kv;
  if (launch.inputs.empty() || launch.outputs.empty() || launch.outputs[0].size() < p.n_q * p.D)
    throw std::runtime_error("store_flash: the output holds fewer values than the heads give");
  const auto* k_codes = input_of<uint32_t>(launch, 1, Dtype::U32, slots * (p.k_row_bytes() / 4));
  const auto* k_scales = input_of<float>(launch, 2, Dtype::F32, p.k_scale_count(slots));
  const auto* v_codes = input_of<uint32_t>(launch, 3, Dtype::U32, slots * p.v_words());
  const auto* v_scales = input_of<float>(launch, 4, Dtype::F32, p.v_scale_count(slots));
  if (planar) p.v_rotations = input_of<uint32_t>(launch, 5, Dtype::U32, slots * (p.D / 16));
  if (rotor) {
    p.v_norms = input_of<float>(launch, 5, Dtype::F32, slots);
    p.v_rotors = input_of<float>(launch, 6, Dtype::F32, 4 * p.groups);
  }
  // The launching thread's buffers, kept from step to step (the workers see them through these
  // pointers: a thread_local named in the job would be the worker's own).
  thread_local std::vector<float> q_buffer, out_buffer, ms_buffer;
  q_buffer.resize(size_t(p.n_q * p.D));
  out_buffer.resize(size_t(p.n_blocks * p.n_q * p.partial_width()));
  ms_buffer.resize(size_t(p.n_blocks * p.n_q * 2));
  float* const q = q_buffer.data();
  float* const partial_out = out_buffer.data();
  float* const partial_ms = ms_buffer.data();
  scaled_queries(launch.inputs[0], scale, p.n_q * p.D, q);
  thread_local std::vector<int16_t> i16_buffer;
  thread_local std::vector<float> step_buffer;
  i16_buffer.resize(size_t(p.n_q * p.D));
  step_buffer.resize(size_t(p.n_q));
  for (int64_t r = 0; r < p.n_q; ++r)
    step_buffer[size_t(r)] = integer_row(q + r * p.D, p.D, i16_buffer.data() + r * p.D);
  const Queries queries{q, i16_buffer.data(), step_buffer.data()};
  // Jobs of a block and a few KV heads (every head on a long cache or with one thread, so that a
  // job reads whole rows in memory order), and the merge of every query head.
  const int64_t groups = head_groups(p.n_blocks, p.n_kv, launch.threads), per_group = (p.n_kv + groups - 1) / groups;
  const int64_t used = (p.n_kv + per_group - 1) / per_group;
  const auto* k_bytes = reinterpret_cast<const int8_t*>(k_codes);
  const mlx::KernelBuffer& out = launch.outputs[0];
  const int64_t width = p.partial_width();
  auto merge = [&](int64_t begin, int64_t end) {
    float merged[kMaxPartialWidth], row[kLongBlock];
    for (int64_t qh = begin; qh < end; ++qh) {
      // A query that is not finite scores nothing (every block's maximum passes its scores
      // over): its output says so rather than coming out as zeros.
      float* values = rotor ? row : merged;
      if (std::isnan(queries.i16_step[qh])) {
        std::fill(values, values + p.D, std::numeric_limits<float>::quiet_NaN());
      } else {
        turbo_flash_merge_row(partial_out + qh * p.n_blocks * width, partial_ms + qh * p.n_blocks * 2, p.n_blocks,
                              width, merged);
        // Rotor values were summed turned: the merged sums are turned back once.
        if (rotor) store_rows::unturn_rotor_sums(merged, p.v_rotors, static_cast<int32_t>(p.D), row);
      }
      store_row(out, qh * p.D, values, p.D);
    }
  };
  // A short cache's merge is small: the job that finishes a head group's last block merges that
  // group's query heads, so the merge neither waits for the slowest group nor runs on one thread
  // after the others are done. A long cache's merge is spread over the workers afterwards.
  const bool merge_in_jobs = p.n_blocks * p.n_q * width <= kMergeInJobs;
  thread_local std::unique_ptr<std::atomic<int64_t>[]> blocks_done;
  thread_local int64_t blocks_done_size = 0;
  if (blocks_done_size < used) {
    blocks_done = std::make_unique<std::atomic<int64_t>[]>(size_t(used));
    blocks_done_size = used;
  }
  std::atomic<int64_t>* const done = blocks_done.get();
  for (int64_t g = 0; g < used; ++g) done[g].store(0, std::memory_order_relaxed);
  launch.parallel_for_independent(p.n_blocks * used, 1, [&](int64_t begin, int64_t end) {
    for (int64_t job = begin; job < end; ++job) {
      const int64_t block = job / used, group = job % used, kv0 = group * per_group;
      const int64_t kv1 = std::min(p.n_kv, kv0 + per_group);
      p1_block(p, queries, k_bytes, k_scales, v_codes, v_scales, block, kv0, kv1, partial_out, partial_ms);
      // The last block's job sees every other block's partial rows of the group (acquire and
      // release on the count).
      if (merge_in_jobs && done[group].fetch_add(1, std::memory_order_acq_rel) + 1 == p.n_blocks)
        merge(kv0 * p.rep(), kv1 * p.rep());
    }
  });
  if (!merge_in_jobs) launch.parallel_for(p.n_q, 1, merge);
}

}  // namespace

void run_store_flash(const mlx::KernelLaunch& launch) { run_store_flash_over(launch, Form::Q8Keys); }

namespace {

void run_store_flash_planar(const mlx::KernelLaunch& launch) { run_store_flash_over(launch, Form::PlanarValues); }
void run_store_flash_turbo_keys(const mlx::KernelLaunch& launch) { run_store_flash_over(launch, Form::TurboKeys); }
void run_store_flash_rotor(const mlx::KernelLaunch& launch) { run_store_flash_over(launch, Form::RotorValues); }

// TurboFlash's header with the 3- and 2-bit codebooks.
const std::string& kernel_header() {
  static const std::string header = turbo_flash_header() + float_table_text("TURBO_CB3", turbo_codebook(3)) +
                                    float_table_text("TURBO_CB2", turbo_codebook(2));
  return header;
}

CodecKernel& kernel_slot() {
  static CodecKernel kernel(
      "store_flash", "tessel_store_flash", kernel_header(), kBody,
      {"q_flat", "k_codes", "k_scales", "v_codes", "v_scales", "params"}, {"out"},
      mlx::KernelImplementation{{"q_flat", "k_codes", "k_scales", "v_codes", "v_scales", "params"},
                                {"out"},
                                run_store_flash});
  return kernel;
}

// The planar kernel's text: the q8 kernel's, each lane decoding its dimensions' planar values
// (its pair's two codes, scale and rotation, the transposed rotation) where the q8 kernel reads
// q8 or turbo4 values.
constexpr const char* kPlanarParams = R"(uint q8_group = params[8], bits = params[9];
    uint per_word = bits == 3 ? 10u : 8u, mask = bits == 3 ? 0x7u : 0xFu;)";
constexpr const char* kPlanarValue = R"(            uint group_id = (slot * D + d) / 32, pair_in_g = (d % 32) / 2;
            uint elem_a = 2 * pair_in_g, elem_b = elem_a + 1;
            uint rot = (v_rot[group_id * 2 + pair_in_g / 8] >> (4 * (pair_in_g % 8))) & 0xFu;
            uint idx_a = (v_codes[group_id * 4 + elem_a / per_word] >> (bits * (elem_a % per_word))) & mask;
            uint idx_b = (v_codes[group_id * 4 + elem_b / per_word] >> (bits * (elem_b % per_word))) & mask;
            float s = v_scales[(slot * D + d) / 2];
            float ya = (bits == 3 ? CB3[idx_a] : CB[idx_a]) * s;
            float yb = (bits == 3 ? CB3[idx_b] : CB[idx_b]) * s;
            float v = (d % 2 == 0) ? fma(ROT_CB[rot][0], ya, ROT_CB[rot][2] * yb)
                                   : fma(ROT_CB[rot][1], ya, ROT_CB[rot][3] * yb);
)";

// The q8 kernel's text with its parameter line and the run of its body from `from` up to `to`
// replaced.
std::string body_with(const char* params, std::string_view from, std::string_view to, const char* replacement) {
  std::string body = kBody;
  const std::string params_line = "uint v_bits = params[5], q8_group = params[8];";
  if (const size_t at = body.find(params_line); at != std::string::npos) body.replace(at, params_line.size(), params);
  const size_t a = body.find(from), b = body.find(to);
  if (a != std::string::npos && b != std::string::npos && a < b) body.replace(a, b - a, replacement);
  return body;
}

std::string planar_body() {
  return body_with(kPlanarParams, "            float v;\n", "            o[i] = o[i] * a + e * v;", kPlanarValue);
}

// The turbo-key kernel's text: the q8 kernel's, each lane reading its dimensions' key codes from
// the row's bit stream and their group's scale where the q8 kernel reads 8-bit codes.
constexpr const char* kTurboKeyParams = R"(uint v_bits = params[5], q8_group = params[8], k_bits = params[9];)";
constexpr const char* kTurboKey = R"(            uint k_at = slot * (D * k_bits / 32), k_bit = d * k_bits, k_sh = k_bit % 32;
            uint kc = k_codes[k_at + k_bit / 32] >> k_sh;
            if (k_sh + k_bits > 32) kc |= k_codes[k_at + k_bit / 32 + 1] << (32 - k_sh);
            kc &= (1u << k_bits) - 1u;
            part += q[i] * ((k_bits == 3 ? TURBO_CB3[kc] : TURBO_CB[kc]) * k_scales[slot * (D / 32) + d / 32]);
)";

std::string turbo_key_body() {
  // The key loop's closing brace stays.
  return body_with(kTurboKeyParams, "            int code = ", "        }\n        float score = simd_sum(part);",
                   kTurboKey);
}

CodecKernel& turbo_key_kernel_slot() {
  static CodecKernel kernel(
      "store_flash_turbo_keys", "tessel_store_flash_turbo_keys", kernel_header(), turbo_key_body(),
      {"q_flat", "k_codes", "k_scales", "v_codes", "v_scales", "params"}, {"out"},
      mlx::KernelImplementation{{"q_flat", "k_codes", "k_scales", "v_codes", "v_scales", "params"},
                                {"out"},
                                run_store_flash_turbo_keys});
  return kernel;
}

// The rotor kernel's text: the q8 kernel's, each lane decoding its dimension of its group of
// three (the word's vector-slot codes times the scale and the norm, turned by the reverse rotor)
// where the q8 kernel reads q8 or turbo4 values.
constexpr const char* kRotorParams = R"(uint q8_group = params[8], bits = params[9];
    uint n_groups = (D + 2) / 3, mask = (1u << bits) - 1u;)";
constexpr const char* kRotorValue = R"(            uint g = d / 3, at = slot * n_groups + g;
            uint word = v_codes[at];
            float s = v_scales[at] * v_norms[slot];
            float m1 = s * (bits == 3 ? TURBO_CB3[(word >> 3) & mask] : TURBO_CB[(word >> 4) & mask]);
            float m2 = s * (bits == 3 ? TURBO_CB3[(word >> 6) & mask] : TURBO_CB[(word >> 8) & mask]);
            float m3 = s * (bits == 3 ? TURBO_CB3[(word >> 9) & mask] : TURBO_CB[(word >> 12) & mask]);
            float r0 = v_rot[4 * g], r1 = -v_rot[4 * g + 1], r2 = -v_rot[4 * g + 2], r3 = -v_rot[4 * g + 3];
            float v;
            if (d % 3 == 0)
                v = (r0 * r0 - r1 * r1 - r2 * r2 + r3 * r3) * m1 + (2 * r0 * r1 - 2 * r2 * r3) * m2 +
                    (2 * r0 * r2 + 2 * r1 * r3) * m3;
            else if (d % 3 == 1)
                v = (-2 * r0 * r1 - 2 * r3 * r2) * m1 + (r0 * r0 - r1 * r1 - r3 * r3 + r2 * r2) * m2 +
                    (2 * r0 * r3 - 2 * r1 * r2) * m3;
            else
                v = (-2 * r0 * r2 + 2 * r3 * r1) * m1 + (-2 * r0 * r3 - 2 * r2 * r1) * m2 +
                    (r0 * r0 - r2 * r2 - r3 * r3 + r1 * r1) * m3;
)";

std::string rotor_body() {
  return body_with(kRotorParams, "            float v;\n", "            o[i] = o[i] * a + e * v;", kRotorValue);
}

CodecKernel& rotor_kernel_slot() {
  static CodecKernel kernel(
      "store_flash_rotor", "tessel_store_flash_rotor", kernel_header(), rotor_body(),
      {"q_flat", "k_codes", "k_scales", "v_codes", "v_scales", "v_norms", "v_rot", "params"}, {"out"},
      mlx::KernelImplementation{{"q_flat", "k_codes", "k_scales", "v_codes", "v_scales", "v_norms", "v_rot", "params"},
                                {"out"},
                                run_store_flash_rotor});
  return kernel;
}

CodecKernel& planar_kernel_slot() {
  static CodecKernel kernel(
      "store_flash_planar", "tessel_store_flash_planar", planar_kernel_header() + planar_kernel_header_v3(),
      planar_body(), {"q_flat", "k_codes", "k_scales", "v_codes", "v_scales", "v_rot", "params"}, {"out"},
      mlx::KernelImplementation{{"q_flat", "k_codes", "k_scales", "v_codes", "v_scales", "v_rot", "params"},
                                {"out"},
                                run_store_flash_planar});
  return kernel;
}

Result<Array> u32_array(const std::vector<uint32_t>& values) {
  std::vector<uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  auto a = Array::from_bytes(bytes, {static_cast<int32_t>(values.size())}, Dtype::U32);
  if (!a.ok()) return common::fail(Error::mlx("store flash params: " + std::string(a.error().text())));
  return std::move(a).value();
}

// The checks both wrappers make of the heads, the positions and the q8 groups.
Result<void> check_layout(int32_t n_q_heads, int32_t n_kv_heads, int32_t t_active, int32_t head_dim,
                          int32_t q8_group) {
  if (!store_flash_takes_head_dim(head_dim))
    return common::fail(Error::quant("store_flash_sdpa: head_dim=" + std::to_string(head_dim) + " not supported"));
  if (q8_group != 128 && !(q8_group == 64 && head_dim == 64))
    return common::fail(Error::quant("store_flash_sdpa: q8 groups of " + std::to_string(q8_group) +
                                     " do not fit head_dim=" + std::to_string(head_dim)));
  if (n_kv_heads < 1 || n_q_heads % n_kv_heads != 0 || t_active < 1)
    return common::fail(Error::quant("store_flash_sdpa: " + std::to_string(n_q_heads) + " query heads over " +
                                     std::to_string(n_kv_heads) + " KV heads, " + std::to_string(t_active) +
                                     " positions do not fit the kernel"));
  return {};
}

// One launch over the stores' arrays; `width` is the planar, turbo-key or rotor kernel's tenth
// parameter (planar values', keys' or rotor values' width), none for the q8 kernel.
Result<Array> launch(const mlx::MetalKernel& kernel, const Array& queries, std::vector<const Array*> stores,
                     uint32_t v_bits, std::optional<uint32_t> width, int32_t n_q_heads, int32_t n_kv_heads,
                     int32_t t_active, int32_t head_dim, float scale, int32_t q8_group) {
  const int64_t rows = n_q_heads;
  const Dtype dtype = queries.dtype();
  // The kernel reads the rows as one flat run, whatever their shape.
  const Array q = dtype == Dtype::F32 || dtype == Dtype::Bf16 || dtype == Dtype::F16
                      ? TRY(queries.try_clone())
                      : TRY(flat_f32(queries, rows * head_dim));
  const int32_t block = store_flash_block(t_active);
  const int32_t n_blocks = (t_active + block - 1) / block;
  uint32_t scale_bits;
  std::memcpy(&scale_bits, &scale, sizeof(scale));
  std::vector<uint32_t> words = {uint32_t(n_q_heads), uint32_t(n_kv_heads), uint32_t(t_active), uint32_t(head_dim),
                                 uint32_t(n_blocks),  v_bits,              uint32_t(block),    scale_bits,
                                 uint32_t(q8_group)};
  if (width) words.push_back(*width);
  const Array params = TRY(u32_array(words));
  KernelCall call;
  call.inputs = {&q};
  for (const Array* a : stores) call.inputs.push_back(a);
  call.inputs.push_back(&params);
  call.outputs = {{{1, n_q_heads, 1, head_dim}, q.dtype()}};
  call.grid = {static_cast<int32_t>(rows * 32), 1, 1};
  call.thread_group = {32, 1};
  std::vector<Array> out = TRY(run_kernel(kernel, call));
  if (out.empty()) return common::fail(Error::mlx("store_flash: expected 1 output"));
  return std::move(out[0]);
}

}  // namespace

bool store_flash_takes_head_dim(int64_t head_dim) { return head_dim == 64 || head_dim == 128 || head_dim == 256; }

int32_t store_flash_block(int32_t t_active) { return t_active >= 32 * kLongBlock ? kLongBlock : kShortBlock; }

Result<const mlx::MetalKernel*> store_flash_kernel() { return kernel_slot().get(); }

Result<Array> store_flash_sdpa(const Array& queries, const Array& k_codes, const Array& k_scales,
                               const Array& v_codes, const Array& v_scales, int32_t n_q_heads, int32_t n_kv_heads,
                               int32_t t_active, int32_t v_bits, int32_t head_dim, float scale, int32_t q8_group) {
  TRY_VOID(check_layout(n_q_heads, n_kv_heads, t_active, head_dim, q8_group));
  if (!value_width_fits(v_bits))
    return common::fail(Error::quant("store_flash_sdpa: " + std::to_string(v_bits) + "-bit values do not fit the kernel"));
  const mlx::MetalKernel* kernel = TRY(store_flash_kernel());
  return launch(*kernel, queries, {&k_codes, &k_scales, &v_codes, &v_scales}, uint32_t(v_bits), std::nullopt,
                n_q_heads, n_kv_heads, t_active, head_dim, scale, q8_group);
}

Result<Array> store_flash_turbo_keys_sdpa(const Array& queries, const Array& k_codes, const Array& k_scales,
                                          const Array& v_codes, const Array& v_scales, int32_t n_q_heads,
                                          int32_t n_kv_heads, int32_t t_active, int32_t k_bits, int32_t v_bits,
                                          int32_t head_dim, float scale) {
  TRY_VOID(check_layout(n_q_heads, n_kv_heads, t_active, head_dim, 128));
  if (k_bits != 3 && k_bits != 4)
    return common::fail(Error::quant("store_flash_turbo_keys_sdpa: " + std::to_string(k_bits) +
                                     "-bit keys do not fit the kernel"));
  if (!value_width_fits(v_bits))
    return common::fail(Error::quant("store_flash_turbo_keys_sdpa: " + std::to_string(v_bits) +
                                     "-bit values do not fit the kernel"));
  const mlx::MetalKernel* kernel = TRY(turbo_key_kernel_slot().get());
  return launch(*kernel, queries, {&k_codes, &k_scales, &v_codes, &v_scales}, uint32_t(v_bits), uint32_t(k_bits),
                n_q_heads, n_kv_heads, t_active, head_dim, scale, 128);
}

Result<Array> store_flash_planar_sdpa(const Array& queries, const Array& k_codes, const Array& k_scales,
                                      const Array& v_codes, const Array& v_scales, const Array& v_rotations,
                                      int32_t n_q_heads, int32_t n_kv_heads, int32_t t_active, int32_t planar_bits,
                                      int32_t head_dim, float scale, int32_t q8_group) {
  TRY_VOID(check_layout(n_q_heads, n_kv_heads, t_active, head_dim, q8_group));
  if (planar_bits != 3 && planar_bits != 4)
    return common::fail(Error::quant("store_flash_planar_sdpa: " + std::to_string(planar_bits) +
                                     "-bit planar values do not fit the kernel"));
  const mlx::MetalKernel* kernel = TRY(planar_kernel_slot().get());
  return launch(*kernel, queries, {&k_codes, &k_scales, &v_codes, &v_scales, &v_rotations}, 0, uint32_t(planar_bits),
                n_q_heads, n_kv_heads, t_active, head_dim, scale, q8_group);
}

Result<Array> store_flash_rotor_sdpa(const Array& queries, const Array& k_codes, const Array& k_scales,
                                     const Array& v_codes, const Array& v_scales, const Array& v_norms,
                                     const Array& v_rotors, int32_t n_q_heads, int32_t n_kv_heads, int32_t t_active,
                                     int32_t rotor_bits, int32_t head_dim, float scale, int32_t q8_group) {
  TRY_VOID(check_layout(n_q_heads, n_kv_heads, t_active, head_dim, q8_group));
  if (rotor_bits != 3 && rotor_bits != 4)
    return common::fail(Error::quant("store_flash_rotor_sdpa: " + std::to_string(rotor_bits) +
                                     "-bit rotor values do not fit the kernel"));
  const mlx::MetalKernel* kernel = TRY(rotor_kernel_slot().get());
  return launch(*kernel, queries, {&k_codes, &k_scales, &v_codes, &v_scales, &v_norms, &v_rotors}, 0,
                uint32_t(rotor_bits), n_q_heads, n_kv_heads, t_active, head_dim, scale, q8_group);
}

}  // namespace tessel::kv_quant
