#pragma once
// The row kernels of the fused split-K tile eight lanes wide (included where AVX2 and FMA are built
// in and AVX-512 is not): the scores of packed iso, rotor and planar rows against turned queries,
// and the online softmax's value sums over packed or dense rows. The algorithm is the sixteen-lane
// tile's (flash_fused_rows.h). What differs: a 4-bit codebook lookup is two permutes and a blend,
// or, for 32 codes at once (a word's four fields, planar pairs' codes and turns), byte shuffles of
// the table's byte planes; sixteen registers hold a run's sums of one chunk of eight value blocks,
// not a whole head's; and reads of value rows keep to store order, the order in which the keys'
// pass asked for them (dense rows within four tokens of it), which at long contexts matters more
// than the loads and stores of sums kept in memory.

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "attention/flash_fused_common.h"
#include "attention/flash_fused_lanes.h"
#include "codebook_lanes_avx2.h"
#include "flash_decode_p1.h"
#include "kernel_buffers.h"
#include "planar_tables.h"
#include "tessel/kv-quant/flash_decode.h"

namespace tessel::kv_quant::flash_kernels::fused::eight_lanes {

constexpr int32_t kLanes = 8;
// How many rows (in store order) ahead of its sums the dense value pass asks for a row: the keys'
// pass fetched them into the caches, this brings each into the first level just before it is read.
constexpr int32_t kValuesAhead = 4;

using codebook_lanes::Book;
using codebook_lanes::book_of;
using codebook_lanes::lookup;

// The codebook value of field F of each lane's block word.
template <int B, int F>
inline __m256 field(const Book& cb, __m256i words) {
  if constexpr (F == 0)
    return lookup<B>(cb, words);
  else
    return lookup<B>(cb, _mm256_srli_epi32(words, F * B));
}

// A 16-entry codebook as its four byte planes (byte b of every entry, in both 128-bit lanes).
// Byte shuffles look up 32 codes in a plane at once and interleaving the planes rebuilds the
// entries bit for bit: for four 4-bit fields a word this costs fewer shuffle slots than two
// cross-lane permutes and a blend for every eight codes, which is what bounds the 4-bit tile.
struct Planes {
  __m256i b[4];
};
inline Planes planes_of(std::span<const float> entries) {
  alignas(32) uint8_t bytes[4][32] = {};
  for (size_t i = 0; i < entries.size() && i < 16; ++i) {
    uint32_t bits = 0;
    std::memcpy(&bits, &entries[i], 4);
    for (int b = 0; b < 4; ++b) bytes[b][i] = bytes[b][i + 16] = static_cast<uint8_t>(bits >> (8 * b));
  }
  Planes p;
  for (int b = 0; b < 4; ++b) p.b[b] = _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes[b]));
  return p;
}

// Entry idx[j] of each byte of idx (32 indices below 16), the byte planes interleaved back into
// whole entries: y[k] holds those of bytes 4k .. 4k + 3 of the low half, then of the high half.
inline void planes_lookup(const Planes& pl, __m256i idx, __m256 y[4]) {
  const __m256i b0 = _mm256_shuffle_epi8(pl.b[0], idx), b1 = _mm256_shuffle_epi8(pl.b[1], idx);
  const __m256i b2 = _mm256_shuffle_epi8(pl.b[2], idx), b3 = _mm256_shuffle_epi8(pl.b[3], idx);
  const __m256i lo01 = _mm256_unpacklo_epi8(b0, b1), hi01 = _mm256_unpackhi_epi8(b0, b1);
  const __m256i lo23 = _mm256_unpacklo_epi8(b2, b3), hi23 = _mm256_unpackhi_epi8(b2, b3);
  y[0] = _mm256_castsi256_ps(_mm256_unpacklo_epi16(lo01, lo23));
  y[1] = _mm256_castsi256_ps(_mm256_unpackhi_epi16(lo01, lo23));
  y[2] = _mm256_castsi256_ps(_mm256_unpacklo_epi16(hi01, hi23));
  y[3] = _mm256_castsi256_ps(_mm256_unpackhi_epi16(hi01, hi23));
}

