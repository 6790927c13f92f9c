// The split-K decode kernels' texts and the CPU implementations behind their names. P1 takes one
// (sequence, KV head, tile) at a time: it decodes the tile's keys (and the symmetric families'
// values) once for all the query heads reading that KV head, then runs each query head's
// online softmax over the tile in token order. P2 merges the tiles of each row in order. Where
// the build has AVX-512, P1 runs the fused tile instead (attention/flash_fused.h), which never
// decodes a row; the row-decoding tile here serves the other machines.

#include "flash_decode_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "attention/flash_fused.h"
#include "attention/simd_rows.h"
#include "flash_decode_p1.h"
#include "flash_decode_rows.h"
#include "kernel_buffers.h"
#include "planar_tables.h"
#include "tessel/kv-quant/codec_kernel.h"
#include "tessel/kv-quant/flash_decode.h"
#include "tessel/kv-quant/flash_decode_headers.h"
#include "tessel/kv-quant/planarquant.h"
#include "tessel/kv-quant/turboquant.h"

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

namespace tessel::kv_quant::flash_kernels {

using mlx::Dtype;

namespace {

// Stands for "no score": P1 leaves it in tile_max when every row of a tile is masked out, and P2
// compares against it exactly to skip that tile.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// The order of `inputs` is a contract. run_p1 fetches buffers by position: the query first, then
// the key store, then the values, and it counts the last three (mask, scale, dims) back from the
// end.
struct FamilyInfo {
  const char* prefix;  // "rotor_flash_decode"
  bool iso, symv;
  std::vector<std::string> inputs;
  // Has a default because only the planar entry below spells it out; the other four initialisers
  // stop after `inputs`.
  bool planar = false;
};

// The entries are function-local statics, built on first use, so the returned reference stays
// valid for later callers. IsoSymv has no case of its own and arrives through the default.
const FamilyInfo& info(FamilyId f) {
  static const FamilyInfo rotor{"rotor_flash_decode", false, false,
                                {"query", "codes", "scales", "norms", "rotors", "v_flat", "mask_flat", "scale_arr",
                                 "dims"}};
  static const FamilyInfo rotor_symv{"rotor_flash_decode_symv", false, true,
                                     {"query", "k_codes", "k_scales", "k_norms", "k_rotors", "v_codes", "v_scales",
                                      "v_norms", "v_rotors", "mask_flat", "scale_arr", "dims"}};
  static const FamilyInfo iso{"iso_flash_decode", true, false,
                              {"query", "codes", "scales", "norms", "v_flat", "mask_flat", "scale_arr", "dims"}};
  static const FamilyInfo iso_symv{"iso_flash_decode_symv", true, true,
                                   {"query", "k_codes", "k_scales", "k_norms", "v_codes", "v_scales", "v_norms",
                                    "mask_flat", "scale_arr", "dims"}};
  static const FamilyInfo planar{"planar_flash_decode", false, false,
                                 {"query", "k_codes", "k_scales", "k_rot32", "v_flat", "mask_flat", "scale_arr", "dims"},
                                 true};
  switch (f) {
    case FamilyId::Planar: return planar;
    case FamilyId::Rotor: return rotor;
    case FamilyId::RotorSymv: return rotor_symv;
    case FamilyId::Iso: return iso;
    default: return iso_symv;
  }
}

// Positions matter here too: run_p1 fetches outputs 0, 1 and 2 in this order, and kP2Inputs starts
// with the same three names so that the merge can bind them directly.
const std::vector<std::string> kP1Outputs = {"partial_o", "tile_max", "tile_sum_exp"};
const std::vector<std::string> kP2Inputs = {"partial_o", "tile_max", "tile_sum_exp", "dims_p2"};

// ---- kernel texts ------------------------------------------------------------------------------

// One head-dimension slot of a rotor-coded row staged through `stage` by the block leaders.
std::string rotor_stage(const char* c, const char* s, const char* n, const char* r, const char* stage,
                        const char* out) {
  // Lanes work in threes. The lane with tid % 3 == 0 decodes group tid / 3 and stages its values,
  // and the barrier holds back the other two until they can read their own slot. The `tid + e <
  // head_dim` test drops the surplus of the last group: with head_dim 128 there are 43 groups,
  // lane 126 decodes group 42 and stores slots 126 and 127, and the third value is discarded.
  return std::string("        if (tid % 3u == 0u) {\n            float block[RF_GROUP_SIZE];\n") +
         "            rf_decode_k_group(" + c + ", " + s + ", " + n + ", " + r +
         ", kv_tok, n_groups, tid / 3u, block);\n"
         "            for (uint e = 0; e < RF_GROUP_SIZE; ++e) if (tid + e < head_dim) " +
         stage + "[tid + e] = block[e];\n        }\n        threadgroup_barrier(mem_flags::mem_threadgroup);\n" +
         "        float " + out + " = " + stage + "[tid];\n";
}

// Builds the text from fragments that meet through fixed variable names: the key fragment must
// leave this lane's key value in `k`, the value fragment its value in `v`, and `shared` declares
// the threadgroup arrays they stage through. Both fragments may rely on `kv_tok`, `tid`,
// `head_dim` and, outside planar, `n_groups`.
std::string p1_body(FamilyId f) {
  const FamilyInfo& fi = info(f);
  const char* tile = fi.iso ? "IF_TILE_SIZE" : "RF_TILE_SIZE";
  const char* kc = fi.symv ? "k_codes" : "codes";
  const char* ks = fi.symv ? "k_scales" : "scales";
  const char* kn = fi.symv ? "k_norms" : "norms";
  std::string key, value, shared;
  if (fi.planar) {
    tile = "PF_TILE_SIZE";
    // The 256 slots match the head_dim limit that run_p1 enforces for the planar family.
    shared = "    threadgroup float y_shared[256];\n";
    // Each group of 32 lanes owns 4 code words, 2 rotation words and 16 scales, one scale per pair
    // of lanes. For tid 45: g = 1, e = 13, pair = 6, so the code is in word 5 at bit 20, the
    // rotation in word 2 at bit 24 and the scale at 22, all counted from the token's start. Lanes
    // 44 and 45 then swap their scaled values through y_shared and each computes one output of the
    // 2x2 rotation, using the table row's entries 0 and 2 or 1 and 3, that is, the transpose of
    // the stored matrix.
    key = R"(        uint g = tid / 32u, e = tid % 32u, pair = e / 2u;
        uint words = head_dim / 8u, pairs = head_dim / 2u, rots = head_dim / 16u;
        uint idx = (k_codes[kv_tok * words + g * 4u + e / 8u] >> (4u * (e % 8u))) & 0xFu;
        uint rot = (k_rot32[kv_tok * rots + g * 2u + pair / 8u] >> (4u * (pair % 8u))) & 0xFu;
        y_shared[tid] = PF_CB[idx] * k_scales[kv_tok * pairs + g * 16u + pair];
        threadgroup_barrier(mem_flags::mem_threadgroup);
        float ya = y_shared[tid & ~1u], yb = y_shared[tid | 1u];
        float k = (tid % 2u == 0u) ? PF_ROT_CB[rot][0] * ya + PF_ROT_CB[rot][2] * yb
                                   : PF_ROT_CB[rot][1] * ya + PF_ROT_CB[rot][3] * yb;
)";
  } else if (fi.iso) {
    key = std::string("        float k = if_decode_k_lane(") + kc + ", " + ks + ", " + kn +
          ", kv_tok, n_groups, tid);\n";
  } else {
    shared = "    threadgroup float k_shared[RF_HEAD_DIM_MAX];\n";
    key = rotor_stage(kc, ks, kn, fi.symv ? "k_rotors" : "rotors", "k_shared", "k");
  }
  if (!fi.symv) {
    // Dense values are ordered by sequence, KV head, then token, whereas the packed stores
    // interleave the KV heads inside each token. That is why this index is computed separately and
    // does not use kv_tok.
    value = "        float v = float(v_flat[((batch * kv_h + kv_head) * kv_seq + t) * head_dim + tid]);\n";
  } else if (fi.iso) {
    value = "        float v = if_decode_k_lane(v_codes, v_scales, v_norms, kv_tok, n_groups, tid);\n";
  } else {
    shared += "    threadgroup float v_shared[RF_HEAD_DIM_MAX];\n";
    value = rotor_stage("v_codes", "v_scales", "v_norms", "v_rotors", "v_shared", "v");
  }
  // The planar dims buffer has only seven entries, so its text must not read dims[7].
  const std::string groups = fi.planar ? "" : "    uint n_groups = dims[7];\n";
  // One threadgroup handles one (tile, query head) and one lane handles one head dimension. Each
  // SIMD group of 32 lanes sums its part of the dot product, then lane 0 adds the parts, updates
  // the softmax state and publishes two factors. The barriers around that step keep lanes from
  // reading factors of the wrong token. A masked token publishes 1 and 0, which leaves acc
  // unchanged on every lane. On the first unmasked token run_max is still -INFINITY, so corr is
  // exp(-INFINITY) = 0.
  return std::string(R"(
    uint tile = threadgroup_position_in_grid.x;
    uint bh = threadgroup_position_in_grid.y;
    uint tid = thread_position_in_threadgroup.x;
    uint head_dim = dims[0], kv_seq = dims[1], n_bh = dims[2], kv_h = dims[3];
    uint heads_per_kv = dims[4], n_tiles = dims[5], has_mask = dims[6];
    if (bh >= n_bh || tile >= n_tiles) return;
    uint n_q_heads = kv_h * heads_per_kv;
    uint batch = bh / n_q_heads, hq = bh % n_q_heads, kv_head = hq / heads_per_kv;
)") + groups + R"(    uint tile_start = tile * )" +
         tile + ", tile_end = min(tile_start + " + tile + R"(, kv_seq);
    float q = query[bh * head_dim + tid];
    float run_max = -INFINITY, run_sum = 0.0f, acc = 0.0f;
    threadgroup float broadcast[2];
    threadgroup float dot_partials[16];
)" + shared + R"(    uint n_simd = (head_dim + 31u) / 32u;
    for (uint t = tile_start; t < tile_end; ++t) {
        uint kv_tok = (batch * kv_seq + t) * kv_h + kv_head;
)" + key + R"(        float part = simd_sum(q * k);
        if (tid % 32u == 0u) dot_partials[tid / 32u] = part;
        threadgroup_barrier(mem_flags::mem_threadgroup);
        if (tid == 0u) {
            float raw = 0.0f;
            for (uint s = 0; s < n_simd; ++s) raw += dot_partials[s];
            raw = raw * scale_arr[0];
            float score = raw + (has_mask != 0u ? mask_flat[(batch * n_q_heads + hq) * kv_seq + t] : 0.0f);
            if (score == -INFINITY) {
                broadcast[0] = 1.0f;
                broadcast[1] = 0.0f;
            } else {
                float new_max = score > run_max ? score : run_max;
                float corr = exp(run_max - new_max), es = exp(score - new_max);
                run_max = new_max;
                run_sum = run_sum * corr + es;
                broadcast[0] = corr;
                broadcast[1] = es;
            }
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
)" + value + R"(        acc = acc * broadcast[0] + broadcast[1] * v;
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    partial_o[(tile * n_bh + bh) * head_dim + tid] = acc;
    if (tid == 0u) {
        tile_max[tile * n_bh + bh] = run_max;
        tile_sum_exp[tile * n_bh + bh] = run_sum;
    }
)";
}

// Tiles were each scaled to their own maximum, so they are brought to the common one by
// exp(tile_max - gmax) before being added. Tiles at -INFINITY are skipped: if all of them were,
// the exponent would be -INFINITY minus -INFINITY, a NaN. In that case gsum stays 0, inv becomes 0
// and the row comes out as zeros. Lane 0 computes the two shared scalars and the barrier publishes
// them.
constexpr const char* kP2Body = R"(
    uint head_dim = dims_p2[0], n_tiles = dims_p2[1], n_bh = dims_p2[2];
    uint bh = threadgroup_position_in_grid.x;
    uint tid = thread_position_in_threadgroup.x;
    if (bh >= n_bh) return;
    threadgroup float merged[2];
    if (tid == 0u) {
        float gmax = -INFINITY;
        for (uint t = 0; t < n_tiles; ++t) if (tile_max[t * n_bh + bh] > gmax) gmax = tile_max[t * n_bh + bh];
        float gsum = 0.0f;
        for (uint t = 0; t < n_tiles; ++t)
            if (tile_max[t * n_bh + bh] != -INFINITY) gsum += exp(tile_max[t * n_bh + bh] - gmax) * tile_sum_exp[t * n_bh + bh];
        merged[0] = gmax;
        merged[1] = gsum;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    float gmax = merged[0], gsum = merged[1];
    float inv = gsum > 0.0f ? 1.0f / gsum : 0.0f;
    if (tid < head_dim) {
        float sum = 0.0f;
        for (uint t = 0; t < n_tiles; ++t)
            if (tile_max[t * n_bh + bh] != -INFINITY)
                sum += exp(tile_max[t * n_bh + bh] - gmax) * partial_o[(t * n_bh + bh) * head_dim + tid];
        dst[bh * head_dim + tid] = sum * inv;
    }
)";

// ---- CPU implementations -----------------------------------------------------------------------

using flash_rows::dot;

// acc = acc · corr + es · v over n values of v's type (F32, Bf16 or F16 bits).
template <class T>
float widen(T x) {
  if constexpr (std::is_same_v<T, float>) return x;
  else if constexpr (std::is_same_v<T, Bf16Bits>) return common::bf16_to_f32(x.bits);
  else return common::f16_to_f32(x.bits);
}

// The vector loop takes 16 values at a time and the scalar loop finishes the rest, or does all of
// the work in builds without AVX-512. The fused multiply-add rounds once, so the two paths can
// differ in the last bit.
template <class T>
void rescale_add(float* acc, const T* v, float corr, float es, int32_t n) {
  int32_t i = 0;
#if defined(__AVX512F__)
  const __m512 c = _mm512_set1_ps(corr), e = _mm512_set1_ps(es);
  // The running maximum mostly stays put, and acc · 1 is acc: the rescale is left out then.
  const bool rescale = corr != 1.0f;
  for (; i + 16 <= n; i += 16) {
    __m512 x;
    if constexpr (std::is_same_v<T, float>) {
      x = _mm512_loadu_ps(v + i);
    } else {
      // Sixteen half-width values fill 256 bits. A Bf16 is the upper half of an F32, so shifting
      // it left by 16 bits widens it exactly; F16 has a different exponent width and needs the
      // conversion instruction.
      const __m256i half = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i));
      if constexpr (std::is_same_v<T, Bf16Bits>)
        x = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(half), 16));
      else
        x = _mm512_cvtph_ps(half);
    }
    const __m512 a = _mm512_loadu_ps(acc + i);
    _mm512_storeu_ps(acc + i, _mm512_fmadd_ps(e, x, rescale ? _mm512_mul_ps(a, c) : a));
  }
