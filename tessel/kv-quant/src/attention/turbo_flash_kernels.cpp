// TurboFlash: the two kernels' texts, the CPU implementations behind their names, the wrapper
// and the switches.

#include "tessel/kv-quant/turbo_flash.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "kernel_buffers.h"
#include "simd_rows.h"
#include "simd_rows512.h"
#include "tessel/kv-quant/codec_kernel.h"
#include "tessel/kv-quant/turboquant.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;
using mlx::Dtype;

namespace {

// Computes attention of one query position per head over quantized keys and values, splitting the
// context into blocks of 64 positions. Pass 1 reduces each pair of query head and block to an
// unnormalised value sum, the block's highest score and its sum of exponentials; pass 2 rescales
// these to the row's overall maximum, adds them and divides. Each pass exists as Metal text and as
// a C++ function registered beside it, and the two must agree on parameter order and on partials
// placed at bh * n_blocks + block. turbo_flash_sdpa_layout checks the shapes, packs the parameters
// and launches pass 1, then turbo_flash_merge launches pass 2.
constexpr const char* kTarget = "tessel_kv_quant::turbo_flash_msl";
// A mask value at or below this removes the position altogether instead of lowering its score. The
// pass 1 kernel text spells the same cut as a literal, so the two have to change together.
constexpr float kMaskSkip = -1e9f;

// One threadgroup of 32 lanes handles one (query head, block); a lane owns every 32nd element, 4
// at D = 128 and 8 at D = 256, which is what q[8] and o[8] hold. simd_sum joins the lanes' parts
// into the whole dot product, so the group must be a single SIMD group. The softmax runs in one
// sweep: whenever the maximum rises, the sums so far are scaled down by exp(m - new_m). Scores 1
// then 3 give a = 0.135, e = 1, l = 1.135, m = 3.
constexpr const char* kP1Body = R"(
    uint bh = threadgroup_position_in_grid.x;
    uint block = threadgroup_position_in_grid.y;
    uint lane = thread_position_in_threadgroup.x;
    uint B = params_p1[0], n_q = params_p1[1], n_rep = params_p1[3], T = params_p1[4];
    uint D = params_p1[5], n_blocks = params_p1[6], has_mask = params_p1[7];
    uint k_words = params_p1[8], v_words = params_p1[9], stride = params_p1[10];
    uint tstep = params_p1[11], v_bits = params_p1[12];
    if (bh >= B * n_q || block >= n_blocks) return;
    uint b = bh / n_q, qh = bh % n_q, kvh = qh / n_rep;
    uint row = b * params_p1[2] + kvh;
    uint t0 = block * BLOCK_SIZE, t1 = min(t0 + BLOCK_SIZE, T);
    uint per_lane = D / TG_SIZE;
    float q[8], o[8];
    for (uint i = 0; i < per_lane; ++i) { q[i] = q_flat[bh * D + lane + i * TG_SIZE]; o[i] = 0.0f; }
    float m = -INFINITY, l = 0.0f;
    for (uint t = t0; t < t1; ++t) {
        float mv = has_mask ? mask_flat[bh * T + t] : 0.0f;
        if (mv <= -1e9f) continue;
        uint slot = row * stride + t * tstep;
        float part = 0.0f;
        for (uint i = 0; i < per_lane; ++i) {
            uint d = lane + i * TG_SIZE;
            int code = int((k_codes[slot * k_words + d / 4] >> (8 * (d % 4))) & 0xFFu);
            if (code & 0x80) code -= 256;
            part += q[i] * float(code) * k_scales[slot * (D / Q8_GROUP) + d / Q8_GROUP];
        }
        float score = simd_sum(part) + mv;
        float new_m = max(m, score);
        float a = exp(m - new_m), e = exp(score - new_m);
        for (uint i = 0; i < per_lane; ++i) {
            uint d = lane + i * TG_SIZE;
            float v;
            if (v_bits == 8) {
                int vc = int((v_codes[slot * v_words + d / 4] >> (8 * (d % 4))) & 0xFFu);
                if (vc & 0x80) vc -= 256;
                v = float(vc) * v_scales[slot * (D / Q8_GROUP) + d / Q8_GROUP];
            } else {
                uint nib = (v_codes[slot * v_words + d / 8] >> (4 * (d % 8))) & 0xFu;
                v = TURBO_CB[nib] * v_scales[slot * (D / TQ4_GROUP) + d / TQ4_GROUP];
            }
            o[i] = o[i] * a + e * v;
        }
        l = l * a + e;
        m = new_m;
    }
    for (uint i = 0; i < per_lane; ++i) partial_out[(bh * n_blocks + block) * D + lane + i * TG_SIZE] = o[i];
    if (lane == 0) {
        partial_ms[(bh * n_blocks + block) * 2] = m;
        partial_ms[(bh * n_blocks + block) * 2 + 1] = l;
    }
)";