// The entries of all four 4-bit fields of eight block words: y[c] holds field c of the eight
// blocks, as field<4, c> would give it.
inline void fields4(const Planes& pl, __m256i words, __m256 y[4]) {
  // A byte a field (each word's bytes then hold fields 0, 2, 1, 3), then per lane transposed so
  // that bytes 4c .. 4c + 3 hold field c of the lane's four blocks.
  const __m256i apart = _mm256_or_si256(_mm256_and_si256(words, _mm256_set1_epi32(0x00000F0F)),
                                        _mm256_and_si256(_mm256_slli_epi32(words, 12), _mm256_set1_epi32(0x0F0F0000)));
  const __m256i by_field = _mm256_setr_epi8(0, 4, 8, 12, 2, 6, 10, 14, 1, 5, 9, 13, 3, 7, 11, 15,  //
                                            0, 4, 8, 12, 2, 6, 10, 14, 1, 5, 9, 13, 3, 7, 11, 15);
  planes_lookup(pl, _mm256_shuffle_epi8(apart, by_field), y);
}

// Whether a family's fields look up through the byte planes: four 4-bit fields from the first.
template <int C, int F0, int B>
constexpr bool kByPlanes = C == 4 && F0 == 0 && B == 4;

// Calls fn(integral_constant<I>) for I = 0 .. N - 1.
template <int N, class Fn>
inline void unrolled(Fn&& fn) {
  [&]<int... I>(std::integer_sequence<int, I...>) {
    (fn(std::integral_constant<int, I>{}), ...);
  }(std::make_integer_sequence<int, N>{});
}

struct Prepared {
  const P1Inputs& in;
  LaneMap kmap, vmap;
  std::vector<float> qp;  // per query row: the query turned into the key blocks' coordinates, × scale
  int32_t qp_row = 0;     // floats per query row
  Book kcb{}, vcb{};
  int32_t acc_row = 0;  // floats of one head's value accumulator
  Planes kplanes{}, vplanes{};
};

// ---- scores ------------------------------------------------------------------------------------

// A row's blocks: G where the family's usual head size makes it a compile-time constant (the
// chunk loop then unrolls with its sums in registers), else the map's count.
template <int G>
inline int32_t groups_of(const LaneMap& m) {
  return G > 0 ? G : m.groups;
}

// scores[head][i] = scale · q_head · k_i over iso or rotor rows in store order (token by token,
// each token's KV heads side by side): C components a block, the first in field F0 of its word.
// qp and scores start at the sequence's first query head. With `ahead`, each row's values and the
// keys kRowsAhead tokens on (up to `last`, the tile's end) are fetched.
template <int C, int F0, int B, int R, int G>
void score_blocks(const Prepared& p, const Walk& w, const float* qp, float* scores, const Ahead& ahead, int64_t last) {
  const LaneMap& m = p.kmap;
  const PackedStore& st = p.in.k;
  const int32_t groups = groups_of<G>(m), chunks = (groups + kLanes - 1) / kLanes;
  const bool fetch = ahead.base != nullptr || ahead.packed != nullptr;
  // The row's pointers step along the walk, and where the blocks are known when compiled the
  // fetches take no loops.
  const uint32_t* codes = st.codes;
  const float *row_scales = st.scales, *norms = st.norms;
  const auto fetch_row = [&](const void* at) {
    if constexpr (G > 0)
      Ahead::fetch_fixed<int64_t{G} * 4>(at);
    else
      Ahead::fetch(static_cast<const char*>(at), int64_t{groups} * 4);
  };
  const int64_t head_step = int64_t{w.hpk} * p.qp_row;
  Sums sums;
  int64_t tok = w.first;
  for (int32_t i = 0; i < w.n; ++i) {
    const float* qkv = qp + int64_t{w.r0} * p.qp_row;
    float* out = scores + w.r0 * kFlashTileSize + i;
    for (int32_t kv = 0; kv < w.kv_h; ++kv, ++tok, qkv += head_step, out += w.hpk * kFlashTileSize) {
      if (fetch) {
        if constexpr (G > 0)
          ahead.at_fixed<G>(kv, i, tok);
        else
          ahead.at(kv, i, tok);
        const int64_t next = tok + int64_t{kRowsAhead} * w.kv_h;
        if (next < last) {
          fetch_row(codes + next * groups);
          fetch_row(row_scales + next * groups);
        }
      }
      const uint32_t* cw = codes + tok * groups;
      const float* sw = row_scales + tok * groups;
      __m256 acc[R];
      for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
#pragma GCC unroll 8
      for (int32_t ch = 0; ch < chunks; ++ch) {
        const int32_t g0 = ch * kLanes;
        const Chunk chunk = chunk_at(cw, sw, g0, groups);
        __m256 y[C];
        if constexpr (kByPlanes<C, F0, B>)
          fields4(p.kplanes, chunk.words, y);
        else
          unrolled<C>([&](auto c) { y[c] = field<B, F0 + c>(p.kcb, chunk.words); });
        for (int r = 0; r < R; ++r) {
          const float* q = qkv + r * p.qp_row;
          __m256 t = _mm256_mul_ps(_mm256_loadu_ps(q + g0), y[0]);
          for (int c = 1; c < C; ++c) t = _mm256_fmadd_ps(_mm256_loadu_ps(q + c * m.pg + g0), y[c], t);
          acc[r] = _mm256_fmadd_ps(chunk.scales, t, acc[r]);
        }
      }
      for (int r = 0; r < R; ++r) sums.push(acc[r], out + r * kFlashTileSize, norms[tok]);
    }
  }
  sums.flush();
}

