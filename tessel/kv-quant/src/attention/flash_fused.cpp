/*
 * Computes each tile's partial attention output, score maximum and exponential sum with
 * sixteen-lane vectors. fused_p1 fills one Prepared with block maps, codebooks and turned queries
 * before its parallel loop; the workers then only read it and keep their mutable state in a
 * thread-local Scratch. Inside a tile the order is fixed: score the heads, turn scores into corr
 * and es, fold the values with those factors, then write the result in output coordinates.
 * fused_planar_scores stops after scoring and copies the scores out.
 */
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

#include "attention/flash_fused_rows.h"
#include "attention/simd_rows.h"
#include "kernel_buffers.h"
#include "planar_tables.h"
#include "tessel/kv-quant/flash_decode.h"
#include "tessel/kv-quant/turboquant.h"

namespace tessel::kv_quant::flash_kernels {
inline namespace TESSEL_KV_WIDTH {

namespace {

using namespace fused;

// Any value other than 4 is treated as three-bit codes.
uint32_t width(uint8_t bits) { return bits == 4 ? 4 : 3; }

// The map with where each component's code sits in the block's word (iso from bit 0, rotor's
// vector codes from the second field).
BlockMap with_shifts(LaneMap lanes, int32_t first_field, uint8_t bits) {
  BlockMap m;
  static_cast<LaneMap&>(m) = std::move(lanes);
  // Reads m.comps, so the lanes have to be moved in first. With three-bit codes and first_field 1,
  // component 2 sits at bit (2 + 1) · 3 = 9.
  for (int32_t c = 0; c < m.comps; ++c)
    m.shift[c] = _mm512_set1_epi32(static_cast<int>((c + first_field) * width(bits)));
  return m;
}

// The codebook repeated through all sixteen lanes: a lookup reads only an index's low four bits,
// so with the 3-bit book in both halves a code needs no masking off of its neighbours above it.
__m512 codebook(uint8_t bits) {
  // The aligned load below requires the 64-byte alignment. With an eight-entry book, indices 5 and
  // 13 both read entry 5, so the fourth bit has no effect.
  alignas(64) float table[16] = {};
  const std::span<const float> cb = turbo_codebook(static_cast<uint8_t>(width(bits)));
  for (size_t i = 0; i < 16; ++i) table[i] = cb[i % cb.size()];
  return _mm512_load_ps(table);
}

// ---- the tile ----------------------------------------------------------------------------------

struct Scratch {
  std::vector<float> scores, corr, es, lead, gap, acc, turned;
};

Scratch& scratch() {
  // Buffers outlive a tile and keep its contents, so whatever is accumulated into must be cleared
  // by the next user.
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
  // Scores 1, 3, 2 give running maxima 1, 3, 3, so corr is 0, e^-2, 1 and es is 1, 1, e^-1. The
  // sum goes 1, then 1.135, then 1.503, which equals the exponentials of all three scores taken
  // against the final maximum 3.
  const __m512 neg_inf = _mm512_set1_ps(kNegInf), zero = _mm512_setzero_ps();
  const float* mask = in.d.has_mask != 0 ? in.mask + bh * in.d.kv_seq + t0 : nullptr;
  __m512 carry = neg_inf;  // the prefix maximum so far, in every lane
  // Rounded up to whole vectors: n = 50 processes 64 slots.
  const int32_t whole = (n + kLanes - 1) / kLanes * kLanes;
  for (int32_t i = 0; i < whole; i += kLanes) {
    const __mmask16 live = first_lanes(n - i);
    __m512 score = _mm512_mask_loadu_ps(neg_inf, live, scores + i);
    if (mask != nullptr) score = _mm512_add_ps(score, _mm512_maskz_loadu_ps(live, mask + i));
    _mm512_storeu_ps(scores + i, score);
    // Four shift-and-max steps, by 1, 2, 4 and 8 lanes, leave in each lane the maximum of itself
    // and all lanes below. Lanes 2, 5, 1, 4 become 2, 5, 5, 4 after the first step and 2, 5, 5, 5
    // after the second. Lanes shifted in are −∞, which never wins.
    __m512 top = score;
    top = _mm512_max_ps(top, _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(top),
                                                                     _mm512_castps_si512(neg_inf), 15)));
    top = _mm512_max_ps(top, _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(top),
                                                                     _mm512_castps_si512(neg_inf), 14)));
    top = _mm512_max_ps(top, _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(top),
                                                                     _mm512_castps_si512(neg_inf), 12)));
    top = _mm512_max_ps(top, _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(top),
                                                                     _mm512_castps_si512(neg_inf), 8)));
    top = _mm512_max_ps(top, carry);
    // The maxima moved up one lane. Lane 0 takes the carry's last lane, the maximum before this
    // vector.
    const __m512 before =
        _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(top), _mm512_castps_si512(carry), 15));
    // Before the first finite score the maximum is −∞ too, and −∞ − −∞ would be NaN. The masked
    // lanes therefore get 0 and −∞ directly, which exponentiate to 1 and 0.
    const __mmask16 out = _mm512_cmp_ps_mask(score, neg_inf, _CMP_EQ_OQ);
    _mm512_storeu_ps(lead + i, _mm512_mask_mov_ps(_mm512_sub_ps(before, top), out, zero));
    _mm512_storeu_ps(gap + i, _mm512_mask_mov_ps(_mm512_sub_ps(score, top), out, neg_inf));
    // Spreads lane 15, the maximum of everything so far, for the next vector. Tail lanes hold −∞
    // and cannot change it.
    carry = _mm512_permutexvar_ps(_mm512_set1_epi32(kLanes - 1), top);
  }
  attn_rows::exp_rows(lead, corr, whole);
  attn_rows::exp_rows(gap, es, whole);
  // A −∞ score's step leaves the sum as it is (· 1 + 0).
  float run_sum = 0.0f;
  // Stays scalar because each step needs the sum before it. It stops at n, leaving out the padded
  // slots.
  for (int32_t i = 0; i < n; ++i) run_sum = run_sum * corr[i] + es[i];
  // If every score is −∞, the maximum comes out as −∞ and the sum as 0.
  run_max_out = _mm512_cvtss_f32(carry);
  run_sum_out = run_sum;
}