// Lane 0 alone finds the row's maximum and the rescaled sum and hands them over in threadgroup
// memory; the barrier keeps the other lanes from reading them too early. After it each lane below
// D produces one output element, so a group needs at least D lanes.
constexpr const char* kP2Body = R"(
    uint bh = threadgroup_position_in_grid.x;
    uint tid = thread_position_in_threadgroup.x;
    uint n_blocks = params_p2[0], D = params_p2[1], rows = params_p2[2];
    if (bh >= rows) return;
    threadgroup float shared[2];
    if (tid == 0) {
        float gm = -INFINITY;
        for (uint k = 0; k < n_blocks; ++k) gm = max(gm, partial_ms[(bh * n_blocks + k) * 2]);
        float gs = 0.0f;
        for (uint k = 0; k < n_blocks; ++k)
            gs += exp(partial_ms[(bh * n_blocks + k) * 2] - gm) * partial_ms[(bh * n_blocks + k) * 2 + 1];
        shared[0] = gm;
        shared[1] = gs;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    float gm = shared[0], gs = shared[1];
    float inv = gs > 0.0f ? 1.0f / gs : 0.0f;
    if (tid < D) {
        float acc = 0.0f;
        for (uint k = 0; k < n_blocks; ++k)
            acc += exp(partial_ms[(bh * n_blocks + k) * 2] - gm) * partial_out[(bh * n_blocks + k) * D + tid];
        dst[bh * D + tid] = inv * acc;
    }
)";

// Filled by position from the uint32 parameter buffer, so the field order must match
// params_p1[0..12] in the kernel text and the list built in turbo_flash_sdpa_layout. The fields
// are 64-bit so that products such as slot * words are not cut to 32 bits.
struct P1Params {
  int64_t B, n_q, n_kv, n_rep, T, D, n_blocks, has_mask, k_words, v_words, stride, tstep, v_bits;
};

// One slot's place: rows of `stride` slots per (b, kv head) with consecutive positions `tstep`
// slots apart (1 for head-major buffers, the KV heads for a store's token-major rows).
int64_t slot_of(const P1Params& p, int64_t row, int64_t t) { return row * p.stride + t * p.tstep; }

// The weighted value sums of one block's q8 value rows (D codes and D / 128 scales each).
void block_values_q8(int32_t count, const float* const* ws, int32_t n, const int8_t* vc, const float* vs, int32_t D,
                     float* const* outs) {
  // Room for one decoded row, which limits D to 256; run_p1 rejects larger values before any block
  // runs.
  alignas(32) float values[256];
  for (int32_t i = 0; i < n; ++i) {
    // A position that weighs 0 for every query head is not decoded at all, which is how masked
    // positions are passed over here.
    bool any = false;
    for (int32_t r = 0; r < count; ++r) any = any || ws[r][i] != 0.0f;
    if (!any) continue;
    const int8_t* codes = vc + int64_t(i) * D;
    const float* scales = vs + int64_t(i) * (D / 128);
    // Each run of 128 elements shares one scale: at D = 256 elements 0 to 127 take scales[0] and
    // 128 to 255 take scales[1].
    for (int32_t g = 0; g < D; g += 128)
      for (int32_t d = g; d < g + 128; ++d) values[d] = float(codes[d]) * scales[g / 128];
    // The decoded row is shared by the query heads; each adds it with its own weight into its own
    // sum.
    for (int32_t r = 0; r < count; ++r)
      if (ws[r][i] != 0.0f) attn_rows::axpy(outs[r], values, ws[r][i], D);
  }
}

// A block's rows gathered contiguous, for buffers whose positions are not (a store's
// token-major rows): per position D key bytes, D / 128 key scales, and the value row's words
// and scales.
struct GatheredBlock {
  // Sized for the larger case of each field: D = 256 needs 256 key bytes and 2 key scales, 8-bit
  // values need 64 words, and 4-bit values need 8 scales. Narrower rows are packed tightly from
  // the start, not spaced at these maximum widths.
  alignas(64) int8_t k[kTurboFlashBlock * 256];
  float k_scales[kTurboFlashBlock * 2];
  alignas(64) uint32_t v[kTurboFlashBlock * 64];
  float v_scales[kTurboFlashBlock * 8];
};

// exp(m - gm) that stays 0 for a block with no position.
float block_weight(float m, float gm) { return std::isinf(m) && m < 0 ? 0.0f : std::exp(m - gm); }

// One (b, kv head, block) for all the query heads that read the kv head: scores of the block's
// positions, then the block's maximum, sum and weighted values (the same quantities as the
// running softmax of the kernel text, in one rescaling).
using attn_rows::dot_q8_rows;