// The planar tables a score reads (the codebook, the turns' cosines and sines) as byte planes.
struct PlanarPlanes {
  Planes book, cosine, sine;
};
inline const PlanarPlanes& planar_planes() {
  static const PlanarPlanes planes = [] {
    const planar_math::Tables& t = planar_tables(4);
    return PlanarPlanes{planes_of(t.codebook), planes_of(t.rot[0]), planes_of(t.rot[2])};
  }();
  return planes;
}

// V vectors of eight planar pairs decoded, 32 pairs (two groups) for V = 4 or one group's 16 for
// V = 2: even[v] and odd[v] hold the first and second values of pairs 8v .. 8v + 7. Pair p's two
// codes are the nibbles of code byte p and its turn nibble p of the rotation bytes; each table is
// read through its byte planes, 32 entries at once, which costs fewer shuffles than two
// cross-lane permutes and a blend for every eight (four such lookups a pair bound this kernel).
// The indices are laid out so that the lookups come out in pair order: the low half holds pairs
// 0-3, 8-11, 16-19 and 24-27, the high half the four after each.
template <int V>
inline void planar_pairs(const PlanarPlanes& pl, const uint8_t* codes, const uint8_t* rots, const float* scales,
                         __m256 even[V], __m256 odd[V]) {
  static_assert(V == 2 || V == 4, "a block of pairs is one or two groups");
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  __m256i raw, turns;
  if constexpr (V == 4) {
    raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes));
    turns = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rots)));
  } else {
    raw = _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes)));
    turns = _mm256_broadcastsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rots)));
  }
  const __m256i x = _mm256_permutevar8x32_epi32(raw, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
  const __m256i first = _mm256_and_si256(x, nibble), second = _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble);
  // A rotation byte holds two pairs' turns: the bytes of each half's pairs picked, then split.
  const __m256i picked = _mm256_shuffle_epi8(turns, _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                                                     2, 3, 6, 7, 10, 11, 14, 15, 0, 0, 0, 0, 0, 0, 0, 0));
  const __m256i k = _mm256_unpacklo_epi8(_mm256_and_si256(picked, nibble),
                                         _mm256_and_si256(_mm256_srli_epi16(picked, 4), nibble));
  __m256 a[4], b[4], cosine[4], sine[4];
  planes_lookup(pl.book, first, a);
  planes_lookup(pl.book, second, b);
  planes_lookup(pl.cosine, k, cosine);
  planes_lookup(pl.sine, k, sine);
  // The turn is (c, −s, s, c).
  for (int v = 0; v < V; ++v) {
    const __m256 sc = _mm256_loadu_ps(scales + 8 * v);
    const __m256 av = _mm256_mul_ps(sc, a[v]), bv = _mm256_mul_ps(sc, b[v]);
    even[v] = _mm256_fmadd_ps(cosine[v], av, _mm256_mul_ps(sine[v], bv));
    odd[v] = _mm256_fmsub_ps(cosine[v], bv, _mm256_mul_ps(sine[v], av));
  }
}

