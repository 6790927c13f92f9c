#pragma once
// The row loops of the store flash kernel, built at every width. q8 rows (written once over the
// SIMD vocabulary): a few key rows against a few query rows, and a block of value rows added into
// a few accumulators; groups of min(d, 128) values share a scale, row j's scales start at
// scales[j] (two rows of 64 share one scale), d a multiple of the build's lanes (16 at most) and
// of 64. Turbo key rows: a few key rows of 3- or 4-bit codes against a few query rows. Rotor
// value rows: a block of every KV head's rows summed, weighted, in the frame their rotors turned
// them into, and the sums turned back.

#include <cstdint>

#include "simd_width.h"

namespace tessel::kv_quant::store_rows {

// A rotor value row decodes group g (three values) as the vector part of R̃_g · M · R_g, M the
// group's eight codebook entries times its scale, then times the row's norm. R_g is the same for
// every row of a store and the sandwich keeps grades apart, so only M's vector slots (1 to 3)
// reach the values, and the weighted sum of rows is the turn of the weighted sum of those slots.
// Turned sums hold slot k + 1 of group g at k · rotor_turned_stride(groups) + g: the groups
// padded to a multiple of 8, three runs of them (3 · stride floats).
constexpr int32_t rotor_turned_stride(int32_t groups) { return (groups + 7) / 8 * 8; }

inline namespace TESSEL_KV_WIDTH {

// out[j][r] = Σ_g scales[j][g / 128] · Σ_{i in g} qs[r][i] · codes[j][i], for `rows` key rows
// and `count` query rows (each 1 to 4; four key rows take at most two query rows).
void q8_dots(int32_t rows, int32_t count, const float* const* qs, const int8_t* const* codes,
             const float* const* scales, int32_t d, float (*out)[4]);

// outs[r][i] += Σ_t mult[(g · count + r) · mult_stride + t] · codes[t · stride + i] (g the group
// of i) over n value rows, for `count` accumulators (1 to 4): each code converted once, a tile of
// every accumulator held over all the rows, the rows added in order (mult being each row's weight
// times its scale).
void add_q8_block(int32_t n, int32_t count, const int8_t* codes, int64_t stride, const float* mult,
                  int64_t mult_stride, float* const* outs, int32_t d);

// out[j][r] = Σ_g Σ_{i in g} qs[r][32g + i] · (scales[j][g] · cb[code i of row j's group g]) for
// `rows` key rows of `bits`-bit turbo codes (3 or 4: a group of 32 values is 4 · bits bytes, one
// bit stream, lowest code first; row j's groups at codes[j], 4 · bits bytes apart, its scales at
// scales[j]) and `count` query rows (as q8_dots takes them). Each key value is looked up in the
// codebook already times its group's scale, so it is the very float the codec's decoder gives
// (one multiply) and the decoded row is never written out. cb holds the 2^bits entries; d is a
// multiple of 32, at most 256.
void turbo_key_dots(int32_t bits, int32_t rows, int32_t count, const float* const* qs, const uint8_t* const* codes,
                    const float* const* scales, const float* cb, int32_t d, float (*out)[4]);

// Where a block's rotor value rows lie: position t's rows of `heads` KV heads side by side, head
// h's code words (one per group) at codes + (t · stride + h) · groups, its scales at the same
// places of scales, its norm at norms + t · stride + h (stride: the slots from one position to
// the next).
struct RotorRows {
  const uint32_t* codes = nullptr;
  const float* scales = nullptr;
  const float* norms = nullptr;
  int64_t stride = 1;
  int32_t groups = 0;
  int32_t heads = 1;
};

// For each KV head h and each of its `rep` query heads r (query head q = h · rep + r, its turned
// sums T_q at turned + q · turned_stride):
//   T_q[k · S + g] += Σ_t w[q · w_stride + t] · norm_{t,h} · scale_{t,h,g} · cb[code k + 1 of word_{t,h,g}]
// over n positions, S = rotor_turned_stride; bits 3 or 4 (code k at bits bits · k of its word; cb
// holds the 2^bits entries). The rows are read in memory order, every head's at once, and each
// sum takes its positions in order. A head's query heads go in groups of up to four; a position
// whose weights in a group are all 0 adds nothing to that group's sums.
void add_rotor_block(int32_t bits, int32_t rep, int32_t n, const RotorRows& rows, const float* cb, const float* w,
                     int64_t w_stride, float* turned, int64_t turned_stride);

// The turned sums of one accumulator back in the values' frame: out[3g + k] = (R̃_g · a_g · R_g)_k
// for every 3g + k < d, a_g group g's three sums and R_g rotor g of the table (four floats each,
// ceil(d / 3) of them), turned by the decoder's own sandwich.
void unturn_rotor_sums(const float* turned, const float* rotors, int32_t d, float* out);

}  // namespace TESSEL_KV_WIDTH
}  // namespace tessel::kv_quant::store_rows