// The weighted value sums of one block's positions added into outs[r] (count rows, ws[r][i] row
// r's weight of position i, 0 for none), each value row decoded once for all the rows.
void block_values(int32_t count, const float* const* ws, int32_t n, const uint32_t* vc, const float* vs,
                  const float* cb, int32_t D, float* const* outs) {
#ifdef TESSEL_ATTN_AVX512
  // Turns the run-time count into a template argument, so each kernel is compiled for a fixed
  // number of accumulators. p1_block passes 1 to 4; another count would drop through to the plain
  // loop at the end.
  switch (count) {
    case 1: return attn_rows::turbo4_sums512<1>(ws, n, vc, vs, cb, D, outs);
    case 2: return attn_rows::turbo4_sums512<2>(ws, n, vc, vs, cb, D, outs);
    case 3: return attn_rows::turbo4_sums512<3>(ws, n, vc, vs, cb, D, outs);
    case 4: return attn_rows::turbo4_sums512<4>(ws, n, vc, vs, cb, D, outs);
    default: break;
  }
#endif
#ifdef TESSEL_ATTN_AVX2
  switch (count) {
    case 1: return attn_rows::turbo4_tile_sums<1>(ws, n, vc, vs, cb, D, outs);
    case 2: return attn_rows::turbo4_tile_sums<2>(ws, n, vc, vs, cb, D, outs);
    case 3: return attn_rows::turbo4_tile_sums<3>(ws, n, vc, vs, cb, D, outs);
    case 4: return attn_rows::turbo4_tile_sums<4>(ws, n, vc, vs, cb, D, outs);
    default: break;
  }
#endif
  // The general path decodes a row into this buffer, so D may not exceed 256. A row takes D / 8
  // words and D / 32 scales: 16 and 4 at D = 128.
  alignas(32) float values[256];
  for (int32_t i = 0; i < n; ++i) {
    bool any = false;
    for (int32_t r = 0; r < count; ++r) any = any || ws[r][i] != 0.0f;
    if (!any) continue;
    attn_rows::decode_turbo4(vc + int64_t(i) * (D / 8), vs + int64_t(i) * (D / 32), cb, D, values);
    for (int32_t r = 0; r < count; ++r)
      if (ws[r][i] != 0.0f) attn_rows::axpy(outs[r], values, ws[r][i], D);
  }
}

// One block's sums of a row into its place among the partials (d floats), past the caches where
// the build can: pass 2 reads them only after every block is done, by when a long context has
// pushed them out anyway, so a plain store would only add the read of each line it fills.
inline void store_partial(float* to, const float* from, int32_t d) {
#ifdef TESSEL_ATTN_AVX2
  // Streaming stores need a 32-byte aligned target, and the aligned load needs the same of the
  // source, which the caller's alignas(32) sums provide. Partials lie D floats apart (512 or 1024
  // bytes), so the alignment of the output buffer decides this branch for the whole launch. These
  // stores are weakly ordered, hence the fence at the end of each run in run_p1.
  if ((reinterpret_cast<uintptr_t>(to) & 31) == 0) {
    for (int32_t i = 0; i < d; i += 8) _mm256_stream_ps(to + i, _mm256_load_ps(from + i));
    return;
  }
#endif
  std::memcpy(to, from, size_t(d) * sizeof(float));
}

// Rows of D bytes, kScales key scales, kWords value words and kGroups value scales, copied with
// sizes the compiler knows (a few vector moves each).
template <int32_t D, int32_t kWords, int32_t kGroups>
void gather_rows(const P1Params& p, int64_t row, int64_t t0, int32_t n, const int8_t* k_bytes, const float* k_scales,
                 const uint32_t* v_codes, const float* v_scales, GatheredBlock& out) {
  // Keys have one scale per 128 elements whatever the value width, so this count follows from D
  // and is not a template argument.
  constexpr int32_t kScales = D / 128;
  for (int32_t i = 0; i < n; ++i) {
    // Source rows may lie far apart while targets are adjacent: with stride 1 and tstep 8, row 2
    // at position 5 is slot 2 + 5 * 8 = 42, yet it lands at index 5 - t0 of the block.
    const int64_t slot = slot_of(p, row, t0 + i);
    std::memcpy(out.k + int64_t(i) * D, k_bytes + slot * D, D);
    std::memcpy(out.k_scales + i * kScales, k_scales + slot * kScales, sizeof(float) * kScales);
    std::memcpy(out.v + i * kWords, v_codes + slot * kWords, sizeof(uint32_t) * kWords);
    std::memcpy(out.v_scales + i * kGroups, v_scales + slot * kGroups, sizeof(float) * kGroups);
  }
}