// Planar keys: 32 values a group, pair p's two codes in byte p of the group's code words and its
// rotation in nibble p of the rotation words; the query split into the pairs' first and second
// values (16 each per group). D is the head size where it is known when compiled (0 for any
// other); 32 pairs at a time, then a last group of 16.
template <int R, int D>
void score_planar_at(const Prepared& p, const Walk& w, const float* qp, float* scores, const Ahead& ahead, int64_t last) {
  const PackedStore& st = p.in.k;
  const int64_t d = D > 0 ? D : p.in.d.head_dim;
  const int64_t blocks = d / 64;
  const PlanarPlanes& pl = planar_planes();
  const bool fetch = ahead.base != nullptr;
  Sums sums;
  for (int32_t i = 0; i < w.n; ++i) {
    for (int32_t kv = 0; kv < w.kv_h; ++kv) {
      const int64_t tok = w.first + int64_t{i} * w.kv_h + kv;
      if (fetch) {
        // Where the row's size is known when compiled, its fetches take no loops.
        if (D > 0 && ahead.row_bytes == 2 * D)
          ahead.dense_fixed<2 * D>(kv, i);
        else
          ahead.at(kv, i, tok);
        const int64_t next = tok + int64_t{kRowsAhead} * w.kv_h;
        if (next < last) {
          if constexpr (D > 0) {
            Ahead::fetch_fixed<D / 2>(st.codes + next * (D / 8));
            Ahead::fetch_fixed<D * 2>(st.scales + next * (D / 2));
            Ahead::fetch_fixed<D / 4>(st.rotations + next * (D / 16));
          } else {
            Ahead::fetch(reinterpret_cast<const char*>(st.codes + next * (d / 8)), d / 2);
            Ahead::fetch(reinterpret_cast<const char*>(st.scales + next * (d / 2)), d * 2);
            Ahead::fetch(reinterpret_cast<const char*>(st.rotations + next * (d / 16)), d / 4);
          }
        }
      }
      const auto* codes = reinterpret_cast<const uint8_t*>(st.codes + tok * (d / 8));
      const auto* rots = reinterpret_cast<const uint8_t*>(st.rotations + tok * (d / 16));
      const float* scales = st.scales + tok * (d / 2);
      const float* q[R];
      __m256 acc[R][4];  // by the vector's place in its group and its pairs' first or second values
      for (int r = 0; r < R; ++r) {
        q[r] = qp + int64_t{w.head(kv, r)} * p.qp_row;
        for (auto& a : acc[r]) a = _mm256_setzero_ps();
      }
      // Block j's vector v: pairs 32j + 8v on, group 2j + v / 2, values from 64j + 32(v / 2) + 8(v % 2).
      const auto block = [&](auto vecs, int64_t j) {
        constexpr int V = decltype(vecs)::value;
        __m256 even[V], odd[V];
        planar_pairs<V>(pl, codes + 32 * j, rots + 16 * j, scales + 32 * j, even, odd);
        for (int v = 0; v < V; ++v)
          for (int r = 0; r < R; ++r) {
            const float* qv = q[r] + 64 * j + 32 * (v / 2) + 8 * (v % 2);
            acc[r][v % 2] = _mm256_fmadd_ps(_mm256_loadu_ps(qv), even[v], acc[r][v % 2]);
            acc[r][2 + v % 2] = _mm256_fmadd_ps(_mm256_loadu_ps(qv + 16), odd[v], acc[r][2 + v % 2]);
          }
      };
      if constexpr (D > 0) {
        unrolled<D / 64>([&](auto j) { block(std::integral_constant<int, 4>{}, j); });
        if constexpr (D % 64 != 0) block(std::integral_constant<int, 2>{}, D / 64);
      } else {
        for (int64_t j = 0; j < blocks; ++j) block(std::integral_constant<int, 4>{}, j);
        if (d % 64 != 0) block(std::integral_constant<int, 2>{}, blocks);
      }
      __m256 total[R];
      for (int r = 0; r < R; ++r)
        total[r] = _mm256_add_ps(_mm256_add_ps(acc[r][0], acc[r][1]), _mm256_add_ps(acc[r][2], acc[r][3]));
      if constexpr (R == 2) {
        // Two heads' totals at once, in registers: their lanes added pairwise, the halves, then
        // the pairs (the usual two query heads a KV head; others wait for eight sums).
        const __m256 pairs = _mm256_hadd_ps(total[0], total[1]);
        const __m128 halves = _mm_add_ps(_mm256_castps256_ps128(pairs), _mm256_extractf128_ps(pairs, 1));
        const __m128 both = _mm_hadd_ps(halves, halves);
        _mm_store_ss(scores + w.head(kv, 0) * kFlashTileSize + i, both);
        _mm_store_ss(scores + w.head(kv, 1) * kFlashTileSize + i, _mm_movehdup_ps(both));
        continue;
      }
      for (int r = 0; r < R; ++r) sums.push(total[r], scores + w.head(kv, r) * kFlashTileSize + i, 1.0f);
    }
  }
  sums.flush();
}

