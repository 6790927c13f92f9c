#pragma once
// The row kernels of the fused split-K tile (included where AVX-512 with BW and VL is built in): scores of
// packed iso, rotor and planar rows against turned queries, and the online softmax's value sums over packed
// or dense rows, walking a tile's rows in store order.

#include <immintrin.h>

#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "attention/flash_fused_common.h"
#include "attention/flash_fused_lanes.h"
#include "flash_decode_p1.h"
#include "kernel_buffers.h"
#include "planar_tables.h"
#include "tessel/kv-quant/flash_decode.h"

namespace tessel::kv_quant::flash_kernels::fused {

constexpr int32_t kLanes = 16;

struct BlockMap : LaneMap {
  __m512i shift[4] = {};  // where component c's code sits in the block's word
};

inline __mmask16 first_lanes(int32_t n) { return n >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << n) - 1); }

struct Prepared {
  const P1Inputs& in;
  BlockMap kmap, vmap;
  std::vector<float> qp;  // per query row: the query turned into the key blocks' coordinates, × scale
  int32_t qp_row = 0;     // floats per query row
  __m512 kcb, vcb;
  int32_t acc_row = 0;  // floats of one head's value accumulator
};

// ---- scores ------------------------------------------------------------------------------------

// Component c of a chunk's blocks; iso (four components) keeps component 0 at the word's foot.
template <int C>
inline __m512 component(const BlockMap& m, const Chunk& ch, int32_t c, __m512 cb) {
  if (C == 4 && c == 0) return _mm512_permutexvar_ps(ch.words, cb);
  return _mm512_permutexvar_ps(_mm512_srlv_epi32(ch.words, m.shift[c]), cb);
}

// scores[head][i] = scale · q_head · k_i over iso or rotor rows; qp and scores start at the
// sequence's first query head.
template <int C, int R>
void score_blocks(const Prepared& p, const Walk& w, const float* qp, float* scores, const Ahead& ahead) {
  const BlockMap& m = p.kmap;
  const PackedStore& st = p.in.k;
  Sums sums;
  for (int32_t i = 0; i < w.n; ++i) {
    for (int32_t kv = 0; kv < w.kv_h; ++kv) {
      const int64_t tok = w.first + int64_t{i} * w.kv_h + kv;
      const uint32_t* cw = st.codes + tok * m.groups;
      const float* sw = st.scales + tok * m.groups;
      ahead.at(kv, i, tok);
      const float* q[R];
      __m512 acc[R];
      for (int r = 0; r < R; ++r) {
        q[r] = qp + int64_t{w.head(kv, r)} * p.qp_row;
        acc[r] = _mm512_setzero_ps();
      }
      for (int32_t g0 = 0; g0 < m.pg; g0 += kLanes) {
        const Chunk ch = chunk_at(cw, sw, g0, m.groups);
        __m512 y[C];
        for (int c = 0; c < C; ++c) y[c] = component<C>(m, ch, c, p.kcb);
        for (int r = 0; r < R; ++r) {
          __m512 t = _mm512_mul_ps(_mm512_loadu_ps(q[r] + g0), y[0]);
          for (int c = 1; c < C; ++c) t = _mm512_fmadd_ps(_mm512_loadu_ps(q[r] + c * m.pg + g0), y[c], t);
          acc[r] = _mm512_fmadd_ps(ch.scales, t, acc[r]);
        }
      }
      for (int r = 0; r < R; ++r)
        sums.push(acc[r], scores + w.head(kv, r) * kFlashTileSize + i, st.norms[tok]);
    }
  }
  sums.flush();
}