// One block's rows of interleaved buffers gathered contiguous.
void gather_block(const P1Params& p, int64_t row, int64_t t0, int32_t n, const int8_t* k_bytes, const float* k_scales,
                  const uint32_t* v_codes, const float* v_scales, GatheredBlock& out) {
  // The template arguments follow from D and the value width: D / 4 words and D / 128 scales for
  // 8-bit values, D / 8 words and D / 32 scales for 4-bit ones. They must equal the strides
  // p1_block uses to read the gathered copy.
  const bool q8 = p.v_bits == 8;
  if (p.D == 128) {
    if (q8) return gather_rows<128, 32, 1>(p, row, t0, n, k_bytes, k_scales, v_codes, v_scales, out);
    return gather_rows<128, 16, 4>(p, row, t0, n, k_bytes, k_scales, v_codes, v_scales, out);
  }
  // Any D other than 128 is taken as 256 here, which relies on the width checks in run_p1.
  if (q8) return gather_rows<256, 64, 2>(p, row, t0, n, k_bytes, k_scales, v_codes, v_scales, out);
  return gather_rows<256, 32, 8>(p, row, t0, n, k_bytes, k_scales, v_codes, v_scales, out);
}

// Handles one block of one kv head for the query heads that share it, in batches of up to four, so
// key and value rows are read once per batch. Per batch it scores the positions, turns scores into
// weights relative to the block's maximum, then sums the values. It writes only the partials of
// its own query heads and block, so calls for different items can run in parallel.
void p1_block(const P1Params& p, const float* q_flat, const int8_t* k_bytes, const float* k_scales,
              const uint32_t* v_codes, const float* v_scales, const float* mask, int64_t b, int64_t kv, int64_t block,
              float* partial_out, float* partial_ms) {
  const float* cb = turbo_codebook(4).data();
  const int32_t D = static_cast<int32_t>(p.D);
  // The last block may be short: with T = 100, block 1 covers positions 64 to 99 and n is 36.
  const int64_t t0 = block * kTurboFlashBlock, t1 = std::min(p.T, t0 + kTurboFlashBlock);
  const int32_t n = static_cast<int32_t>(t1 - t0);
  const int64_t row = b * p.n_kv + kv;
  const int64_t v_words = p.v_words, v_groups = p.v_bits == 8 ? D / 128 : D / 32;
  // The block's first key and value row, and the distance between rows, in slots.
  const int8_t* kb = k_bytes + slot_of(p, row, t0) * D;
  const float* ks = k_scales + slot_of(p, row, t0) * (D / 128);
  const uint32_t* vc = v_codes + slot_of(p, row, t0) * v_words;
  const float* vs = v_scales + slot_of(p, row, t0) * v_groups;
  // With positions next to each other the pointers go straight into the input buffers; otherwise
  // the rows are copied first, because the loops below step by exactly one row per position. The
  // buffer belongs to the thread and is overwritten by its next block, so these pointers must not
  // outlive this call.
  if (p.tstep != 1) {
    thread_local GatheredBlock gathered;
    gather_block(p, row, t0, n, k_bytes, k_scales, v_codes, v_scales, gathered);
    kb = gathered.k, ks = gathered.k_scales, vc = gathered.v, vs = gathered.v_scales;
  }
  constexpr int32_t kReps = 4;
  const float minus_inf = -std::numeric_limits<float>::infinity();
  alignas(32) float scores[kReps][kTurboFlashBlock];
  alignas(32) float weights[kReps][kTurboFlashBlock];
  alignas(32) float sums[kReps][256];
  for (int64_t rep0 = 0; rep0 < p.n_rep; rep0 += kReps) {
    // The final batch takes what is left: n_rep = 6 runs as 4 and then 2.
    const int32_t count = static_cast<int32_t>(std::min<int64_t>(kReps, p.n_rep - rep0));
    const float* qs[kReps];
    int64_t bh[kReps];
    float maxima[kReps];
    for (int32_t r = 0; r < count; ++r) {
      // Inverse of the kernel text's kvh = qh / n_rep. With n_rep = 4, kv head 1 and r = 2 give
      // query head 6 of the batch entry, and 6 / 4 leads back to kv head 1.
      bh[r] = b * p.n_q + kv * p.n_rep + rep0 + r;
      qs[r] = q_flat + bh[r] * D;
      maxima[r] = minus_inf;
    }
    // Scores of the block's positions, sixteen keys at a time where the build has the form for
    // it; a skipped position scores -inf and so weighs 0.
    alignas(64) float dots[kReps][16];
    float* dot_rows[kReps] = {dots[0], dots[1], dots[2], dots[3]};
    // The header has no step because each path advances i itself, by 16 or by 1.
    for (int32_t i = 0; i < n;) {
      int32_t keys = 16;
      // Falls back to one key at a time when fewer than 16 positions remain or when dot_q8_keys
      // reports false. With the wide form at hand, n = 36 runs as 16, 16 and four single keys. The
      // bound is tested first, so the wide call never gets a partial run.
      if (i + 16 > n || !attn_rows::dot_q8_keys(qs, count, kb + int64_t(i) * D, ks + int64_t(i) * (D / 128), D, dot_rows)) {
        float one[kReps];
        dot_q8_rows(qs, count, kb + int64_t(i) * D, ks + int64_t(i) * (D / 128), D, one);
        for (int32_t r = 0; r < count; ++r) dots[r][0] = one[r];
        keys = 1;
      }
      // Without a mask the dot products are the final scores, so a full run is stored and folded
      // into the maximum in one go. With a mask each position needs its own test below.
      if (keys == 16 && !p.has_mask) {
        for (int32_t r = 0; r < count; ++r) maxima[r] = attn_rows::copy_max16(dots[r], scores[r] + i, maxima[r]);
        i += 16;
        continue;
      }
      // k walks the dot products just computed while i walks the block's positions; both advance
      // together, and i is left at the start of the next run.
      for (int32_t k = 0; k < keys; ++k, ++i)
        for (int32_t r = 0; r < count; ++r) {
          // The mask has one row of T entries per query head. It is read only when has_mask is
          // set, since otherwise its buffer holds a single element.
          const float mv = p.has_mask ? mask[bh[r] * p.T + t0 + i] : 0.0f;
          const float s = mv <= kMaskSkip ? minus_inf : dots[r][k] + mv;
          scores[r][i] = s;
          maxima[r] = std::max(maxima[r], s);
        }
    }
    for (int32_t r = 0; r < count; ++r) {
      float sum = 0.0f;
      // If no position took part, the maximum is still -inf, and subtracting it would turn -inf -
      // -inf into NaN. The weights are set to 0 instead, and the block reports the pair (-inf, 0).
      if (maxima[r] != minus_inf) {
        // After the shift the largest score is 0, so the exponentials lie between 0 and 1 and
        // cannot overflow. Scores 3 and 1 become 0 and -2, the weights 1 and 0.135, and the sum
        // 1.135.
        for (int32_t i = 0; i < n; ++i) scores[r][i] -= maxima[r];
        attn_rows::exp_rows(scores[r], weights[r], n);
        sum = attn_rows::sum_row(weights[r], n);
      } else {
        std::fill(weights[r], weights[r] + n, 0.0f);
      }
      // Maximum and sum sit side by side, so the blocks of one query head form a contiguous run of
      // pairs that pass 2 can walk.
      partial_ms[(bh[r] * p.n_blocks + block) * 2] = maxima[r];
      partial_ms[(bh[r] * p.n_blocks + block) * 2 + 1] = sum;
    }
    float* outs[kReps];
    const float* ws[kReps];
    for (int32_t r = 0; r < count; ++r) {
      outs[r] = sums[r];
      // The value sums add into their targets, so these buffers, reused from batch to batch, must
      // start at zero.
      std::fill(outs[r], outs[r] + D, 0.0f);
      ws[r] = weights[r];
    }
    // For 8-bit values the words are read as plain signed bytes, which matches the kernel text's
    // lowest-byte-first shifts on a little-endian machine.
    if (p.v_bits == 8) block_values_q8(count, ws, n, reinterpret_cast<const int8_t*>(vc), vs, D, outs);
    else block_values(count, ws, n, vc, vs, cb, D, outs);
    for (int32_t r = 0; r < count; ++r)
      store_partial(partial_out + (bh[r] * p.n_blocks + block) * D, outs[r], D);
  }
}