// Planar scores at the head size known when compiled where it is the usual 128.
template <int R>
void score_planar(const Prepared& p, const Walk& w, const float* qp, float* scores, const Ahead& ahead, int64_t last) {
  if (p.in.d.head_dim == 128) return score_planar_at<R, 128>(p, w, qp, scores, ahead, last);
  score_planar_at<R, 0>(p, w, qp, scores, ahead, last);
}

// ---- values ------------------------------------------------------------------------------------

// Which rows of a sub-block (n ≤ 32 tokens) the online softmax's update acc = acc · corr + es · v
// touches for a run of heads: bit i of `take` when a head weighs row i (es ≠ 0), of `moved` when
// a head's maximum moved there (corr ≠ 1).
struct RowFlags {
  uint32_t take = 0, moved = 0;
};

template <int R>
RowFlags flags_of(const float* corr, const float* es, int32_t head0, int32_t n) {
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  RowFlags f;
  for (int r = 0; r < R; ++r) {
    const float* e = es + (head0 + r) * kFlashTileSize;
    const float* c = corr + (head0 + r) * kFlashTileSize;
    for (int32_t i = 0; i < n; i += kLanes) {
      f.take |= uint32_t(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(e + i), zero, _CMP_NEQ_UQ))) << i;
      f.moved |= uint32_t(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(c + i), one, _CMP_NEQ_UQ))) << i;
    }
  }
  const uint32_t live = n >= 32 ? ~0u : (1u << n) - 1;
  f.take &= live;
  f.moved &= live;
  return f;
}

