#include "attention/flash_fused.h"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__)

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "attention/simd_rows.h"
#include "kernel_buffers.h"
#include "planar_tables.h"
#include "tessel/kv-quant/clifford.h"
#include "tessel/kv-quant/flash_decode.h"
#include "tessel/kv-quant/isoquant.h"
#include "tessel/kv-quant/turboquant.h"

namespace tessel::kv_quant::flash_kernels {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr int32_t kLanes = 16;
// How far ahead a walk over one KV head's strided rows fetches.
constexpr int32_t kRowsAhead = 4;

// out[o] of a block = Σ_c a(o, c) · y_c over the block's scaled codebook values y_c (before the
// token's norm). Lanes run over blocks: component c of block g sits at c · pg + g.
struct BlockMap {
  int32_t comps = 0, outs = 0, groups = 0, pg = 0;
  __m512i shift[4] = {};  // where component c's code sits in the block's word
  std::vector<float> a;   // [outs][comps][pg]; zero for blocks and outputs past the row

  float* lane(int32_t o, int32_t c) { return a.data() + (int64_t{o} * comps + c) * pg; }
  const float* lane(int32_t o, int32_t c) const { return a.data() + (int64_t{o} * comps + c) * pg; }
};

uint32_t width(uint8_t bits) { return bits == 4 ? 4 : 3; }

BlockMap sized_map(int32_t comps, int32_t outs, int32_t groups) {
  BlockMap m;
  m.comps = comps;
  m.outs = outs;
  m.groups = groups;
  m.pg = flash_rows::padded(groups);
  m.a.assign(size_t(outs) * comps * m.pg, 0.0f);
  return m;
}

// The iso decoder's product with the fixed quaternion's conjugate, one unit input at a time.
BlockMap iso_map(int32_t head_dim, uint8_t bits) {
  BlockMap m = sized_map(4, 4, head_dim / kIsoGroupSize);
  const std::array<float, 4>& q = iso_fixed_quat();
  for (int32_t c = 0; c < 4; ++c) {
    float y[4] = {};
    y[c] = 1.0f;
    const float o[4] = {q[0] * y[0] + q[1] * y[1] + q[2] * y[2] + q[3] * y[3],
                        q[0] * y[1] - q[1] * y[0] - q[2] * y[3] + q[3] * y[2],
                        q[0] * y[2] + q[1] * y[3] - q[2] * y[0] - q[3] * y[1],
                        q[0] * y[3] - q[1] * y[2] + q[2] * y[1] - q[3] * y[0]};
    for (int32_t k = 0; k < 4; ++k) std::fill(m.lane(k, c), m.lane(k, c) + m.groups, o[k]);
    m.shift[c] = _mm512_set1_epi32(static_cast<int>(c * width(bits)));
  }
  return m;
}

// R̃ m R keeps grades apart, so the vector outputs come from the vector codes m[1..3] alone: a
// 3 × 3 map per block, read off the decoder's own sandwich.
BlockMap rotor_map(const flash_rows::RotorLanes& lanes, int32_t head_dim, uint8_t bits) {
  BlockMap m = sized_map(3, 3, lanes.n_groups);
  for (int32_t g = 0; g < lanes.n_groups; ++g) {
    const float r[4] = {lanes.s[g], lanes.b12[g], lanes.b13[g], lanes.b23[g]};
    for (int32_t c = 0; c < 3; ++c) {
      Multivector unit{};
      unit[c + 1] = 1.0f;
      const std::array<float, 3> y = rotor_unsandwich_vector(r, unit);
      for (int32_t o = 0; o < 3; ++o)
        if (3 * g + o < head_dim) m.lane(o, c)[g] = y[o];
    }
  }
  for (int32_t c = 0; c < 3; ++c) m.shift[c] = _mm512_set1_epi32(static_cast<int>((c + 1) * width(bits)));
  return m;
}

// The codebook repeated through all sixteen lanes: a lookup reads only an index's low four bits,
// so with the 3-bit book in both halves a code needs no masking off of its neighbours above it.
__m512 codebook(uint8_t bits) {
  alignas(64) float table[16] = {};
  const std::span<const float> cb = turbo_codebook(static_cast<uint8_t>(width(bits)));
  for (size_t i = 0; i < 16; ++i) table[i] = cb[i % cb.size()];
  return _mm512_load_ps(table);
}

__mmask16 first_lanes(int32_t n) { return n >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << n) - 1); }