#endif
  for (; i < n; ++i) acc[i] = acc[i] * corr + es * widen(v[i]);
}

// Working memory for one tile: k and v hold the decoded rows of every KV head, q the query in the
// keys' slot order, acc the running weighted sum. For row i, corr[i] is the exponential of lead[i]
// and es[i] that of gap[i].
struct Scratch {
  std::vector<float> k, v, q, acc, scores, corr, es, lead, gap;
};

// One instance per thread, so items running in parallel do not share buffers, and a worker's later
// tiles reuse the memory of earlier ones.
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Only grows. A buffer may therefore be longer than the current call needs and still hold values
// from an earlier tile, so users must pass explicit lengths and clear whatever they do not
// overwrite.
void fit(std::vector<float>& buf, size_t n) {
  if (buf.size() < n) buf.resize(n);
}

// Decodes n consecutive store rows starting at row `first` into `out`, `row` floats apart. A store
// row is one (token, KV head) pair, not a whole token.
void decode_side(const P1Inputs& in, const PackedStore& store, int64_t first, int32_t n, float* out, int32_t row) {
  if (in.planar) {
    // The store's own group decoder, 32 values at a time.
    const planar_math::Tables& tables = planar_tables(4);
    // A row takes d / 8 code words, d / 2 scales and d / 16 rotation words, and each group of 32
    // advances by 4, 16 and 2 of them. With d = 64, row 3 begins at word 24, scale 96 and rotation
    // word 12, and its second group at 28, 112 and 14.
    const int64_t d = in.d.head_dim, groups = d / 32;
    for (int32_t i = 0; i < n; ++i) {
      const int64_t tok = first + i;
      for (int64_t g = 0; g < groups; ++g)
        planar_math::decode_group(tables, store.codes + tok * (d / 8) + 4 * g, store.scales + tok * (d / 2) + 16 * g,
                                  store.rotations + tok * (d / 16) + 2 * g, out + int64_t{i} * row + 32 * g);
    }
    return;
  }
  // Rotor rows come out in the grouped slot order of the store's lanes, not in dimension order;
  // p1_item puts the query into that order and takes the result back out of it.
  if (in.rotor) {
    flash_rows::rotor_decode_rows(store.codes, store.scales, store.norms, store.lanes, first, 1, n, in.bits, out, row);
  } else {
    // attend_head's dot product covers the whole padded row and the scratch buffer may hold old
    // values, so the slots past head_dim are zeroed first.
    if (in.d.head_dim % 16 != 0) std::fill(out, out + int64_t{n} * row, 0.0f);
    flash_rows::iso_decode_rows(store.codes, store.scales, store.norms, first, 1, n, static_cast<int32_t>(in.d.head_dim),
                                in.bits, out, row);
  }
}