// Planar keys: 32 values a group, pair p's two codes in byte p of the group's code words and its
// rotation in nibble p of the rotation words; the query split into the pairs' first and second
// values (16 each per group).
template <int R>
void score_planar(const Prepared& p, const Walk& w, const float* qp, float* scores, const Ahead& ahead) {
  const PackedStore& st = p.in.k;
  const int64_t d = p.in.d.head_dim, groups = d / 32;
  const planar_math::Tables& t = planar_tables(4);
  const __m512 cb = _mm512_loadu_ps(t.codebook);
  const __m512 turn_c = _mm512_loadu_ps(t.rot[0]), turn_s = _mm512_loadu_ps(t.rot[2]);
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i rot_word = _mm512_srli_epi32(lane, 3);
  const __m512i rot_shift = _mm512_slli_epi32(_mm512_and_si512(lane, _mm512_set1_epi32(7)), 2);
  Sums sums;
  for (int32_t i = 0; i < w.n; ++i) {
    for (int32_t kv = 0; kv < w.kv_h; ++kv) {
      const int64_t tok = w.first + int64_t{i} * w.kv_h + kv;
      const uint32_t* codes = st.codes + tok * (d / 8);
      const float* scales = st.scales + tok * (d / 2);
      const uint32_t* rots = st.rotations + tok * (d / 16);
      ahead.at(kv, i, tok);
      const float* q[R];
      __m512 acc[R];
      for (int r = 0; r < R; ++r) {
        q[r] = qp + int64_t{w.head(kv, r)} * p.qp_row;
        acc[r] = _mm512_setzero_ps();
      }
      for (int64_t g = 0; g < groups; ++g) {
        const __m512i bytes =
            _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + 4 * g)));
        const __m512i rw = _mm512_permutexvar_epi32(
            rot_word,
            _mm512_castsi128_si512(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rots + 2 * g))));
        // Lookups read an index's low four bits only, so nibbles need no masking; the turn is
        // (c, −s, s, c), two lookups.
        const __m512i k = _mm512_srlv_epi32(rw, rot_shift);
        const __m512 sc = _mm512_loadu_ps(scales + 16 * g);
        const __m512 a = _mm512_mul_ps(sc, _mm512_permutexvar_ps(bytes, cb));
        const __m512 b = _mm512_mul_ps(sc, _mm512_permutexvar_ps(_mm512_srli_epi32(bytes, 4), cb));
        const __m512 cosine = _mm512_permutexvar_ps(k, turn_c), sine = _mm512_permutexvar_ps(k, turn_s);
        const __m512 even = _mm512_fmadd_ps(cosine, a, _mm512_mul_ps(sine, b));
        const __m512 odd = _mm512_fmsub_ps(cosine, b, _mm512_mul_ps(sine, a));
        for (int r = 0; r < R; ++r) {
          acc[r] = _mm512_fmadd_ps(_mm512_loadu_ps(q[r] + 32 * g), even, acc[r]);
          acc[r] = _mm512_fmadd_ps(_mm512_loadu_ps(q[r] + 32 * g + 16), odd, acc[r]);
        }
      }
      for (int r = 0; r < R; ++r) sums.push(acc[r], scores + w.head(kv, r) * kFlashTileSize + i, 1.0f);
    }
  }
  sums.flush();
}

// ---- values ------------------------------------------------------------------------------------

// The online softmax's update of R heads by one row: acc = acc · corr + es · v. False when no
// head takes the row and no maximum moved (nothing to do); rescale tells whether one moved.
template <int R>
bool row_weights(const float* corr, const float* es, int32_t head0, int32_t i, float norm, __m512* w,
                 __m512* c, bool& rescale) {
  bool any = false;
  rescale = false;
  for (int r = 0; r < R; ++r) {
    const float e = es[(head0 + r) * kFlashTileSize + i], k = corr[(head0 + r) * kFlashTileSize + i];
    any |= e != 0.0f;
    rescale |= k != 1.0f;
    w[r] = _mm512_set1_ps(e * norm);
    c[r] = _mm512_set1_ps(k);
  }
  return any || rescale;
}

// Packed values in store order; acc holds a row of p.acc_row floats per query head.
template <int C, int R>
void add_blocks(const Prepared& p, const Walk& w, const float* corr, const float* es, float* acc) {
  const BlockMap& m = p.vmap;
  const PackedStore& st = p.in.v;
  for (int32_t i = 0; i < w.n; ++i) {
    for (int32_t kv = 0; kv < w.kv_h; ++kv) {
      const int64_t tok = w.first + int64_t{i} * w.kv_h + kv;
      __m512 wt[R], c_r[R];
      bool rescale = false;
      if (!row_weights<R>(corr, es, w.head(kv, 0), i, st.norms[tok], wt, c_r, rescale)) continue;
      const uint32_t* cw = st.codes + tok * m.groups;
      const float* sw = st.scales + tok * m.groups;
      float* a0 = acc + int64_t{w.head(kv, 0)} * p.acc_row;
      for (int32_t g0 = 0; g0 < m.pg; g0 += kLanes) {
        const Chunk ch = chunk_at(cw, sw, g0, m.groups);
        for (int c = 0; c < C; ++c) {
          const __m512 y = _mm512_mul_ps(ch.scales, component<C>(m, ch, c, p.vcb));
          for (int r = 0; r < R; ++r) {
            float* a = a0 + r * p.acc_row + c * m.pg + g0;
            __m512 x = _mm512_loadu_ps(a);
            if (rescale) x = _mm512_mul_ps(x, c_r[r]);
            _mm512_storeu_ps(a, _mm512_fmadd_ps(wt[r], y, x));
          }
        }
      }
    }
  }
}