struct Prepared {
  const P1Inputs& in;
  BlockMap kmap, vmap;
  std::vector<float> qp;  // per query row: the query turned into the key blocks' coordinates, × scale
  int32_t qp_row = 0;     // floats per query row
  __m512 kcb, vcb;
  int32_t acc_row = 0;    // floats of one head's value accumulator
};

// ---- scores ------------------------------------------------------------------------------------

// One tile of one sequence, walked in store order (token by token, each token's KV heads side by
// side), so the packed rows stream through memory once. Per-head arrays are indexed by the query
// head within the sequence (kv · heads_per_kv + r).
struct Walk {
  int64_t first;         // the tile's first store row (its first token, KV head 0)
  int32_t n, kv_h, hpk;  // tokens, KV heads, query heads per KV head
  int32_t r0;            // the run of query heads (r0 .. r0 + R - 1 of each KV head)
  int32_t head(int32_t kv, int r) const { return kv * hpk + r0 + r; }
};

// The dense value rows the tile reads next, fetched while its keys are scored: the value pass then
// finds them in cache instead of waiting on memory row by row.
// Packed value rows sit at the keys' store positions and are fetched the same way.
struct Ahead {
  const char* base = nullptr;  // dense: KV head 0's first row
  int64_t row_bytes = 0, head_bytes = 0;
  const PackedStore* packed = nullptr;
  int32_t groups = 0;
  static void fetch(const char* at, int64_t bytes) {
    for (int64_t off = 0; off < bytes; off += 64) _mm_prefetch(at + off, _MM_HINT_T0);
  }
  void at(int32_t kv, int32_t i, int64_t tok) const {
    if (base != nullptr) fetch(base + kv * head_bytes + i * row_bytes, row_bytes);
    if (packed != nullptr) {
      fetch(reinterpret_cast<const char*>(packed->codes + tok * groups), groups * 4);
      fetch(reinterpret_cast<const char*>(packed->scales + tok * groups), groups * 4);
    }
  }
};

// Row sums waiting to be reduced sixteen at a time: one transposing tree of adds gives all
// sixteen totals in a vector, where reducing each alone costs a whole tree per row.
class Sums {
 public:
  void push(__m512 v, float* dst, float norm) {
    v_[count_] = v;
    dst_[count_] = dst;
    norm_[count_] = norm;
    if (++count_ == kLanes) flush();
  }
  void flush() {
    if (count_ == 0) return;
    for (int i = count_; i < kLanes; ++i) v_[i] = _mm512_setzero_ps();
    __m512 x[8], y[4];
    for (int i = 0; i < 8; ++i)
      x[i] = _mm512_add_ps(_mm512_unpacklo_ps(v_[2 * i], v_[2 * i + 1]), _mm512_unpackhi_ps(v_[2 * i], v_[2 * i + 1]));
    for (int i = 0; i < 4; ++i) {
      const __m512d a = _mm512_castps_pd(x[2 * i]), b = _mm512_castps_pd(x[2 * i + 1]);
      y[i] = _mm512_add_ps(_mm512_castpd_ps(_mm512_unpacklo_pd(a, b)), _mm512_castpd_ps(_mm512_unpackhi_pd(a, b)));
    }
    const __m512 a01 = _mm512_add_ps(_mm512_shuffle_f32x4(y[0], y[1], 0x88), _mm512_shuffle_f32x4(y[0], y[1], 0xDD));
    const __m512 a23 = _mm512_add_ps(_mm512_shuffle_f32x4(y[2], y[3], 0x88), _mm512_shuffle_f32x4(y[2], y[3], 0xDD));
    const __m512 total = _mm512_add_ps(_mm512_shuffle_f32x4(a01, a23, 0x88), _mm512_shuffle_f32x4(a01, a23, 0xDD));
    alignas(64) float out[kLanes];
    _mm512_store_ps(out, _mm512_mul_ps(total, _mm512_loadu_ps(norm_)));
    for (int i = 0; i < count_; ++i) *dst_[i] = out[i];
    count_ = 0;
  }