// The tile's online softmax for one query head over decoded keys (rows of k_row floats, `stride`
// rows apart) and value rows from `value(i)`, accumulated into acc (v_row floats).
template <class ValueRow>
void attend_head(const P1Inputs& in, int64_t bh, int64_t t0, int32_t n, const float* keys, int64_t stride,
                 ValueRow&& add_value, Scratch& s, float& run_max_out, float& run_sum_out) {
  // Two passes, so that the exponentials can be computed in batches. The first follows the running
  // maximum and records exponents, the second applies them. For scores 1, 3, 2 the leads are -inf,
  // -2, 0 and the gaps 0, 0, -1; run_sum then goes 1, 1.135, 1.503, which equals (e^1 + e^3 + e^2)
  // / e^3.
  float run_max = kNegInf;
  for (int32_t i = 0; i < n; ++i) {
    // s.q and the keys must share one slot order, padding included, since the product runs over
    // k_row slots and not head_dim.
    float score = dot(s.q.data(), keys + i * stride * in.k_row, in.k_row) * in.scale;
    if (in.d.has_mask != 0) score += in.mask[bh * in.d.kv_seq + t0 + i];
    s.scores[i] = score;
    if (score == kNegInf) {  // adds nothing
      // These exponentiate to corr 1 and es 0. They keep the arrays well defined for the batched
      // exp, although the second pass skips the row anyway.
      s.lead[i] = 0.0f;
      s.gap[i] = kNegInf;
      continue;
    }
    const float new_max = score > run_max ? score : run_max;
    // Both differences are at most zero, so the exponentials stay within 0 to 1 and cannot
    // overflow however large the scores are. The first unmasked row gives a lead of -inf.
    s.lead[i] = run_max - new_max;
    s.gap[i] = score - new_max;
    run_max = new_max;
  }
  // The running maximum's steps and the scores' offsets from it, exponentiated together.
  attn_rows::exp_rows(s.lead.data(), s.corr.data(), n);
  attn_rows::exp_rows(s.gap.data(), s.es.data(), n);
  float run_sum = 0.0f;
  // acc still holds the previous query head's sum at this point. Only v_row floats are cleared
  // because the buffer can be longer.
  std::fill(s.acc.begin(), s.acc.begin() + in.v_row, 0.0f);
  for (int32_t i = 0; i < n; ++i) {
    if (s.scores[i] == kNegInf) continue;
    run_sum = run_sum * s.corr[i] + s.es[i];
    add_value(i, s.corr[i], s.es[i]);
  }
  // If every row was masked these are -inf and 0 with acc all zero, which is the state P2
  // recognises as an empty tile.
  run_max_out = run_max;
  run_sum_out = run_sum;
}