// Packed values added to acc (a row of p.acc_row floats per query head, in block coordinates).
// With copy_rows the sub-block's rows are first copied in store order, the order in which the
// keys' pass asked for them (at long contexts that order is what keeps the reads streaming), into
// the copy buffers by KV head ([kv][i], side by side); then a KV head and one chunk of eight blocks
// at a time, with the run's sums in registers. In the store a KV head's rows lie a power of two
// apart and would share a few cache sets through the chunks' passes; copied they do not.
template <int C, int F0, int B, int R, int G>
void add_blocks(const Prepared& p, const Walk& w, const float* corr, const float* es, float* acc,
                uint32_t* copy_words_all, float* copy_scales_all, bool copy_rows) {
  const LaneMap& m = p.vmap;
  const PackedStore& st = p.in.v;
  const int32_t groups = groups_of<G>(m), chunks = (groups + kLanes - 1) / kLanes, span = chunks * kLanes;
  if (copy_rows) {
    // Local pointers: the stores into the copy would otherwise have the store's read again.
    const uint32_t* codes = st.codes;
    const float* scales = st.scales;
    int64_t tok = w.first;
    for (int32_t i = 0; i < w.n; ++i)
      for (int32_t kv = 0; kv < w.kv_h; ++kv, ++tok) {
        uint32_t* cw = copy_words_all + (int64_t{kv} * w.n + i) * span;
        float* cs = copy_scales_all + (int64_t{kv} * w.n + i) * span;
#pragma GCC unroll 8
        for (int32_t ch = 0; ch < chunks; ++ch) {
          const Chunk chunk = chunk_at(codes + tok * groups, scales + tok * groups, ch * kLanes, groups);
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(cw + ch * kLanes), chunk.words);
          _mm256_storeu_ps(cs + ch * kLanes, chunk.scales);
        }
      }
  }
  for (int32_t kv = 0; kv < w.kv_h; ++kv) {
    const int32_t head0 = w.head(kv, 0);
    const RowFlags flags = flags_of<R>(corr, es, head0, w.n);
    const uint32_t touched = flags.take | flags.moved;
    if (touched == 0) continue;
    uint32_t* copy_words = copy_words_all + int64_t{kv} * w.n * span;
    float* copy_scales = copy_scales_all + int64_t{kv} * w.n * span;
    float weight[R][32];
    for (uint32_t left = touched; left != 0; left &= left - 1) {
      const int32_t i = __builtin_ctz(left);
      const int64_t tok = w.first + int64_t{i} * w.kv_h + kv;
      const float norm = st.norms[tok];
      for (int r = 0; r < R; ++r) weight[r][i] = es[(head0 + r) * kFlashTileSize + i] * norm;
    }
    float* a0 = acc + int64_t{head0} * p.acc_row;
    for (int32_t ch = 0; ch < chunks; ++ch) {
      const int32_t g0 = ch * kLanes;
      __m256 held[R][C];
      for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c) held[r][c] = _mm256_loadu_ps(a0 + r * p.acc_row + c * m.pg + g0);
      for (uint32_t left = touched; left != 0; left &= left - 1) {
        const int32_t i = __builtin_ctz(left);
        if ((flags.moved >> i) & 1) {
          for (int r = 0; r < R; ++r) {
            const __m256 k = _mm256_broadcast_ss(corr + (head0 + r) * kFlashTileSize + i);
            for (int c = 0; c < C; ++c) held[r][c] = _mm256_mul_ps(held[r][c], k);
          }
        }
        const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(copy_words + i * span + g0));
        const __m256 scales = _mm256_loadu_ps(copy_scales + i * span + g0);
        __m256 scaled[R];
        for (int r = 0; r < R; ++r) scaled[r] = _mm256_mul_ps(_mm256_broadcast_ss(&weight[r][i]), scales);
        if constexpr (kByPlanes<C, F0, B>) {
          __m256 y[C];
          fields4(p.vplanes, words, y);
          for (int c = 0; c < C; ++c)
            for (int r = 0; r < R; ++r) held[r][c] = _mm256_fmadd_ps(scaled[r], y[c], held[r][c]);
        } else {
          unrolled<C>([&](auto c) {
            const __m256 y = field<B, F0 + c>(p.vcb, words);
            for (int r = 0; r < R; ++r) held[r][c] = _mm256_fmadd_ps(scaled[r], y, held[r][c]);
          });
        }
      }
      for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c) _mm256_storeu_ps(a0 + r * p.acc_row + c * m.pg + g0, held[r][c]);
    }
  }
}

// Sixteen dense values widened to f32 as two vectors. bf16 comes out split by parity (even
// positions, then odd), which costs one operation a vector: sums of bf16 rows are kept so split
// through the tile, and `natural` puts each pair back at its end.
template <class T>
inline void widen16(const T* v, __m256& x0, __m256& x1) {
  if constexpr (std::is_same_v<T, float>) {
    x0 = _mm256_loadu_ps(v);
    x1 = _mm256_loadu_ps(v + 8);
  } else if constexpr (std::is_same_v<T, Bf16Bits>) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v));
    x0 = _mm256_castsi256_ps(_mm256_slli_epi32(x, 16));
    x1 = _mm256_castsi256_ps(_mm256_and_si256(x, _mm256_set1_epi32(static_cast<int>(0xFFFF0000u))));
  } else {
    x0 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v)));
    x1 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 8)));
  }
}
template <class T>
inline void natural(__m256& x0, __m256& x1) {
  if constexpr (std::is_same_v<T, Bf16Bits>) {
    const __m256 lo = _mm256_unpacklo_ps(x0, x1), hi = _mm256_unpackhi_ps(x0, x1);
    x0 = _mm256_permute2f128_ps(lo, hi, 0x20);
    x1 = _mm256_permute2f128_ps(lo, hi, 0x31);
  }
}