 private:
  __m512 v_[kLanes];
  float* dst_[kLanes];
  float norm_[kLanes];
  int count_ = 0;
};

// One block chunk's words and scales, the chunk past the row's blocks read masked.
struct Chunk {
  __m512i words;
  __m512 scales;
};
inline Chunk chunk_at(const uint32_t* w, const float* s, int32_t g0, int32_t groups) {
  if (g0 + kLanes <= groups) return {_mm512_loadu_si512(w + g0), _mm512_loadu_ps(s + g0)};
  const __mmask16 m = first_lanes(groups - g0);
  return {_mm512_maskz_loadu_epi32(m, w + g0), _mm512_maskz_loadu_ps(m, s + g0)};
}

inline __m512 component(const BlockMap& m, const Chunk& ch, int32_t c, __m512 cb) {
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
        for (int c = 0; c < C; ++c) y[c] = component(m, ch, c, p.kcb);
        for (int r = 0; r < R; ++r) {
          __m512 t = _mm512_mul_ps(_mm512_loadu_ps(q[r] + g0), y[0]);
          for (int c = 1; c < C; ++c) t = _mm512_fmadd_ps(_mm512_loadu_ps(q[r] + c * m.pg + g0), y[c], t);
          acc[r] = _mm512_fmadd_ps(ch.scales, t, acc[r]);
        }
      }
      for (int r = 0; r < R; ++r) sums.push(acc[r], scores + w.head(kv, r) * kFlashTileSize + i, st.norms[tok]);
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
  const __m512 rot0 = _mm512_loadu_ps(t.rot[0]), rot1 = _mm512_loadu_ps(t.rot[1]);
  const __m512 rot2 = _mm512_loadu_ps(t.rot[2]), rot3 = _mm512_loadu_ps(t.rot[3]);
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i rot_word = _mm512_srli_epi32(lane, 3);
  const __m512i rot_shift = _mm512_slli_epi32(_mm512_and_si512(lane, _mm512_set1_epi32(7)), 2);
  const __m512i nibble = _mm512_set1_epi32(15);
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
        const __m512i bytes = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + 4 * g)));
        const __m512i rw = _mm512_permutexvar_epi32(
            rot_word, _mm512_castsi128_si512(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rots + 2 * g))));
        const __m512i k = _mm512_and_si512(_mm512_srlv_epi32(rw, rot_shift), nibble);
        const __m512 sc = _mm512_loadu_ps(scales + 16 * g);
        const __m512 a = _mm512_mul_ps(sc, _mm512_permutexvar_ps(_mm512_and_si512(bytes, nibble), cb));
        const __m512 b = _mm512_mul_ps(sc, _mm512_permutexvar_ps(_mm512_srli_epi32(bytes, 4), cb));
        const __m512 even =
            _mm512_fmadd_ps(_mm512_permutexvar_ps(k, rot0), a, _mm512_mul_ps(_mm512_permutexvar_ps(k, rot2), b));
        const __m512 odd =
            _mm512_fmadd_ps(_mm512_permutexvar_ps(k, rot1), a, _mm512_mul_ps(_mm512_permutexvar_ps(k, rot3), b));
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
bool row_weights(const float* corr, const float* es, int32_t head0, int32_t i, float norm, __m512* w, __m512* c,
                 bool& rescale) {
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
          const __m512 y = _mm512_mul_ps(ch.scales, component(m, ch, c, p.vcb));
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
          const __m512 y = component(m, chunk, c, p.vcb);
#pragma GCC unroll 4
          for (int r = 0; r < R; ++r) held[r][c * NC + ch] = _mm512_fmadd_ps(scaled[r], y, held[r][c * NC + ch]);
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
    if constexpr (std::is_same_v<T, Bf16Bits>) return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(half), 16));
    else return _mm512_cvtph_ps(half);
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
void add_dense_held(const T* rows, int64_t kv_seq, const Walk& w, const float* corr, const float* es, float* acc,
                    int32_t acc_row) {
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

// ---- the tile ----------------------------------------------------------------------------------

struct Scratch {
  std::vector<float> scores, corr, es, lead, gap, acc, turned;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Head h's online softmax over its scores (mask added): corr and es per token, its maximum and
// sum. A −∞ score takes no part (corr 1, es 0). The running maximum is a prefix maximum, taken
// sixteen tokens at a time: the step from the last token's maximum (corr = exp of it) and the
// gap to the token's own (es = exp of it) are then whole-vector differences. The buffers hold
// kFlashTileSize floats; the tail past n reads as −∞ scores.
void softmax_row(const P1Inputs& in, int64_t bh, int64_t t0, int32_t n, float* scores, float* corr, float* es,
                 float* lead, float* gap, float& run_max_out, float& run_sum_out) {
  const __m512 neg_inf = _mm512_set1_ps(kNegInf), zero = _mm512_setzero_ps();
  const float* mask = in.d.has_mask != 0 ? in.mask + bh * in.d.kv_seq + t0 : nullptr;
  __m512 carry = neg_inf;  // the prefix maximum so far, in every lane
  const int32_t whole = (n + kLanes - 1) / kLanes * kLanes;
  for (int32_t i = 0; i < whole; i += kLanes) {
    const __mmask16 live = first_lanes(n - i);
    __m512 score = _mm512_mask_loadu_ps(neg_inf, live, scores + i);
    if (mask != nullptr) score = _mm512_add_ps(score, _mm512_maskz_loadu_ps(live, mask + i));
    _mm512_storeu_ps(scores + i, score);
    __m512 top = score;
    top = _mm512_max_ps(top, _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(top), _mm512_castps_si512(neg_inf), 15)));
    top = _mm512_max_ps(top, _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(top), _mm512_castps_si512(neg_inf), 14)));
    top = _mm512_max_ps(top, _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(top), _mm512_castps_si512(neg_inf), 12)));
    top = _mm512_max_ps(top, _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(top), _mm512_castps_si512(neg_inf), 8)));
    top = _mm512_max_ps(top, carry);
    const __m512 before =
        _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(top), _mm512_castps_si512(carry), 15));
    const __mmask16 out = _mm512_cmp_ps_mask(score, neg_inf, _CMP_EQ_OQ);
    _mm512_storeu_ps(lead + i, _mm512_mask_mov_ps(_mm512_sub_ps(before, top), out, zero));
    _mm512_storeu_ps(gap + i, _mm512_mask_mov_ps(_mm512_sub_ps(score, top), out, neg_inf));
    carry = _mm512_permutexvar_ps(_mm512_set1_epi32(kLanes - 1), top);
  }
  attn_rows::exp_rows(lead, corr, whole);
  attn_rows::exp_rows(gap, es, whole);
  // A −∞ score's step leaves the sum as it is (· 1 + 0).
  float run_sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) run_sum = run_sum * corr[i] + es[i];
  run_max_out = _mm512_cvtss_f32(carry);
  run_sum_out = run_sum;
}