// One (sequence, tile): the rows of every KV head decoded once, in store order, then each query
// head's online softmax over its KV head's rows.
void p1_item(const P1Inputs& in, int64_t batch, int64_t tile, float* partial_o, float* tile_max, float* tile_sum) {
  const P1Dims& d = in.d;
  // The last tile is cut at kv_seq and may hold fewer rows than kFlashTileSize.
  const int64_t t0 = tile * kFlashTileSize, t1 = std::min(t0 + kFlashTileSize, d.kv_seq);
  const auto n = static_cast<int32_t>(t1 - t0);
  const auto rows = static_cast<int32_t>(n * d.kv_h);
  // The store keeps the KV heads of a token side by side, so one contiguous run of n * kv_h rows
  // covers the tile for all heads. Each head's rows then lie kv_h apart: with kv_h = 2, head 1
  // owns decoded rows 1, 3, 5 and so on, which is the stride given to attend_head.
  const int64_t first_tok = (batch * d.kv_seq + t0) * d.kv_h;
  Scratch& s = scratch();
  fit(s.k, size_t(rows) * in.k_row);
  fit(s.q, in.k_row);
  fit(s.acc, in.v_row);
  for (auto* buf : {&s.scores, &s.corr, &s.es, &s.lead, &s.gap}) fit(*buf, kFlashTileSize);
  decode_side(in, in.k, first_tok, rows, s.k.data(), in.k_row);
  // A null v_flat marks the families whose values are packed like the keys; the dense families
  // read their values in place and decode nothing here.
  if (in.v_flat == nullptr) {
    fit(s.v, size_t(rows) * in.v_row);
    decode_side(in, in.v, first_tok, rows, s.v.data(), in.v_row);
  }
  const int32_t pg = in.rotor ? in.k.lanes.padded_groups : 0;
  const int32_t vpg = in.v_grouped ? in.v.lanes.padded_groups : 0;
  for (int64_t kv_head = 0; kv_head < d.kv_h; ++kv_head) {
    const float* keys = s.k.data() + kv_head * in.k_row;
    const float* values = s.v.data() + kv_head * in.v_row;
    // Index of the tile's first value in the dense tensor, where a head's tokens are contiguous;
    // consecutive rows are therefore head_dim apart, without the kv_h stride of the decoded rows.
    const int64_t dense_first = ((batch * d.kv_h + kv_head) * d.kv_seq + t0) * d.head_dim;
    const auto hd = static_cast<int32_t>(d.head_dim);
    for (int64_t r = 0; r < d.heads_per_kv; ++r) {
      const int64_t hq = kv_head * d.heads_per_kv + r, bh = batch * d.n_q_heads + hq;
      const float* q = in.query + bh * d.head_dim;
      // Clearing comes first because the loop below writes only head_dim slots. Any remaining
      // padding slot must be zero to contribute nothing to the dot product.
      std::fill(s.q.begin(), s.q.begin() + in.k_row, 0.0f);
      for (int64_t i = 0; i < d.head_dim; ++i)
        s.q[in.rotor ? flash_rows::rotor_grouped_slot(static_cast<int32_t>(i), pg) : i] = q[i];
      float run_max = kNegInf, run_sum = 0.0f;
      float* acc = s.acc.data();
      if (in.v_flat == nullptr) {
        attend_head(in, bh, t0, n, keys, d.kv_h, [&](int32_t i, float c, float e) {
          rescale_add(acc, values + i * d.kv_h * in.v_row, c, e, in.v_row);
        }, s, run_max, run_sum);
      } else {
        const void* base = in.v_flat->data;
        // run_p1 has already rejected every type but F32, Bf16 and F16, so the default can only be
        // F16.
        switch (in.v_flat->dtype) {
          case Dtype::F32:
            attend_head(in, bh, t0, n, keys, d.kv_h, [&](int32_t i, float c, float e) {
              rescale_add(acc, static_cast<const float*>(base) + dense_first + int64_t{i} * hd, c, e, hd);
            }, s, run_max, run_sum);
            break;
          case Dtype::Bf16:
            attend_head(in, bh, t0, n, keys, d.kv_h, [&](int32_t i, float c, float e) {
              rescale_add(acc, static_cast<const Bf16Bits*>(base) + dense_first + int64_t{i} * hd, c, e, hd);
            }, s, run_max, run_sum);
            break;
          default:
            attend_head(in, bh, t0, n, keys, d.kv_h, [&](int32_t i, float c, float e) {
              rescale_add(acc, static_cast<const F16Bits*>(base) + dense_first + int64_t{i} * hd, c, e, hd);
            }, s, run_max, run_sum);
            break;
        }
      }
      // Results are laid out tile by tile, then by query head. Each (sequence, tile) item writes
      // its own rows, so parallel items need no locking, and P2 steps n_bh rows to go from one
      // tile to the next.
      float* out = partial_o + (tile * d.n_bh + bh) * d.head_dim;
      // Values accumulated in grouped slot order return to dimension order here, so P2 needs no
      // knowledge of the family.
      for (int64_t i = 0; i < d.head_dim; ++i)
        out[i] = acc[in.v_grouped ? flash_rows::rotor_grouped_slot(static_cast<int32_t>(i), vpg) : i];
      tile_max[tile * d.n_bh + bh] = run_max;
      tile_sum[tile * d.n_bh + bh] = run_sum;
    }
  }
}

