#include "attention/flash_fused.h"

#if defined(__AVX2__) && defined(__FMA__) && !(defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__))

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <type_traits>
#include <vector>

#include "attention/flash_fused_common.h"
#include "attention/flash_fused_rows_avx2.h"
#include "attention/simd_rows.h"
#include "kernel_buffers.h"
#include "tessel/kv-quant/flash_decode.h"
#include "tessel/kv-quant/turboquant.h"

namespace tessel::kv_quant::flash_kernels {
inline namespace TESSEL_KV_WIDTH {

namespace {

using namespace fused;
using namespace fused::eight_lanes;

struct Scratch {
  std::vector<float> scores, corr, es, lead, gap, acc, turned, run_max, run_sum;
  std::vector<RowFlags> flags;  // per KV head
  std::vector<uint32_t> copy_words;
  std::vector<float> copy_scales;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// The tile is worked kSubBlock tokens at a time (all KV heads of each): its keys scored while its
// values are fetched, its steps of the online softmax, then its values added while they are still
// in the near caches. The steps are those of the whole tile, token by token. Half a tile a
// sub-block: with the threads side by side in the store (in_store_order) the rows a sub-block
// fetches still fit the caches, and fewer sub-blocks cost less of their fixed work (planar
// flash at 32k tokens, 4 threads: 3-4% faster than quarters).
constexpr int32_t kSubBlock = 32;
static_assert(kSubBlock % kLanes == 0 && kSubBlock <= 32, "a sub-block's rows are flagged in one 32-bit word");

// x with its lanes moved up by K, the K lowest taken from `fill`.
template <int K>
inline __m256 lanes_up(__m256 x, __m256 fill) {
  const __m256i from = _mm256_setr_epi32(0 - K < 0 ? 0 : 0 - K, 1 - K < 0 ? 0 : 1 - K, 2 - K < 0 ? 0 : 2 - K,
                                         3 - K < 0 ? 0 : 3 - K, 4 - K, 5 - K, 6 - K, 7 - K);
  return _mm256_blend_ps(_mm256_permutevar8x32_ps(x, from), fill, (1 << K) - 1);
}

// Head h's online softmax over tokens [i0, i1) of its scores (mask added), carried on from the
// tile's earlier tokens in run_max: corr and es per token. A −∞ score takes no part
// (corr 1, es 0). The running maximum is a prefix maximum, taken eight tokens at a time: the step
// from the last token's maximum (corr = exp of it) and the gap to the token's own (es = exp of
// it) are then whole-vector differences, exponentiated together. The buffers hold
// kFlashTileSize floats; lanes past i1 are written but never read.
void softmax_steps(const float* mask, int32_t i0, int32_t i1, const float* scores, float* corr, float* es,
                   float* lead, float* gap, float& run_max) {
  const __m256 neg_inf = _mm256_set1_ps(kNegInf), zero = _mm256_setzero_ps();
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m256 carry = _mm256_set1_ps(run_max);
  for (int32_t i = i0; i < i1; i += kLanes) {
    const __m256i live = _mm256_cmpgt_epi32(_mm256_set1_epi32(i1 - i), lane);
    __m256 score = _mm256_blendv_ps(neg_inf, _mm256_maskload_ps(scores + i, live), _mm256_castsi256_ps(live));
    if (mask != nullptr) score = _mm256_add_ps(score, _mm256_maskload_ps(mask + i, live));
    __m256 top = _mm256_max_ps(score, lanes_up<1>(score, neg_inf));
    top = _mm256_max_ps(top, lanes_up<2>(top, neg_inf));
    top = _mm256_max_ps(top, lanes_up<4>(top, neg_inf));
    top = _mm256_max_ps(top, carry);
    const __m256 before = lanes_up<1>(top, carry);
    const __m256 out = _mm256_cmp_ps(score, neg_inf, _CMP_EQ_OQ);
    const __m256 step = _mm256_blendv_ps(_mm256_sub_ps(before, top), zero, out);
    _mm256_storeu_ps(gap + i, _mm256_blendv_ps(_mm256_sub_ps(score, top), neg_inf, out));
    // The maximum mostly stays put over eight tokens, and exp(0) is 1 exactly.
    if (_mm256_movemask_ps(_mm256_cmp_ps(step, zero, _CMP_NEQ_UQ)) == 0) {
      _mm256_storeu_ps(corr + i, _mm256_set1_ps(1.0f));
    } else {
      _mm256_storeu_ps(lead + i, step);
      attn_rows::exp_rows(lead + i, corr + i, kLanes);
    }
    carry = _mm256_permutevar8x32_ps(top, _mm256_set1_epi32(kLanes - 1));
  }
  attn_rows::exp_rows(gap + i0, es + i0, (i1 - i0 + kLanes - 1) / kLanes * kLanes);
  run_max = _mm256_cvtss_f32(carry);
}

// The heads' running sums over tokens [i0, i1) (sum · corr + es, a −∞ score's step leaving it as
// it is), four heads' chains side by side so that one's latency hides behind the others'.
void advance_sums(const float* corr, const float* es, int64_t heads, int32_t i0, int32_t i1, float* run_sum) {
  int64_t h = 0;
  for (; h + 4 <= heads; h += 4) {
    const float *c0 = corr + h * kFlashTileSize, *e0 = es + h * kFlashTileSize;
    float s0 = run_sum[h], s1 = run_sum[h + 1], s2 = run_sum[h + 2], s3 = run_sum[h + 3];
    for (int32_t i = i0; i < i1; ++i) {
      s0 = s0 * c0[i] + e0[i];
      s1 = s1 * c0[i + kFlashTileSize] + e0[i + kFlashTileSize];
      s2 = s2 * c0[i + 2 * kFlashTileSize] + e0[i + 2 * kFlashTileSize];
      s3 = s3 * c0[i + 3 * kFlashTileSize] + e0[i + 3 * kFlashTileSize];
    }
    run_sum[h] = s0;
    run_sum[h + 1] = s1;
    run_sum[h + 2] = s2;
    run_sum[h + 3] = s3;
  }
  for (; h < heads; ++h)
    for (int32_t i = i0; i < i1; ++i) run_sum[h] = run_sum[h] * corr[h * kFlashTileSize + i] + es[h * kFlashTileSize + i];
}

// Calls fn(integral_constant<R>, r0) over a KV head's query heads in runs of at most Max.
template <int Max, class Fn>
void in_runs(int64_t count, Fn&& fn) {
  int32_t r = 0;
  if constexpr (Max >= 4)
    for (; r + 4 <= count; r += 4) fn(std::integral_constant<int, 4>{}, r);
  for (; r + 2 <= count; r += 2) fn(std::integral_constant<int, 2>{}, r);
  for (; r < count; ++r) fn(std::integral_constant<int, 1>{}, r);
}

// The store's block family as compile-time constants: components a block, the field of the
// first, the code width, and the blocks of a row where the head size is 128 (0 for any other).
template <class Fn>
void by_family(const LaneMap& m, uint8_t bits, Fn&& fn) {
  using std::integral_constant;
  const auto with_width = [&](auto comps, auto first_field, auto usual) {
    constexpr int G = decltype(usual)::value;
    const auto go = [&](auto g) {
      if (bits == 4) return fn(comps, first_field, integral_constant<int, 4>{}, g);
      fn(comps, first_field, integral_constant<int, 3>{}, g);
    };
    if (m.groups == G) return go(integral_constant<int, G>{});
    go(integral_constant<int, 0>{});
  };
  if (m.comps == 4) return with_width(integral_constant<int, 4>{}, integral_constant<int, 0>{}, integral_constant<int, 32>{});
  with_width(integral_constant<int, 3>{}, integral_constant<int, 1>{}, integral_constant<int, 43>{});
}

// The dense values for the run of R heads the walk names (rows from dense_first on).
template <int R>
void dense_values(const P1Inputs& in, int64_t dense_first, const Walk& w, const RowFlags* flags, const float* corr,
                  const float* es, float* acc, int32_t acc_row, int32_t reach) {
  const auto hd = static_cast<int32_t>(in.d.head_dim);
  const auto add = [&](auto* typed) {
    using T = std::remove_const_t<std::remove_pointer_t<decltype(typed)>>;
    const T* rows = typed + dense_first;
    if (hd == 128) return add_dense_held<T, R, 128>(rows, in.d.kv_seq, hd, w, flags, corr, es, acc, acc_row);
    if (hd % 32 == 0) return add_dense_held<T, R>(rows, in.d.kv_seq, hd, w, flags, corr, es, acc, acc_row);
    if (hd >= 16) return add_dense<T, R>(rows, in.d.kv_seq, hd, w, flags, corr, es, acc, acc_row, reach);
    for (int32_t kv = 0; kv < w.kv_h; ++kv)
      for (int r = 0; r < R; ++r) add_dense_narrow<T>(rows, in.d.kv_seq, hd, w, kv, r, corr, es, acc, acc_row);
  };
  const void* base = in.v_flat->data;
  switch (in.v_flat->dtype) {
    case mlx::Dtype::F32: return add(static_cast<const float*>(base));
    case mlx::Dtype::Bf16: return add(static_cast<const Bf16Bits*>(base));
    default: return add(static_cast<const F16Bits*>(base));
  }
}

// Runs fn(item) for the launch's items [0, total), handed out a few at a time from one counter
// in order. The threads then work on neighbouring tiles and together stream through the store and
// the value rows once, instead of each through a distant stretch with streams of its own (the
// pool's chunks of a share each), and they finish together whatever else the machine runs. Each
// item's outputs are its own, so the results do not depend on which thread ran it.
template <class Fn>
void in_store_order(const mlx::KernelLaunch& launch, int64_t total, Fn&& fn) {
  constexpr int64_t kItemsAPull = 4;
  // More than the pool has threads: every chunk the pool hands out pulls until none are left.
  constexpr int64_t kPullers = 64;
  std::atomic<int64_t> next{0};
  launch.parallel_for(std::min(kPullers, (total + kItemsAPull - 1) / kItemsAPull), 1, [&](int64_t, int64_t) {
    for (int64_t at = next.fetch_add(kItemsAPull, std::memory_order_relaxed); at < total;
         at = next.fetch_add(kItemsAPull, std::memory_order_relaxed))
      for (int64_t item = at; item < std::min(total, at + kItemsAPull); ++item) fn(item);
  });
}

void tile(const Prepared& p, int64_t batch, int64_t tile_index, float* partial_o, float* tile_max,
          float* tile_sum) {
  const P1Inputs& in = p.in;
  const P1Dims& d = in.d;
  const auto [t0, t1, n, hd, nq, bh0] = tile_span(d, batch, tile_index);
  Scratch& s = scratch();
  fit_tile_scratch(s, nq, p.acc_row);
  if (s.flags.size() < size_t(d.kv_h)) s.flags.resize(d.kv_h);
  if (in.v_flat == nullptr && s.copy_words.size() < size_t(kSubBlock) * p.vmap.pg * d.kv_h) {
    s.copy_words.resize(size_t(kSubBlock) * p.vmap.pg * d.kv_h);
    s.copy_scales.resize(size_t(kSubBlock) * p.vmap.pg * d.kv_h);
  }
  if (s.run_max.size() < size_t(nq)) {
    s.run_max.resize(nq);
    s.run_sum.resize(nq);
  }
  std::fill(s.run_max.begin(), s.run_max.begin() + nq, kNegInf);
  std::fill(s.run_sum.begin(), s.run_sum.begin() + nq, 0.0f);
  std::fill(s.acc.begin(), s.acc.begin() + size_t(p.acc_row) * nq, 0.0f);
  const int64_t first = (batch * d.kv_seq + t0) * d.kv_h, last = first + int64_t{n} * d.kv_h;
  const int64_t dense_first = batch * d.kv_h * d.kv_seq * d.head_dim + t0 * d.head_dim;
  const int64_t item = in.v_flat == nullptr ? 0 : in.v_flat->dtype == mlx::Dtype::F32 ? 4 : 2;
  const float* qp = p.qp.data() + bh0 * p.qp_row;
  const auto kv_h = static_cast<int32_t>(d.kv_h), hpk = static_cast<int32_t>(d.heads_per_kv);
  // The tile's outputs are fetched for writing a share at each sub-block, so their lines are at
  // hand when the tile ends.
  const char* out_first = reinterpret_cast<const char*>(partial_o + (tile_index * d.n_bh + bh0) * d.head_dim);
  const int64_t out_bytes = nq * d.head_dim * 4, sub_blocks = (n + kSubBlock - 1) / kSubBlock;
  // The values of sub-block [i0, i1) (its softmax steps taken).
  const auto add_values = [&](int32_t i0, int32_t i1) {
    const int64_t sub_first = first + int64_t{i0} * kv_h, sub_dense = dense_first + int64_t{i0} * hd;
    in_runs<2>(hpk, [&](auto run, int32_t r0) {
      constexpr int R = decltype(run)::value;
      const Walk w{sub_first, i1 - i0, kv_h, hpk, r0};
      const float* corr = s.corr.data() + i0;
      const float* es = s.es.data() + i0;
      if (in.v_flat != nullptr) {
        RowFlags* flags = s.flags.data();
        for (int32_t kv = 0; kv < kv_h; ++kv) flags[kv] = flags_of<R>(corr, es, w.head(kv, 0), w.n);
        const int32_t reach = (n - i0) * kv_h;  // the tile's rows from the sub-block's first on
        return dense_values<R>(in, sub_dense, w, flags, corr, es, s.acc.data(), p.acc_row, reach);
      }
      // The first run copies the sub-block's rows; the others find them copied.
      by_family(p.vmap, in.bits, [&](auto c, auto f0, auto b, auto g) {
        add_blocks<decltype(c)::value, decltype(f0)::value, decltype(b)::value, R, decltype(g)::value>(
            p, w, corr, es, s.acc.data(), s.copy_words.data(), s.copy_scales.data(), r0 == 0);
      });
    });
  };
  for (int32_t i0 = 0; i0 < n; i0 += kSubBlock) {
    const int32_t i1 = std::min(i0 + kSubBlock, n);
    const int64_t share = i0 / kSubBlock;
    for (int64_t at = out_bytes * share / sub_blocks / 64 * 64; at < out_bytes * (share + 1) / sub_blocks; at += 64)
      __builtin_prefetch(out_first + at, 1, 3);
    const int64_t sub_first = first + int64_t{i0} * kv_h, sub_dense = dense_first + int64_t{i0} * hd;
    Ahead ahead;
    if (in.v_flat != nullptr) {
      ahead = {static_cast<const char*>(in.v_flat->data) + sub_dense * item, hd * item, d.kv_seq * hd * item};
    } else {
      ahead.packed = &in.v;
      ahead.groups = p.vmap.groups;
    }
    in_runs<4>(hpk, [&](auto run, int32_t r0) {
      constexpr int R = decltype(run)::value;
      const Walk w{sub_first, i1 - i0, kv_h, hpk, r0};
      const Ahead& fetch = r0 == 0 ? ahead : Ahead{};
      float* scores = s.scores.data() + i0;
      if (in.planar) return score_planar<R>(p, w, qp, scores, fetch, last);
      by_family(p.kmap, in.bits, [&](auto c, auto f0, auto b, auto g) {
        score_blocks<decltype(c)::value, decltype(f0)::value, decltype(b)::value, R, decltype(g)::value>(
            p, w, qp, scores, fetch, last);
      });
    });
    for (int64_t h = 0; h < nq; ++h) {
      const size_t at = h * kFlashTileSize;
      const float* mask = d.has_mask != 0 ? in.mask + (bh0 + h) * d.kv_seq + t0 : nullptr;
      softmax_steps(mask, i0, i1, s.scores.data() + at, s.corr.data() + at, s.es.data() + at, s.lead.data() + at,
                    s.gap.data() + at, s.run_max[h]);
    }
    advance_sums(s.corr.data(), s.es.data(), nq, i0, i1, s.run_sum.data());
    add_values(i0, i1);
  }
  for (int64_t h = 0; h < nq; ++h) {
    tile_max[tile_index * d.n_bh + bh0 + h] = s.run_max[h];
    tile_sum[tile_index * d.n_bh + bh0 + h] = s.run_sum[h];
    float* acc = s.acc.data() + h * p.acc_row;
    float* out = partial_o + (tile_index * d.n_bh + bh0 + h) * d.head_dim;
    if (in.v_flat != nullptr) {
      if (in.v_flat->dtype == mlx::Dtype::Bf16 && hd >= 16)
        for (int32_t e = 0; e < hd; e += 16) {
          __m256 x0 = _mm256_loadu_ps(acc + e), x1 = _mm256_loadu_ps(acc + e + 8);
          natural<Bf16Bits>(x0, x1);
          _mm256_storeu_ps(out + e, x0);
          _mm256_storeu_ps(out + e + 8, x1);
        }
      else
        std::copy(acc, acc + hd, out);
      continue;
    }
    // Turned back out of block coordinates, once for the tile.
    const LaneMap& m = p.vmap;
    const auto turn = [&](int32_t o, int32_t g0) {
      __m256 sum = _mm256_setzero_ps();
      for (int32_t c = 0; c < m.comps; ++c)
        sum = _mm256_fmadd_ps(_mm256_loadu_ps(m.lane(o, c) + g0), _mm256_loadu_ps(acc + c * m.pg + g0), sum);
      return sum;
    };
    int32_t done = 0;  // blocks written
    if (m.outs == 4) {
      // Eight whole quaternion blocks at a time, their four outputs interleaved into 32 values.
      for (; done + kLanes <= m.groups; done += kLanes) {
        const __m256 a0 = turn(0, done), a1 = turn(1, done), a2 = turn(2, done), a3 = turn(3, done);
        const __m256 t0 = _mm256_unpacklo_ps(a0, a1), t1 = _mm256_unpackhi_ps(a0, a1);
        const __m256 t2 = _mm256_unpacklo_ps(a2, a3), t3 = _mm256_unpackhi_ps(a2, a3);
        const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
        const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
        float* o = out + 4 * done;
        _mm256_storeu_ps(o, _mm256_permute2f128_ps(u0, u1, 0x20));
        _mm256_storeu_ps(o + 8, _mm256_permute2f128_ps(u2, u3, 0x20));
        _mm256_storeu_ps(o + 16, _mm256_permute2f128_ps(u0, u1, 0x31));
        _mm256_storeu_ps(o + 24, _mm256_permute2f128_ps(u2, u3, 0x31));
      }
    }
    if (done < m.groups) {
      float* turned = s.turned.data();
      for (int32_t o = 0; o < m.outs; ++o)
        for (int32_t g0 = done; g0 < m.pg; g0 += kLanes) _mm256_storeu_ps(turned + o * m.pg + g0, turn(o, g0));
      for (int32_t o = 0; o < m.outs; ++o) {
        const float* lane = turned + o * m.pg;
        for (int32_t g = done, e = done * m.outs + o; e < hd; ++g, e += m.outs) out[e] = lane[g];
      }
    }
  }
}

}  // namespace

bool fused_p1(const P1Inputs& in, const mlx::KernelLaunch& launch, float* partial_o, float* tile_max,
              float* tile_sum) {
  const auto hd = static_cast<int32_t>(in.d.head_dim);
  Prepared p{in, {}, {}, {}, 0, {}, {}, 0, {}, {}};
  const bool iso = !in.rotor && !in.planar;
  const Book cb = book_of(turbo_codebook(in.bits == 4 ? 4 : 3));
  const Planes planes = planes_of(turbo_codebook(in.bits == 4 ? 4 : 3));
  if (in.planar) {
    p.qp_row = hd;
  } else {
    p.kmap = iso ? iso_map(hd) : rotor_map(in.k.lanes, hd);
    p.qp_row = p.kmap.comps * p.kmap.pg;
    p.kcb = cb;
    p.kplanes = planes;
  }
  if (in.v_flat == nullptr) {
    p.vmap = iso ? iso_map(hd) : rotor_map(in.v.lanes, hd);
    p.vcb = cb;
    p.vplanes = planes;
    p.acc_row = p.vmap.comps * p.vmap.pg;
  } else {
    p.acc_row = flash_rows::padded(hd);
  }
  p.qp = turned_queries(in, p.kmap, p.qp_row);
  in_store_order(launch, in.d.b * in.d.n_tiles, [&](int64_t item) {
    tile(p, item / in.d.n_tiles, item % in.d.n_tiles, partial_o, tile_max, tile_sum);
  });
  return true;
}

bool fused_planar_scores(const P1Inputs& in, const mlx::KernelLaunch& launch, float* out) {
  const P1Dims& d = in.d;
  Prepared p{in, {}, {}, {}, 0, {}, {}, 0};
  p.qp_row = static_cast<int32_t>(d.head_dim);
  p.qp = turned_queries(in, p.kmap, p.qp_row);
  in_store_order(launch, d.b * d.n_tiles, [&](int64_t item) {
    Scratch& s = scratch();
    const size_t rows = size_t(kFlashTileSize) * d.n_q_heads;
    if (s.scores.size() < rows) s.scores.resize(rows);
    const int64_t batch = item / d.n_tiles, t0 = item % d.n_tiles * kFlashTileSize;
    const auto n = static_cast<int32_t>(std::min<int64_t>(kFlashTileSize, d.kv_seq - t0));
    const int64_t first = (batch * d.kv_seq + t0) * d.kv_h, bh0 = batch * d.n_q_heads;
    const float* qp = p.qp.data() + bh0 * p.qp_row;
    in_runs<4>(d.heads_per_kv, [&](auto run, int32_t r0) {
      constexpr int R = decltype(run)::value;
      const Walk w{first, n, static_cast<int32_t>(d.kv_h), static_cast<int32_t>(d.heads_per_kv), r0};
      score_planar<R>(p, w, qp, s.scores.data(), Ahead{}, first + int64_t{n} * w.kv_h);
    });
    for (int64_t h = 0; h < d.n_q_heads; ++h)
      std::copy_n(s.scores.data() + h * kFlashTileSize, n, out + (bh0 + h) * d.kv_seq + t0);
  });
  return true;
}

}  // namespace TESSEL_KV_WIDTH
}  // namespace tessel::kv_quant::flash_kernels

#endif