// Calls fn(integral_constant<R>, r0) over a KV head's query heads in runs of 4, 2 and 1.
template <class Fn>
void in_runs(int64_t count, Fn&& fn) {
  int32_t r = 0;
  for (; r + 4 <= count; r += 4) fn(std::integral_constant<int, 4>{}, r);
  for (; r + 2 <= count; r += 2) fn(std::integral_constant<int, 2>{}, r);
  for (; r < count; ++r) fn(std::integral_constant<int, 1>{}, r);
}

void tile(const Prepared& p, int64_t batch, int64_t tile_index, float* partial_o, float* tile_max, float* tile_sum) {
  const P1Inputs& in = p.in;
  const P1Dims& d = in.d;
  const int64_t t0 = tile_index * kFlashTileSize, t1 = std::min(t0 + kFlashTileSize, d.kv_seq);
  const auto n = static_cast<int32_t>(t1 - t0);
  const auto hd = static_cast<int32_t>(d.head_dim);
  const int64_t nq = d.n_q_heads, bh0 = batch * nq;
  Scratch& s = scratch();
  const size_t rows = size_t(kFlashTileSize) * nq;
  for (auto* buf : {&s.scores, &s.corr, &s.es, &s.lead, &s.gap})
    if (buf->size() < rows) buf->resize(rows);
  if (s.acc.size() < size_t(p.acc_row) * nq) s.acc.resize(size_t(p.acc_row) * nq);
  if (s.turned.size() < size_t(p.acc_row)) s.turned.resize(p.acc_row);
  const int64_t first = (batch * d.kv_seq + t0) * d.kv_h;
  const int64_t dense_first = batch * d.kv_h * d.kv_seq * d.head_dim + t0 * d.head_dim;
  Ahead ahead;
  if (in.v_flat != nullptr) {
    const int64_t item = in.v_flat->dtype == mlx::Dtype::F32 ? 4 : 2;
    ahead = {static_cast<const char*>(in.v_flat->data) + dense_first * item, hd * item, d.kv_seq * hd * item};
  } else {
    ahead.packed = &in.v;
    ahead.groups = p.vmap.groups;
  }
  const float* qp = p.qp.data() + bh0 * p.qp_row;
  in_runs(d.heads_per_kv, [&](auto run, int32_t r0) {
    constexpr int R = decltype(run)::value;
    const Walk w{first, n, static_cast<int32_t>(d.kv_h), static_cast<int32_t>(d.heads_per_kv), r0};
    const Ahead& fetch = r0 == 0 ? ahead : Ahead{};
    if (in.planar) score_planar<R>(p, w, qp, s.scores.data(), fetch);
    else if (p.kmap.comps == 4) score_blocks<4, R>(p, w, qp, s.scores.data(), fetch);
    else score_blocks<3, R>(p, w, qp, s.scores.data(), fetch);
  });
  for (int64_t h = 0; h < nq; ++h) {
    const size_t at = h * kFlashTileSize;
    softmax_row(in, bh0 + h, t0, n, s.scores.data() + at, s.corr.data() + at, s.es.data() + at, s.lead.data() + at,
                s.gap.data() + at, tile_max[tile_index * d.n_bh + bh0 + h], tile_sum[tile_index * d.n_bh + bh0 + h]);
  }
  std::fill(s.acc.begin(), s.acc.begin() + size_t(p.acc_row) * nq, 0.0f);
  in_runs(d.heads_per_kv, [&](auto run, int32_t r0) {
    constexpr int R = decltype(run)::value;
    const Walk w{first, n, static_cast<int32_t>(d.kv_h), static_cast<int32_t>(d.heads_per_kv), r0};
    if (in.v_flat == nullptr) {
      if constexpr (R <= 2) {
        const int32_t chunks = p.vmap.pg / kLanes;
        if (p.vmap.comps == 4 && chunks == 2) return add_blocks_held<4, 2, R>(p, w, s.corr.data(), s.es.data(), s.acc.data());
        if (p.vmap.comps == 3 && chunks == 3) return add_blocks_held<3, 3, R>(p, w, s.corr.data(), s.es.data(), s.acc.data());
      }
      if (p.vmap.comps == 4) add_blocks<4, R>(p, w, s.corr.data(), s.es.data(), s.acc.data());
      else add_blocks<3, R>(p, w, s.corr.data(), s.es.data(), s.acc.data());
      return;
    }
    const void* base = in.v_flat->data;
    const auto dense = [&](auto* typed) {
      using T = std::remove_const_t<std::remove_pointer_t<decltype(typed)>>;
      if constexpr (R <= 2) {
        if (hd == 128) {
          add_dense_held<T, R, 8>(typed + dense_first, d.kv_seq, w, s.corr.data(), s.es.data(), s.acc.data(),
                                  p.acc_row);
          return;
        }
      }
      add_dense<T, R>(typed + dense_first, d.kv_seq, hd, w, s.corr.data(), s.es.data(), s.acc.data(), p.acc_row);
    };
    switch (in.v_flat->dtype) {
      case mlx::Dtype::F32: dense(static_cast<const float*>(base)); break;
      case mlx::Dtype::Bf16: dense(static_cast<const Bf16Bits*>(base)); break;
      default: dense(static_cast<const F16Bits*>(base)); break;
    }
  });
  for (int64_t h = 0; h < nq; ++h) {
    const float* acc = s.acc.data() + h * p.acc_row;
    float* out = partial_o + (tile_index * d.n_bh + bh0 + h) * d.head_dim;
    if (in.v_flat != nullptr) {
      std::copy(acc, acc + hd, out);
      continue;
    }
    // Turned back out of block coordinates, once for the tile.
    const BlockMap& m = p.vmap;
    float* turned = s.turned.data();
    for (int32_t o = 0; o < m.outs; ++o)
      for (int32_t g0 = 0; g0 < m.pg; g0 += kLanes) {
        __m512 sum = _mm512_setzero_ps();
        for (int32_t c = 0; c < m.comps; ++c)
          sum = _mm512_fmadd_ps(_mm512_loadu_ps(m.lane(o, c) + g0), _mm512_loadu_ps(acc + c * m.pg + g0), sum);
        _mm512_storeu_ps(turned + o * m.pg + g0, sum);
      }
    for (int32_t o = 0; o < m.outs; ++o) {
      const float* lane = turned + o * m.pg;
      for (int32_t g = 0, e = o; e < hd; ++g, e += m.outs) out[e] = lane[g];
    }
  }
}