// The same per KV head with the run's sums held in registers (C · NC vectors a head).
template <int C, int NC, int R>
void add_blocks_held(const Prepared& p, const Walk& w, const float* corr, const float* es, float* acc) {
  const BlockMap& m = p.vmap;
  const PackedStore& st = p.in.v;
  for (int32_t kv = 0; kv < w.kv_h; ++kv) {
    __m512 held[R][C * NC];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
      for (int k = 0; k < C * NC; ++k) held[r][k] = _mm512_setzero_ps();
    for (int32_t i = 0; i < w.n; ++i) {
      const int64_t tok = w.first + int64_t{i} * w.kv_h + kv;
      if (i + kRowsAhead < w.n) {
        const int64_t next = tok + kRowsAhead * w.kv_h;
        Ahead::fetch(reinterpret_cast<const char*>(st.codes + next * m.groups), m.groups * 4);
        Ahead::fetch(reinterpret_cast<const char*>(st.scales + next * m.groups), m.groups * 4);
      }
      __m512 wt[R], c_r[R];
      bool rescale = false;
      if (!row_weights<R>(corr, es, w.head(kv, 0), i, st.norms[tok], wt, c_r, rescale)) continue;
      if (rescale) {
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
          for (int k = 0; k < C * NC; ++k) held[r][k] = _mm512_mul_ps(held[r][k], c_r[r]);
      }
      const uint32_t* cw = st.codes + tok * m.groups;
      const float* sw = st.scales + tok * m.groups;
#pragma GCC unroll 16
      for (int ch = 0; ch < NC; ++ch) {
        const Chunk chunk = chunk_at(cw, sw, ch * kLanes, m.groups);
        __m512 scaled[R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) scaled[r] = _mm512_mul_ps(wt[r], chunk.scales);
#pragma GCC unroll 4
        for (int c = 0; c < C; ++c) {
          const __m512 y = component<C>(m, chunk, c, p.vcb);
#pragma GCC unroll 4
          for (int r = 0; r < R; ++r)
            held[r][c * NC + ch] = _mm512_fmadd_ps(scaled[r], y, held[r][c * NC + ch]);
        }
      }
    }
    float* a0 = acc + int64_t{w.head(kv, 0)} * p.acc_row;
    for (int r = 0; r < R; ++r)
      for (int c = 0; c < C; ++c)
        for (int ch = 0; ch < NC; ++ch)
          _mm512_storeu_ps(a0 + r * p.acc_row + c * m.pg + ch * kLanes, held[r][c * NC + ch]);
  }
}

template <class T>
inline __m512 widen16(const T* v, __mmask16 m) {
  if constexpr (std::is_same_v<T, float>) {
    return _mm512_maskz_loadu_ps(m, v);
  } else {
    const __m256i half = _mm256_maskz_loadu_epi16(m, v);
    if constexpr (std::is_same_v<T, Bf16Bits>)
      return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(half), 16));
    else
      return _mm512_cvtph_ps(half);
  }
}

// Dense value rows, head-major (head_dim values of T a row, kv_seq rows a KV head), each row
// widened once for the run's heads.
template <class T, int R>
void add_dense(const T* rows, int64_t kv_seq, int32_t hd, const Walk& w, const float* corr, const float* es,
               float* acc, int32_t acc_row) {
  for (int32_t kv = 0; kv < w.kv_h; ++kv) {
    float* a0 = acc + int64_t{w.head(kv, 0)} * acc_row;
    for (int32_t i = 0; i < w.n; ++i) {
      __m512 wt[R], c_r[R];
      bool rescale = false;
      if (!row_weights<R>(corr, es, w.head(kv, 0), i, 1.0f, wt, c_r, rescale)) continue;
      const T* row = rows + (kv * kv_seq + i) * hd;
      for (int32_t e = 0; e < hd; e += kLanes) {
        const __m512 x = widen16(row + e, first_lanes(hd - e));
        for (int r = 0; r < R; ++r) {
          float* a = a0 + r * acc_row + e;
          __m512 v = _mm512_loadu_ps(a);
          if (rescale) v = _mm512_mul_ps(v, c_r[r]);
          _mm512_storeu_ps(a, _mm512_fmadd_ps(wt[r], x, v));
        }
      }
    }
  }
}

// The same with the run's accumulators held in registers through a KV head's rows (head_dim
// 16 · NC, whole chunks only).
template <class T, int R, int NC>
void add_dense_held(const T* rows, int64_t kv_seq, const Walk& w, const float* corr, const float* es,
                    float* acc, int32_t acc_row) {
  for (int32_t kv = 0; kv < w.kv_h; ++kv) {
    float* a0 = acc + int64_t{w.head(kv, 0)} * acc_row;
    __m512 held[R][NC];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
      for (int e = 0; e < NC; ++e) held[r][e] = _mm512_setzero_ps();
    for (int32_t i = 0; i < w.n; ++i) {
      __m512 wt[R], c_r[R];
      bool rescale = false;
      if (!row_weights<R>(corr, es, w.head(kv, 0), i, 1.0f, wt, c_r, rescale)) continue;
      const T* row = rows + (kv * kv_seq + i) * (NC * kLanes);
      if (rescale) {
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
          for (int e = 0; e < NC; ++e) held[r][e] = _mm512_mul_ps(held[r][e], c_r[r]);
      }
#pragma GCC unroll 16
      for (int e = 0; e < NC; ++e) {
        const __m512 x = widen16(row + e * kLanes, __mmask16(0xFFFF));
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) held[r][e] = _mm512_fmadd_ps(wt[r], x, held[r][e]);
      }
    }
    for (int r = 0; r < R; ++r)
      for (int e = 0; e < NC; ++e) _mm512_storeu_ps(a0 + r * acc_row + e * kLanes, held[r][e]);
  }
}

}  // namespace tessel::kv_quant::flash_kernels::fused