// Dense value rows (head-major: head_dim values of T a row, kv_seq rows a KV head; head_dim a
// multiple of 16) added to acc in store order, as the keys' pass asked for them.
template <class T, int R>
void add_dense(const T* rows, int64_t kv_seq, int32_t hd, const Walk& w, const RowFlags* flags,
                       const float* corr, const float* es, float* acc, int32_t acc_row, int32_t reach) {
  for (int32_t i = 0; i < w.n; ++i) {
    for (int32_t kv = 0; kv < w.kv_h; ++kv) {
      if (const int32_t next = i * w.kv_h + kv + kValuesAhead; next < reach) {
        const int64_t row = (next % w.kv_h) * kv_seq + next / w.kv_h;
        Ahead::fetch(reinterpret_cast<const char*>(rows + row * hd), hd * int64_t(sizeof(T)));
      }
      if ((((flags[kv].take | flags[kv].moved) >> i) & 1) == 0) continue;
      const bool rescale = (flags[kv].moved >> i) & 1;
      const int32_t head0 = w.head(kv, 0);
      __m256 wt[R], k[R];
      for (int r = 0; r < R; ++r) {
        wt[r] = _mm256_broadcast_ss(es + (head0 + r) * kFlashTileSize + i);
        k[r] = _mm256_broadcast_ss(corr + (head0 + r) * kFlashTileSize + i);
      }
      const T* row = rows + (kv * kv_seq + i) * hd;
      float* a0 = acc + int64_t{head0} * acc_row;
      for (int32_t e0 = 0; e0 < hd; e0 += 16) {
        __m256 x0, x1;
        widen16(row + e0, x0, x1);
        for (int r = 0; r < R; ++r) {
          float* a = a0 + r * acc_row + e0;
          __m256 v0 = _mm256_loadu_ps(a), v1 = _mm256_loadu_ps(a + 8);
          if (rescale) {
            v0 = _mm256_mul_ps(v0, k[r]);
            v1 = _mm256_mul_ps(v1, k[r]);
          }
          _mm256_storeu_ps(a, _mm256_fmadd_ps(wt[r], x0, v0));
          _mm256_storeu_ps(a + 8, _mm256_fmadd_ps(wt[r], x1, v1));
        }
      }
    }
  }
}