// The queries turned into the key blocks' coordinates (q'_c = Σ_o a(o, c) · q_o), times the scale.
void turn_queries(Prepared& p) {
  const P1Inputs& in = p.in;
  const int64_t hd = in.d.head_dim;
  p.qp.assign(size_t(in.d.n_bh) * p.qp_row, 0.0f);
  for (int64_t bh = 0; bh < in.d.n_bh; ++bh) {
    const float* q = in.query + bh * hd;
    float* out = p.qp.data() + bh * p.qp_row;
    if (in.planar) {
      for (int64_t g = 0; g < hd / 32; ++g)
        for (int64_t pair = 0; pair < 16; ++pair) {
          out[32 * g + pair] = in.scale * q[32 * g + 2 * pair];
          out[32 * g + 16 + pair] = in.scale * q[32 * g + 2 * pair + 1];
        }
      continue;
    }
    const BlockMap& m = p.kmap;
    for (int32_t c = 0; c < m.comps; ++c)
      for (int32_t g = 0; g < m.groups; ++g) {
        float sum = 0.0f;
        for (int32_t o = 0; o < m.outs && g * m.outs + o < hd; ++o) sum += m.lane(o, c)[g] * q[g * m.outs + o];
        out[c * m.pg + g] = in.scale * sum;
      }
  }
}

}  // namespace