[[noreturn]] void refuse(const FamilyInfo& fi, const char* what) {
  throw std::runtime_error(std::string(fi.prefix) + " P1: " + what);
}

// Reads a store from consecutive inputs starting at `first`: codes, scales, norms and, for rotor,
// the rotors. There is one code word and one scale per group, one norm per row and four rotor
// floats per group. d.tokens must be set before the call.
PackedStore store_of(const mlx::KernelLaunch& launch, size_t first, bool rotor, const P1Dims& d) {
  PackedStore s;
  const int64_t words = d.tokens * d.n_groups;
  s.codes = input_of<uint32_t>(launch, first, Dtype::U32, words);
  s.scales = input_of<float>(launch, first + 1, Dtype::F32, words);
  s.norms = input_of<float>(launch, first + 2, Dtype::F32, d.tokens);
  if (rotor)
    s.lanes = flash_rows::rotor_lanes(input_of<float>(launch, first + 3, Dtype::F32, d.n_groups * 4),
                                      static_cast<int32_t>(d.n_groups));
  return s;
}

void run_p1(FamilyId family, uint8_t bits, const mlx::KernelLaunch& launch) {
  const FamilyInfo& fi = info(family);
  const size_t n_in = fi.inputs.size();
  // dims is fetched first, since the expected size of every other buffer is derived from it. It
  // has eight entries, or seven for planar, which carries no group count.
  const auto* raw = input_of<uint32_t>(launch, n_in - 1, Dtype::U32, fi.planar ? 7 : 8);
  P1Dims d{raw[0], raw[1], raw[2], raw[3], raw[4], raw[5], raw[6], fi.planar ? 0 : raw[7], 0, 0, 0};
  d.n_q_heads = d.kv_h * d.heads_per_kv;
  // Rotor groups hold three dimensions and round up, so head_dim 128 needs (128 + 2) / 3 = 43; iso
  // groups hold four and must divide evenly, giving 32. Planar needs whole groups of 32.
  const bool groups_fit = fi.planar ? d.head_dim % 32 == 0 && d.head_dim <= 256
                                    : d.n_groups == (fi.iso ? d.head_dim / 4 : (d.head_dim + 2) / 3) &&
                                          (!fi.iso || d.head_dim % 4 == 0);
  // The order of the tests matters: n_q_heads < 1 is caught before it is used as a divisor. The
  // tile count must be kv_seq divided by the tile size, rounded up.
  if (d.head_dim < 1 || d.head_dim > kFlashHeadDimMax || d.n_q_heads < 1 || d.n_bh % d.n_q_heads != 0 ||
      d.n_tiles != (d.kv_seq + kFlashTileSize - 1) / kFlashTileSize || !groups_fit)
    refuse(fi, "dims do not fit the kernel");
  // The grid counts threads, not threadgroups, hence the factor head_dim in its first dimension.
  if (launch.thread_group[0] != d.head_dim || launch.grid[0] != d.head_dim * d.n_tiles || launch.grid[1] != d.n_bh)
    refuse(fi, "grid does not fit the kernel");
  // The number of sequences is not passed but recovered: 16 rows with 2 KV heads of 4 query heads
  // each make 16 / 8 = 2. `tokens` counts store rows, so it includes the KV heads.
  d.b = d.n_bh / d.n_q_heads;
  d.tokens = d.b * d.kv_h * d.kv_seq;
  P1Inputs in{family, bits, d, nullptr, {}, {}, nullptr, nullptr, 0, 0, 0, !fi.iso && !fi.planar, false, fi.planar};
  in.query = input_of<float>(launch, 0, Dtype::F32, d.n_bh * d.head_dim);
  if (fi.planar) {
    in.k.codes = input_of<uint32_t>(launch, 1, Dtype::U32, d.tokens * d.head_dim / 8);
    in.k.scales = input_of<float>(launch, 2, Dtype::F32, d.tokens * d.head_dim / 2);
    in.k.rotations = input_of<uint32_t>(launch, 3, Dtype::U32, d.tokens * d.head_dim / 16);
  } else {
    in.k = store_of(launch, 1, in.rotor, d);
  }
  // Index of the first value input: the query and three key buffers precede it, or four for rotor,
  // which also binds its rotors.
  const size_t after_k = in.rotor ? 5 : 4;
  if (fi.symv) {
    in.v = store_of(launch, after_k, in.rotor, d);
    in.v_grouped = in.rotor;
  } else {
    const mlx::KernelBuffer& v = launch.inputs.at(after_k);
    if ((v.dtype != Dtype::F32 && v.dtype != Dtype::Bf16 && v.dtype != Dtype::F16) || v.size() < d.tokens * d.head_dim)
      refuse(fi, "v_flat has the wrong type or size");
    in.v_flat = &v;
  }
  // Counting from the end works for every family. Without a mask a single element is enough,
  // because attend_head does not index it then.
  in.mask = input_of<float>(launch, n_in - 3, Dtype::F32, d.has_mask != 0 ? d.n_bh * d.kv_seq : 1);
  in.scale = *input_of<float>(launch, n_in - 2, Dtype::F32, 1);
  const auto hd = static_cast<int32_t>(d.head_dim);
  // Rotor rows are three floats per padded group, so the widths can be set only after the stores'
  // lanes have been built.
  in.k_row = in.rotor ? 3 * in.k.lanes.padded_groups : flash_rows::padded(hd);
  in.v_row = in.v_grouped ? 3 * in.v.lanes.padded_groups : flash_rows::padded(hd);
  auto* partial_o = output_of<float>(launch, 0, Dtype::F32, d.n_tiles * d.n_bh * d.head_dim);
  auto* tile_max = output_of<float>(launch, 1, Dtype::F32, d.n_tiles * d.n_bh);
  auto* tile_sum = output_of<float>(launch, 2, Dtype::F32, d.n_tiles * d.n_bh);
  // A true result means the fused tile has already written all three outputs; otherwise the
  // row-decoding path below produces them.
  if (fused_p1(in, launch, partial_o, tile_max, tile_sum)) return;
  // Items number the tiles within each sequence: with 4 tiles, item 6 is sequence 1, tile 2. Query
  // heads are not split further, so that all of them share one decode of the tile.
  launch.parallel_for(d.b * d.n_tiles, 1, [&](int64_t begin, int64_t end) {
    for (int64_t item = begin; item < end; ++item)
      p1_item(in, item / d.n_tiles, item % d.n_tiles, partial_o, tile_max, tile_sum);
  });
}

