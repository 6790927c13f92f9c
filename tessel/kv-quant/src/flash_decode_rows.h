#pragma once
// Whole-row decodes of packed iso and rotor token-heads for the split-K decode kernels: a run of
// token-heads of one KV head, `stride` apart in the store, decoded in one go with the machine's
// SIMD. Every value comes out as the same float as the CPU codecs' decoders give (the same
// products and sums in the same order, no contraction), so attention over a store sees exactly
// the rows the store would decode to.

#include <cstdint>
#include <vector>

namespace tessel::kv_quant::flash_rows {

// Rows are padded to a multiple of 16 floats; the padding is never written.
inline int32_t padded(int32_t n) { return (n + 15) / 16 * 16; }

// Iso rows: head_dim values each, in their natural order, at out + i · row_stride.
void iso_decode_rows(const uint32_t* codes, const float* scales, const float* norms, int64_t first, int64_t stride,
                     int32_t count, int32_t head_dim, uint8_t bits, float* out, int32_t row_stride);

// A rotor table laid out for whole-row decodes: per component (s, b12, b13, b23), one float per
// block position, padded to a multiple of 16 with the identity rotor.
struct RotorLanes {
  int32_t n_groups = 0, padded_groups = 0;
  std::vector<float> s, b12, b13, b23;
};
RotorLanes rotor_lanes(const float* rotors, int32_t n_groups);

// Rotor rows in the grouped order: component k of block g at k · padded_groups + g (3 ·
// padded_groups floats a row). Slots at or past head_dim hold what their block decodes to.
void rotor_decode_rows(const uint32_t* codes, const float* scales, const float* norms, const RotorLanes& rotors,
                       int64_t first, int64_t stride, int32_t count, uint8_t bits, float* out, int32_t row_stride);

// The grouped position of natural slot i (i < 3 · n_groups).
inline int32_t rotor_grouped_slot(int32_t i, int32_t padded_groups) { return (i % 3) * padded_groups + i / 3; }

}  // namespace tessel::kv_quant::flash_rows