bool fused_p1(const P1Inputs& in, const mlx::KernelLaunch& launch, float* partial_o, float* tile_max,
              float* tile_sum) {
  const auto hd = static_cast<int32_t>(in.d.head_dim);
  Prepared p{in, {}, {}, {}, 0, {}, {}, 0};
  const bool iso = !in.rotor && !in.planar;
  if (in.planar) {
    p.qp_row = hd;
  } else {
    p.kmap = iso ? iso_map(hd, in.bits) : rotor_map(in.k.lanes, hd, in.bits);
    p.qp_row = p.kmap.comps * p.kmap.pg;
    p.kcb = codebook(in.bits);
  }
  if (in.v_flat == nullptr) {
    p.vmap = iso ? iso_map(hd, in.bits) : rotor_map(in.v.lanes, hd, in.bits);
    p.vcb = codebook(in.bits);
    p.acc_row = p.vmap.comps * p.vmap.pg;
  } else {
    p.acc_row = flash_rows::padded(hd);
  }
  turn_queries(p);
  launch.parallel_for(in.d.b * in.d.n_tiles, 1, [&](int64_t begin, int64_t end) {
    for (int64_t item = begin; item < end; ++item)
      tile(p, item / in.d.n_tiles, item % in.d.n_tiles, partial_o, tile_max, tile_sum);
  });
  return true;
}

}  // namespace tessel::kv_quant::flash_kernels

#else

namespace tessel::kv_quant::flash_kernels {

bool fused_p1(const P1Inputs&, const mlx::KernelLaunch&, float*, float*, float*) { return false; }

}  // namespace tessel::kv_quant::flash_kernels

#endif