// How many tiles ahead the merge asks for a tile's partial row: the rows lie n_bh rows apart, a
// stride the hardware does not follow, and each was written by whichever worker ran its tile.
constexpr int64_t kMergeAhead = 8;

void run_p2(const FamilyInfo& fi, const mlx::KernelLaunch& launch) {
  const auto* raw = input_of<uint32_t>(launch, 3, Dtype::U32, 3);
  const int64_t head_dim = raw[0], n_tiles = raw[1], n_bh = raw[2];
  if (launch.thread_group[0] != head_dim || launch.grid[0] != head_dim * n_bh)
    throw std::runtime_error(std::string(fi.prefix) + " P2: grid does not fit the kernel");
  const auto* partial_o = input_of<float>(launch, 0, Dtype::F32, n_tiles * n_bh * head_dim);
  const auto* tile_max = input_of<float>(launch, 1, Dtype::F32, n_tiles * n_bh);
  const auto* tile_sum = input_of<float>(launch, 2, Dtype::F32, n_tiles * n_bh);
  auto* dst = output_of<float>(launch, 0, Dtype::F32, n_bh * head_dim);
  launch.parallel_for(n_bh, 1, [&](int64_t begin, int64_t end) {
    // Allocated once per chunk of rows and overwritten for each row.
    std::vector<float> weight(static_cast<size_t>(n_tiles));
    for (int64_t bh = begin; bh < end; ++bh) {
      float gmax = kNegInf;
      for (int64_t t = 0; t < n_tiles; ++t)
        if (tile_max[t * n_bh + bh] > gmax) gmax = tile_max[t * n_bh + bh];
      float* out = dst + bh * head_dim;
      std::fill(out, out + head_dim, 0.0f);
      if (gmax == kNegInf) continue;  // no finite score in the row: zeros
      float gsum = 0.0f;
      for (int64_t t = 0; t < n_tiles; ++t) {
        const float m = tile_max[t * n_bh + bh];
        // gmax is the largest of the maxima, so the weight never exceeds 1. An empty tile gets 0
        // and is kept out of the sum.
        weight[t] = m == kNegInf ? 0.0f : std::exp(m - gmax);
        if (m != kNegInf) gsum += weight[t] * tile_sum[t * n_bh + bh];
      }
      const float inv = gsum > 0.0f ? 1.0f / gsum : 0.0f;
      for (int64_t t = 0; t < n_tiles; ++t) {
        // The prefetch comes before the empty-tile test below, so a skipped tile still requests
        // the row needed eight tiles later. It touches one address every 64 bytes of the row's
        // head_dim * 4.
        if (t + kMergeAhead < n_tiles) {
          const char* next = reinterpret_cast<const char*>(partial_o + ((t + kMergeAhead) * n_bh + bh) * head_dim);
          for (int64_t at = 0; at < head_dim * 4; at += 64) __builtin_prefetch(next + at, 0, 3);
        }
        if (tile_max[t * n_bh + bh] == kNegInf) continue;
        const float* part = partial_o + (t * n_bh + bh) * head_dim;
        for (int64_t i = 0; i < head_dim; ++i) out[i] += weight[t] * part[i];
      }
      for (int64_t i = 0; i < head_dim; ++i) out[i] *= inv;
    }
  });
}