// CPU side of pass 1. The parameters are checked before anything is sized from them, because
// p1_block trusts them for its fixed 256-element buffers and its pointer arithmetic.
void run_p1(const mlx::KernelLaunch& launch) {
  const auto* raw = input_of<uint32_t>(launch, 6, Dtype::U32, 13);
  P1Params p{raw[0], raw[1], raw[2], raw[3], raw[4], raw[5], raw[6], raw[7], raw[8], raw[9], raw[10], raw[11], raw[12]};
  // Head-major rows hold their positions in order; interleaved ones hold one slot of every
  // (b, kv head) per position, so no two positions share a slot either way.
  const bool head_major = p.tstep == 1;
  // Head-major rows must each have room for T positions. In interleaved buffers the step between
  // positions must clear every row: with B = 1, n_kv = 8 and stride 1, tstep must be at least 8,
  // or position t + 1 of row 0 would fall on a slot of position t.
  const bool layout_fits = head_major ? p.stride >= p.T : p.stride >= 1 && p.tstep >= p.B * p.n_kv * p.stride;
  // The block count is T / 64 rounded up, so T = 100 needs 2. The word counts are tied to D and
  // v_bits because gather_rows has those sizes compiled in.
  if (p.D % 128 != 0 || p.D > 256 || p.n_kv == 0 || p.n_rep * p.n_kv != p.n_q || p.T < 1 || !layout_fits ||
      (p.v_bits != 4 && p.v_bits != 8) ||
      p.n_blocks != (p.T + kTurboFlashBlock - 1) / kTurboFlashBlock || p.k_words != p.D / 4 ||
      p.v_words != (p.v_bits == 8 ? p.D / 4 : p.D / 8))
    throw std::runtime_error("turbo_flash_p1: parameters do not fit the kernel");
  // The grid counts threads, not groups: 32 lanes per query head row along x, and one block per
  // step along y.
  if (launch.thread_group[0] != 32 || launch.grid[0] != p.B * p.n_q * 32 || launch.grid[1] != p.n_blocks)
    throw std::runtime_error("turbo_flash_p1: grid does not fit the kernel");
  // slot_of grows with both row and position, so the last row at the last position is the highest
  // slot touched; one more is the length the buffers need. With 8 rows, stride 1, tstep 8 and T =
  // 100 that is 7 + 99 * 8 + 1 = 800.
  const int64_t slots = slot_of(p, p.B * p.n_kv - 1, p.T - 1) + 1;
  const auto* q = input_of<float>(launch, 0, Dtype::F32, p.B * p.n_q * p.D);
  const auto* k_codes = input_of<uint32_t>(launch, 1, Dtype::U32, slots * p.k_words);
  const auto* k_scales = input_of<float>(launch, 2, Dtype::F32, slots * (p.D / 128));
  const auto* v_codes = input_of<uint32_t>(launch, 3, Dtype::U32, slots * p.v_words);
  const auto* v_scales = input_of<float>(launch, 4, Dtype::F32, slots * (p.v_bits == 8 ? p.D / 128 : p.D / 32));
  // An unmasked launch still binds a mask of one element, so only that much is asked for.
  const auto* mask = input_of<float>(launch, 5, Dtype::F32, p.has_mask ? p.B * p.n_q * p.T : 1);
  auto* partial_out = output_of<float>(launch, 0, Dtype::F32, p.n_blocks * p.B * p.n_q * p.D);
  auto* partial_ms = output_of<float>(launch, 1, Dtype::F32, p.n_blocks * p.B * p.n_q * 2);
  const auto* k_bytes = reinterpret_cast<const int8_t*>(k_codes);
  // Blocks of 64 positions in runs of eight (about 25 µs of work each).
  launch.parallel_for_independent(p.B * p.n_kv * p.n_blocks, 8, [&](int64_t begin, int64_t end) {
    for (int64_t item = begin; item < end; ++item) {
      // Blocks vary fastest within an item number. With n_blocks = 2 and n_kv = 8, item 21 is
      // block 1 of bk 10, which is batch entry 1, kv head 2.
      const int64_t block = item % p.n_blocks, bk = item / p.n_blocks;
      p1_block(p, q, k_bytes, k_scales, v_codes, v_scales, mask, bk / p.n_kv, bk % p.n_kv, block, partial_out,
               partial_ms);
    }
#ifdef TESSEL_ATTN_AVX2
    // It has to run inside the job, since a fence orders only the stores of the thread that issues
    // it.
    _mm_sfence();  // the partials' streaming stores seen before the job reports done
#endif
  });
}

