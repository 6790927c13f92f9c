#pragma once
// The store flash kernel's value sums over 3- and 2-bit turbo rows: each group of 32 values one
// packed bit stream (lowest code first, 12 or 8 bytes) and one f32 scale, the codes looked up in
// the width's codebook (the trellis-coded rows decode with the same lookup).

#include <cstdint>

namespace tessel::kv_quant::store_low_bits {

// outs[r][i] += Σ_t w[r · w_stride + t] · scales[t · scale_stride + i / 32] · cb[code_t(i)] over n
// rows of `bits`-bit codes (row t at codes + t · stride bytes), for `count` accumulators (1 to 4),
// the rows added in order, each group of 32 of every accumulator held over all the rows. A row
// of weight 0 for every accumulator adds nothing. cb holds 2^bits entries; d a multiple of 32.
void add_rows(int32_t bits, int32_t count, int32_t n, const uint8_t* codes, int64_t stride, const float* scales,
              int64_t scale_stride, const float* w, int64_t w_stride, float* const* outs, int32_t d, const float* cb);

}  // namespace tessel::kv_quant::store_low_bits