std::string planar_header() {
  std::string h = "// planar flash decode: tile size, then the 16 Givens rotations (c, -s, s, c) and the 4-bit codebook.\n";
  h += "#define PF_TILE_SIZE " + std::to_string(kFlashTileSize) + "u\n";
  h += "// rotation k turns by k * pi / 16\nconstant float PF_ROT_CB[16][4] = {\n";
  // The four entries of a row keep the order that the planar key fragment indexes as 0 to 3; the
  // last one also closes the row's brace.
  for (const auto& row : planar_rotation_codebook()) {
    h += "    {";
    for (int j = 0; j < 4; ++j) h += float_bits_literal(row[j]) + (j < 3 ? ", " : "},\n");
  }
  h += "};\n// the Lloyd-Max N(0,1) codebook, 16 entries\n";
  return h + float_table_text("PF_CB", turbo_codebook(4));
}

std::string p1_header(FamilyId family, uint8_t bits) {
  if (info(family).planar) return planar_header();
  auto header = info(family).iso ? build_iso_flash_header(bits) : build_rotor_flash_header(bits);
  return header ? std::move(header).value() : std::string();
}

// The bit width is part of the name because the header differs with it while the body does not.
// Planar has a single width and a fixed name.
std::string p1_name(FamilyId family, uint8_t bits) {
  if (info(family).planar) return "tessel_planar_flash_decode_p1_v4";
  return std::string("tessel_") + info(family).prefix + "_p1_b" + std::to_string(bits);
}