// CPU side of pass 2: each output row reads its own contiguous run of partials and writes its own
// part of dst, so rows can be merged in parallel.
void run_p2(const mlx::KernelLaunch& launch) {
  const auto* raw = input_of<uint32_t>(launch, 2, Dtype::U32, 4);
  const int64_t n_blocks = raw[0], D = raw[1], rows = raw[2];
  // The same width as in turbo_flash_merge: one lane per output element, but at least 32.
  const int64_t width = std::max<int64_t>(D, 32);
  if (launch.thread_group[0] != width || launch.grid[0] != width * rows)
    throw std::runtime_error("turbo_flash_p2: grid does not fit the kernel");
  const auto* partial_out = input_of<float>(launch, 0, Dtype::F32, n_blocks * rows * D);
  const auto* partial_ms = input_of<float>(launch, 1, Dtype::F32, n_blocks * rows * 2);
  auto* dst = output_of<float>(launch, 0, Dtype::F32, rows * D);
  launch.parallel_for(rows, 1, [&](int64_t begin, int64_t end) {
    for (int64_t bh = begin; bh < end; ++bh)
      turbo_flash_merge_row(partial_out + bh * n_blocks * D, partial_ms + bh * n_blocks * 2, n_blocks, D, dst + bh * D);
  });
}

// Built on the first call and kept for the life of the process; C++ makes that first construction
// thread-safe. The order of the input names fixes the indices run_p1 reads by (q_flat 0 to
// params_p1 6) and the order of first.inputs in turbo_flash_sdpa_layout.
CodecKernel& p1_slot() {
  static CodecKernel kernel(
      "turbo_flash_p1", "tessel_turbo_flash_p1", turbo_flash_header(), kP1Body,
      {"q_flat", "k_codes", "k_scales", "v_codes", "v_scales", "mask_flat", "params_p1"}, {"partial_out", "partial_ms"},
      mlx::KernelImplementation{{"q_flat", "k_codes", "k_scales", "v_codes", "v_scales", "mask_flat", "params_p1"},
                                {"partial_out", "partial_ms"},
                                run_p1});
  return kernel;
}