// Calls fn(integral_constant<R>, r0) over a KV head's query heads in runs of 4, 2 and 1.
template <class Fn>
void in_runs(int64_t count, Fn&& fn) {
  // A count of 7 gives a run of 4 at r0 = 0, one of 2 at 4 and one of 1 at 6. The run length is
  // passed as a type so that fn can use it as a template argument.
  int32_t r = 0;
  for (; r + 4 <= count; r += 4) fn(std::integral_constant<int, 4>{}, r);
  for (; r + 2 <= count; r += 2) fn(std::integral_constant<int, 2>{}, r);
  for (; r < count; ++r) fn(std::integral_constant<int, 1>{}, r);
}

void tile(const Prepared& p, int64_t batch, int64_t tile_index, float* partial_o, float* tile_max,
          float* tile_sum) {
  const P1Inputs& in = p.in;
  const P1Dims& d = in.d;
  const auto [t0, t1, n, hd, nq, bh0] = tile_span(d, batch, tile_index);
  Scratch& s = scratch();
  fit_tile_scratch(s, nq, p.acc_row);
  // Packed rows are ordered by token and then KV head, dense values by KV head and then token. For
  // batch 1, kv_seq 100, kv_h 2, head_dim 128 and t0 64, first is row (100 + 64) · 2 = 328, while
  // dense_first is element 25600 + 8192 = 33792.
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
    // Every run of query heads walks the same KV rows, so only the first one is given the rows to
    // fetch ahead.
    const Ahead& fetch = r0 == 0 ? ahead : Ahead{};
    if (in.planar)
      score_planar<R>(p, w, qp, s.scores.data(), fetch);
    else if (p.kmap.comps == 4)
      score_blocks<4, R>(p, w, qp, s.scores.data(), fetch);
    else
      score_blocks<3, R>(p, w, qp, s.scores.data(), fetch);
  });
  for (int64_t h = 0; h < nq; ++h) {
    const size_t at = h * kFlashTileSize;
    softmax_row(in, bh0 + h, t0, n, s.scores.data() + at, s.corr.data() + at, s.es.data() + at,
                s.lead.data() + at, s.gap.data() + at, tile_max[tile_index * d.n_bh + bh0 + h],
                tile_sum[tile_index * d.n_bh + bh0 + h]);
  }
  // The accumulators still hold this thread's previous tile. Only the part used by nq heads is
  // cleared, as the buffer may be larger.
  std::fill(s.acc.begin(), s.acc.begin() + size_t(p.acc_row) * nq, 0.0f);
  in_runs(d.heads_per_kv, [&](auto run, int32_t r0) {
    constexpr int R = decltype(run)::value;
    const Walk w{first, n, static_cast<int32_t>(d.kv_h), static_cast<int32_t>(d.heads_per_kv), r0};
    if (in.v_flat == nullptr) {
      // The held forms are instantiated for runs of at most two heads and two block shapes, 4
      // components by 2 vectors or 3 by 3. That is 8 or 9 accumulator vectors a head; other shapes
      // and runs of four take the general path below.
      if constexpr (R <= 2) {
        const int32_t chunks = p.vmap.pg / kLanes;
        if (p.vmap.comps == 4 && chunks == 2)
          return add_blocks_held<4, 2, R>(p, w, s.corr.data(), s.es.data(), s.acc.data());
        if (p.vmap.comps == 3 && chunks == 3)
          return add_blocks_held<3, 3, R>(p, w, s.corr.data(), s.es.data(), s.acc.data());
      }
      if (p.vmap.comps == 4)
        add_blocks<4, R>(p, w, s.corr.data(), s.es.data(), s.acc.data());
      else
        add_blocks<3, R>(p, w, s.corr.data(), s.es.data(), s.acc.data());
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
      add_dense<T, R>(typed + dense_first, d.kv_seq, hd, w, s.corr.data(), s.es.data(), s.acc.data(),
                      p.acc_row);
    };
    switch (in.v_flat->dtype) {
      case mlx::Dtype::F32:
        dense(static_cast<const float*>(base));
        break;
      case mlx::Dtype::Bf16:
        dense(static_cast<const Bf16Bits*>(base));
        break;
      // Every remaining type is read as 16-bit half floats, matching the two-byte item size chosen
      // above.
      default:
        dense(static_cast<const F16Bits*>(base));
        break;
    }
  });
  for (int64_t h = 0; h < nq; ++h) {
    const float* acc = s.acc.data() + h * p.acc_row;
    float* out = partial_o + (tile_index * d.n_bh + bh0 + h) * d.head_dim;
    // Dense values were summed in output coordinates already, so they need no turn. Only hd floats
    // are copied because a row of acc may be padded beyond that.
    if (in.v_flat != nullptr) {
      std::copy(acc, acc + hd, out);
      continue;
    }
    // Turned back out of block coordinates, once for the tile.
    const BlockMap& m = p.vmap;
    float* turned = s.turned.data();
    for (int32_t o = 0; o < m.outs; ++o)
      for (int32_t g0 = 0; g0 < m.pg; g0 += kLanes) {
        // Output lane o of a block is the sum over components c of lane(o, c) times that
        // component's accumulator, done for sixteen blocks at once.
        __m512 sum = _mm512_setzero_ps();
        for (int32_t c = 0; c < m.comps; ++c)
          sum =
              _mm512_fmadd_ps(_mm512_loadu_ps(m.lane(o, c) + g0), _mm512_loadu_ps(acc + c * m.pg + g0), sum);
        _mm512_storeu_ps(turned + o * m.pg + g0, sum);
      }
    for (int32_t o = 0; o < m.outs; ++o) {
      const float* lane = turned + o * m.pg;
      // Interleaves the lanes back into a row: with outs = 3, block 2 of lane 1 lands at element
      // 7. The bound on e drops padding blocks and a partial last block's excess; at hd = 128,
      // block 42 fills elements 126 and 127 but not 128.
      for (int32_t g = 0, e = o; e < hd; ++g, e += m.outs) out[e] = lane[g];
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
    // Rotor codes start at field 1 of the word, iso codes at field 0. Planar keys skip this and
    // leave kmap empty.
    p.kmap = iso ? with_shifts(iso_map(hd), 0, in.bits)
                 : with_shifts(rotor_map(in.k.lanes, hd), 1, in.bits);
    p.qp_row = p.kmap.comps * p.kmap.pg;
    p.kcb = codebook(in.bits);
  }
  // Values are set up independently of the keys. With planar keys iso is false, so packed values
  // use the rotor map built from their own lanes.
  if (in.v_flat == nullptr) {
    p.vmap = iso ? with_shifts(iso_map(hd), 0, in.bits)
                 : with_shifts(rotor_map(in.v.lanes, hd), 1, in.bits);
    p.vcb = codebook(in.bits);
    p.acc_row = p.vmap.comps * p.vmap.pg;
  } else {
    p.acc_row = flash_rows::padded(hd);
  }
  // Needs kmap and qp_row settled first. The queries are turned once here and shared by all tiles.
  p.qp = turned_queries(in, p.kmap, p.qp_row);
  launch.parallel_for(in.d.b * in.d.n_tiles, 1, [&](int64_t begin, int64_t end) {
    // Items count tiles within a batch first: with 3 tiles a batch, item 7 is batch 2, tile 1.
    for (int64_t item = begin; item < end; ++item)
      tile(p, item / in.d.n_tiles, item % in.d.n_tiles, partial_o, tile_max, tile_sum);
  });
  return true;
}