// As add_dense for head dims a multiple of 32 and runs of at most two heads, a few tokens at a
// time (for each KV head in turn, its rows of those tokens): the run's sums of 32 values are held
// in registers through the few rows, not loaded and stored for every row. The order stays close
// to the store's, in which the keys' pass asked for the rows: a KV head's rows lie a power of two
// apart, so rows read far out of that order would find their lines pushed out of their few cache
// sets by the rows fetched after them. The same products in the same order as add_dense, so the
// same bits. HD is the head size where it is known when compiled (0 for any other).
template <class T, int R, int HD = 0>
void add_dense_held(const T* rows, int64_t kv_seq, int32_t hd_in, const Walk& w, const RowFlags* flags,
                    const float* corr, const float* es, float* acc, int32_t acc_row) {
  static_assert(R <= 2, "two heads' sums of 32 values fill half the registers");
  // Eight tokens a turn: four loaded and stored the sums twice as often (planar flash at 32k
  // tokens, 4 threads: 2% slower; the iso and rotor steps 5%), and a whole sub-block more often
  // finds a maximum that moved within its span.
  constexpr int32_t kTokens = 8;
  const int32_t hd = HD > 0 ? HD : hd_in;
  const int64_t row_bytes = hd * int64_t(sizeof(T));
  for (int32_t i0 = 0; i0 < w.n; i0 += kTokens) {
    const int32_t i1 = std::min(i0 + kTokens, w.n);
    const uint32_t span = ((i1 - i0 == 32 ? 0u : 1u << (i1 - i0)) - 1u) << i0;
    for (int32_t kv = 0; kv < w.kv_h; ++kv) {
      // The next KV head's rows of these tokens (or the first's of the next ones) into the first
      // level while these are added; where their size is known when compiled, without a loop.
      const bool last_kv = kv + 1 == w.kv_h;
      const int32_t next_i = last_kv ? i1 : i0, next_end = std::min(next_i + kTokens, w.n);
      const T* next_rows = rows + int64_t{last_kv ? 0 : kv + 1} * kv_seq * hd;
      for (int32_t i = next_i; i < next_end; ++i) {
        if constexpr (HD > 0)
          Ahead::fetch_fixed<int64_t{HD} * int64_t(sizeof(T))>(next_rows + int64_t{i} * hd);
        else
          Ahead::fetch(reinterpret_cast<const char*>(next_rows + int64_t{i} * hd), row_bytes);
      }
      const uint32_t touched = (flags[kv].take | flags[kv].moved) & span, moved = flags[kv].moved & span;
      if (touched == 0) continue;
      const int32_t head0 = w.head(kv, 0);
      const T* head_rows = rows + int64_t{kv} * kv_seq * hd;
      float* a0 = acc + int64_t{head0} * acc_row;
      // Every row of the few weighed and no maximum moved (the usual case): added in order
      // without looking at their flags.
      const bool straight = touched == span && moved == 0;
      for (int32_t e0 = 0; e0 < hd; e0 += 32) {
        __m256 held[R][4];
        for (int r = 0; r < R; ++r)
          for (int c = 0; c < 4; ++c) held[r][c] = _mm256_loadu_ps(a0 + r * acc_row + e0 + 8 * c);
        const auto add_row = [&](int32_t i) {
          __m256 x[4];
          const T* row = head_rows + int64_t{i} * hd + e0;
          widen16(row, x[0], x[1]);
          widen16(row + 16, x[2], x[3]);
          for (int r = 0; r < R; ++r) {
            const __m256 wt = _mm256_broadcast_ss(es + (head0 + r) * kFlashTileSize + i);
            for (int c = 0; c < 4; ++c) held[r][c] = _mm256_fmadd_ps(wt, x[c], held[r][c]);
          }
        };
        if (straight) {
          for (int32_t i = i0; i < i1; ++i) add_row(i);
        } else {
          for (uint32_t left = touched; left != 0; left &= left - 1) {
            const int32_t i = __builtin_ctz(left);
            if ((moved >> i) & 1) {
              for (int r = 0; r < R; ++r) {
                const __m256 k = _mm256_broadcast_ss(corr + (head0 + r) * kFlashTileSize + i);
                for (int c = 0; c < 4; ++c) held[r][c] = _mm256_mul_ps(held[r][c], k);
              }
            }
            add_row(i);
          }
        }
        for (int r = 0; r < R; ++r)
          for (int c = 0; c < 4; ++c) _mm256_storeu_ps(a0 + r * acc_row + e0 + 8 * c, held[r][c]);
      }
    }
  }
}

// Head dims below sixteen, one KV head, one query head and one value at a time.
template <class T>
void add_dense_narrow(const T* rows, int64_t kv_seq, int32_t hd, const Walk& w, int32_t kv, int r, const float* corr,
                      const float* es, float* acc, int32_t acc_row) {
  const int32_t h = w.head(kv, r);
  float* a = acc + int64_t{h} * acc_row;
  for (int32_t i = 0; i < w.n; ++i) {
    const float k = corr[h * kFlashTileSize + i], e = es[h * kFlashTileSize + i];
    const T* row = rows + (kv * kv_seq + i) * hd;
    for (int32_t j = 0; j < hd; ++j) {
      float x;
      if constexpr (std::is_same_v<T, float>) x = row[j];
      else if constexpr (std::is_same_v<T, Bf16Bits>) x = common::bf16_to_f32(row[j].bits);
      else x = common::f16_to_f32(row[j].bits);
      a[j] = a[j] * k + e * x;
    }
  }
}

}  // namespace tessel::kv_quant::flash_kernels::fused::eight_lanes