// Built once in the same way; the name order matches indices 0 to 2 in run_p2 and second.inputs in
// turbo_flash_merge.
CodecKernel& p2_slot() {
  static CodecKernel kernel(
      "turbo_flash_p2", "tessel_turbo_flash_p2", turbo_flash_header(), kP2Body,
      {"partial_out", "partial_ms", "params_p2"}, {"dst"},
      mlx::KernelImplementation{{"partial_out", "partial_ms", "params_p2"}, {"dst"}, run_p2});
  return kernel;
}

// Copies the values into a one-dimensional U32 array; on failure, what is put in front of the
// error text so the message tells which pass's parameters were at fault.
Result<Array> u32_params(const std::vector<uint32_t>& values, const char* what) {
  std::vector<uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  auto a = Array::from_bytes(bytes, {static_cast<int32_t>(values.size())}, Dtype::U32);
  if (!a.ok()) return common::fail(Error::mlx(std::string(what) + std::string(a.error().text())));
  return std::move(a).value();
}

}  // namespace

// Shared by both kernels and built once. BLOCK_SIZE must equal kTurboFlashBlock, because C++
// computes the number of blocks while the kernel computes where each one starts. TURBO_CB is
// printed from the same codebook the CPU path looks up.
const std::string& turbo_flash_header() {
  static const std::string header = [] {
    std::string text =
        "// TurboFlash split-K attention over the k8v4 flash buffers.\n"
        "// K: q8_0, four signed 8-bit codes per word (lowest byte first), one f32 scale per 128 elements.\n"
        "// V: turbo4, eight 4-bit codebook indices per word (lowest nibble first), one f32 scale per 32.\n"
        "constant uint BLOCK_SIZE = 64;\nconstant uint TG_SIZE = 32;\nconstant uint Q8_GROUP = 128;\n"
        "constant uint TQ4_GROUP = 32;\n";
    return text + float_table_text("TURBO_CB", turbo_codebook(4));
  }();
  return header;
}

Result<const mlx::MetalKernel*> turbo_flash_p1_kernel() { return p1_slot().get(); }
Result<const mlx::MetalKernel*> turbo_flash_p2_kernel() { return p2_slot().get(); }

// Merges one row's blocks. With maxima 2 and 0 and sums 1.5 and 1, gm is 2, the weights are 1 and
// 0.135, gs is 1.635, and the result is (part0 + 0.135 * part1) / 1.635. If every block is empty,
// the weights and gs are 0 and the output is all zeros.
void turbo_flash_merge_row(const float* partial_out, const float* partial_ms, int64_t n_blocks, int64_t head_dim,
                           float* out) {
  float gm = -std::numeric_limits<float>::infinity();
  for (int64_t k = 0; k < n_blocks; ++k) gm = std::max(gm, partial_ms[2 * k]);
  float gs = 0.0f;
  for (int64_t k = 0; k < n_blocks; ++k) gs += block_weight(partial_ms[2 * k], gm) * partial_ms[2 * k + 1];
  const float inv = gs > 0.0f ? 1.0f / gs : 0.0f;
  std::fill(out, out + head_dim, 0.0f);
  for (int64_t k = 0; k < n_blocks; ++k) {
    const float w = block_weight(partial_ms[2 * k], gm);
    // Skips empty blocks and also those so far below the maximum that their exponential underflows
    // to 0.
    if (w == 0.0f) continue;
    const float* part = partial_out + k * head_dim;
    for (int64_t d = 0; d < head_dim; ++d) out[d] += w * part[d];
  }
  for (int64_t d = 0; d < head_dim; ++d) out[d] *= inv;
}

// The head-major form with 4-bit values: consecutive positions are one slot apart and each row
// spans t_stride slots.
Result<Array> turbo_flash_sdpa(const Array& queries, const Array& k_codes, const Array& k_scales, const Array& v_codes,
                               const Array& v_scales, const Array* mask, int32_t batch, int32_t n_q_heads,
                               int32_t n_kv_heads, int32_t t_active, int32_t t_stride, int32_t head_dim) {
  return turbo_flash_sdpa_layout(queries, k_codes, k_scales, v_codes, v_scales, mask, batch, n_q_heads, n_kv_heads,
                                 t_active, FlashLayout{t_stride, 1, 4}, head_dim);
}