bool fused_planar_scores(const P1Inputs& in, const mlx::KernelLaunch& launch, float* out) {
  const P1Dims& d = in.d;
  Prepared p{in, {}, {}, {}, 0, {}, {}, 0};
  p.qp_row = static_cast<int32_t>(d.head_dim);
  p.qp = turned_queries(in, p.kmap, p.qp_row);
  launch.parallel_for(d.b * d.n_tiles, 1, [&](int64_t begin, int64_t end) {
    Scratch& s = scratch();
    const size_t rows = size_t(kFlashTileSize) * d.n_q_heads;
    // Only the scores buffer is needed here, so it alone is grown, on the worker's own thread.
    if (s.scores.size() < rows) s.scores.resize(rows);
    for (int64_t item = begin; item < end; ++item) {
      const int64_t batch = item / d.n_tiles, t0 = item % d.n_tiles * kFlashTileSize;
      // The last tile may be short: with kv_seq 100 and t0 64, n is 36.
      const auto n = static_cast<int32_t>(std::min<int64_t>(kFlashTileSize, d.kv_seq - t0));
      const int64_t first = (batch * d.kv_seq + t0) * d.kv_h, bh0 = batch * d.n_q_heads;
      const float* qp = p.qp.data() + bh0 * p.qp_row;
      in_runs(d.heads_per_kv, [&](auto run, int32_t r0) {
        constexpr int R = decltype(run)::value;
        const Walk w{first, n, static_cast<int32_t>(d.kv_h), static_cast<int32_t>(d.heads_per_kv), r0};
        score_planar<R>(p, w, qp, s.scores.data(), Ahead{});
      });
      // Scratch rows are kFlashTileSize apart whatever n is, while out rows are kv_seq apart.
      // Copying exactly n keeps a short last tile from running into the next head's row.
      for (int64_t h = 0; h < d.n_q_heads; ++h)
        std::copy_n(s.scores.data() + h * kFlashTileSize, n, out + (bh0 + h) * d.kv_seq + t0);
    }
  });
  return true;
}

}  // namespace TESSEL_KV_WIDTH
}  // namespace tessel::kv_quant::flash_kernels

#elif !(defined(__AVX2__) && defined(__FMA__))

namespace tessel::kv_quant::flash_kernels {
inline namespace TESSEL_KV_WIDTH {

// Fallbacks for builds with neither AVX-512 nor AVX2 with FMA. They touch no output, so the caller
// can take its other path from a clean start.
bool fused_p1(const P1Inputs&, const mlx::KernelLaunch&, float*, float*, float*) { return false; }
bool fused_planar_scores(const P1Inputs&, const mlx::KernelLaunch&, float*) { return false; }

}  // namespace TESSEL_KV_WIDTH
}  // namespace tessel::kv_quant::flash_kernels

#endif