// Each (family, bits) pair has its own kernel, built on first use and kept for the rest of the
// program. The arguments are template parameters, so the launch lambda needs no captures.
// short_name is static and declared first, so the pointer passed to the constructor outlives the
// kernel.
template <FamilyId F, uint8_t Bits>
CodecKernel& p1_slot() {
  static const std::string short_name =
      std::string(info(F).prefix) + (info(F).planar ? std::string(" P1") : " P1(bits=" + std::to_string(Bits) + ")");
  static CodecKernel kernel(short_name.c_str(), p1_name(F, Bits), p1_header(F, Bits), p1_body(F), info(F).inputs,
                            kP1Outputs,
                            mlx::KernelImplementation{info(F).inputs, kP1Outputs,
                                                      [](const mlx::KernelLaunch& l) { run_p1(F, Bits, l); }});
  return kernel;
}

// All families share the same merge text and inputs; a slot per family keeps the kernel name and
// the error prefix specific to the caller.
template <FamilyId F>
CodecKernel& p2_slot() {
  static const std::string short_name = std::string(info(F).prefix) + " P2";
  static CodecKernel kernel(short_name.c_str(), std::string("tessel_") + info(F).prefix + "_p2", "", kP2Body,
                            kP2Inputs, {"dst"},
                            mlx::KernelImplementation{kP2Inputs, {"dst"},
                                                      [](const mlx::KernelLaunch& l) { run_p2(info(F), l); }});
  return kernel;
}

template <FamilyId F>
Result<const mlx::MetalKernel*> p1_of(uint8_t bits) {
  // Turns the runtime width into a template argument. Anything other than 3 selects the 4-bit
  // kernel.
  return bits == 3 ? p1_slot<F, 3>().get() : p1_slot<F, 4>().get();
}

}  // namespace

// `bits` has no effect for Planar, which exists only at 4 bits.
Result<const mlx::MetalKernel*> p1_kernel(FamilyId family, uint8_t bits) {
  switch (family) {
    case FamilyId::Planar: return p1_slot<FamilyId::Planar, 4>().get();
    case FamilyId::Rotor: return p1_of<FamilyId::Rotor>(bits);
    case FamilyId::RotorSymv: return p1_of<FamilyId::RotorSymv>(bits);
    case FamilyId::Iso: return p1_of<FamilyId::Iso>(bits);
    default: return p1_of<FamilyId::IsoSymv>(bits);
  }
}

Result<const mlx::MetalKernel*> p2_kernel(FamilyId family) {
  switch (family) {
    case FamilyId::Planar: return p2_slot<FamilyId::Planar>().get();
    case FamilyId::Rotor: return p2_slot<FamilyId::Rotor>().get();
    case FamilyId::RotorSymv: return p2_slot<FamilyId::RotorSymv>().get();
    case FamilyId::Iso: return p2_slot<FamilyId::Iso>().get();
    default: return p2_slot<FamilyId::IsoSymv>().get();
  }
}

}  // namespace tessel::kv_quant::flash_kernels