Result<Array> turbo_flash_sdpa_layout(const Array& queries, const Array& k_codes, const Array& k_scales,
                                      const Array& v_codes, const Array& v_scales, const Array* mask, int32_t batch,
                                      int32_t n_q_heads, int32_t n_kv_heads, int32_t t_active, FlashLayout layout,
                                      int32_t head_dim) {
  // The stride test below is meant for head-major rows, where a row must hold t_active positions.
  // For interleaved buffers the stride is replaced by t_active, so the test passes; there, run_p1
  // checks the step between positions instead.
  const int32_t t_stride = layout.token_step == 1 ? layout.row_stride : t_active;
  if (head_dim % 32 != 0)
    return common::fail(Error::quant("turbo_flash_sdpa: head_dim=" + std::to_string(head_dim) + " not divisible by 32"));
  // Only these two widths have matching fixed-size buffers and gather routines further up. The
  // error names the function to fall back to.
  if (head_dim != 128 && head_dim != 256)
    return common::fail(Error::quant("turbo_flash_sdpa: head_dim=" + std::to_string(head_dim) +
                                     " not supported (only 128 and 256 are wired). Fallback to mixed_quantized_sdpa."));
  if (t_stride < t_active)
    return common::fail(Error::quant("turbo_flash_sdpa: t_stride=" + std::to_string(t_stride) +
                                     " < t_active=" + std::to_string(t_active)));
  const int64_t rows = int64_t(batch) * n_q_heads;
  const Array q = TRY(flat_f32(queries, rows * head_dim));
  Array mask_flat;
  if (mask != nullptr) {
    mask_flat = TRY(flat_f32(*mask, rows * t_active));
  } else {
    // The kernel binds seven inputs, so a call without a mask passes a single zero; has_mask = 0
    // keeps it from being indexed by position.
    auto zero = Array::from_bytes(std::vector<uint8_t>(4, 0), {1}, Dtype::F32);
    if (!zero.ok()) return common::fail(Error::mlx("turbo_flash dummy mask: " + std::string(zero.error().text())));
    mask_flat = std::move(zero).value();
  }
  const int32_t n_blocks = (t_active + kTurboFlashBlock - 1) / kTurboFlashBlock;
  // The order is that of P1Params and params_p1; a value added or moved here must be moved in
  // both.
  const Array p1_params = TRY(u32_params(
      {uint32_t(batch), uint32_t(n_q_heads), uint32_t(n_kv_heads), uint32_t(n_q_heads / n_kv_heads), uint32_t(t_active),
       uint32_t(head_dim), uint32_t(n_blocks), mask != nullptr ? 1u : 0u, uint32_t(head_dim / 4),
       uint32_t(layout.v_bits == 8 ? head_dim / 4 : head_dim / 8), uint32_t(layout.row_stride),
       uint32_t(layout.token_step), uint32_t(layout.v_bits)},
      "turbo_flash p1 params: "));
  const mlx::MetalKernel* p1 = TRY(turbo_flash_p1_kernel());
  KernelCall first;
  first.inputs = {&q, &k_codes, &k_scales, &v_codes, &v_scales, &mask_flat, &p1_params};
  // One value sum of head_dim floats and one (maximum, sum) pair for each query head row and
  // block.
  first.outputs = {{{static_cast<int32_t>(n_blocks * rows * head_dim)}, Dtype::F32},
                   {{static_cast<int32_t>(n_blocks * rows * 2)}, Dtype::F32}};
  // Gives one threadgroup per row and block: 8 rows and 2 blocks make a grid of 256 by 2 threads,
  // or 16 groups of 32.
  first.grid = {static_cast<int32_t>(rows * 32), n_blocks, 1};
  first.thread_group = {32, 1};
  std::vector<Array> partial = TRY(run_kernel(*p1, first));
  if (partial.size() < 2) return common::fail(Error::mlx("turbo_flash_p1: expected 2 outputs"));
  const Array merged = TRY(turbo_flash_merge(partial[0], partial[1], n_blocks, rows, head_dim));
  // The 1 is the query length: each head contributes a single query position.
  return merged.reshape({batch, n_q_heads, 1, head_dim}, Device::Gpu);
}

Result<Array> turbo_flash_merge(const Array& partial_out, const Array& partial_ms, int32_t n_blocks, int64_t rows,
                                int32_t head_dim) {
  // The fourth value is padding that neither form of the kernel uses, but run_p2 asks for four.
  const Array p2_params =
      TRY(u32_params({uint32_t(n_blocks), uint32_t(head_dim), uint32_t(rows), 0u}, "turbo_flash p2 params: "));
  const mlx::MetalKernel* p2 = TRY(turbo_flash_p2_kernel());
  // Lanes at or beyond head_dim write nothing, so a wider group is harmless, while a narrower one
  // would leave output elements unwritten.
  const int32_t width = std::max(head_dim, 32);
  KernelCall second;
  second.inputs = {&partial_out, &partial_ms, &p2_params};
  second.outputs = {{{static_cast<int32_t>(rows * head_dim)}, Dtype::F32}};
  second.grid = {static_cast<int32_t>(width * rows), 1, 1};
  second.thread_group = {width, 1};
  std::vector<Array> out = TRY(run_kernel(*p2, second));
  if (out.empty()) return common::fail(Error::mlx("turbo_flash_p2: expected 1 output"));
  return std::move(out[0]);
}

}  // namespace tessel::kv_quant
