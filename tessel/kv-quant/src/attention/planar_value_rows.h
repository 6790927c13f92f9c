#pragma once
// The planar value rows of the store flash kernel, built at every width: a block of one KV head's
// planar value rows (per 32 values four code words, 16 pair scales and two rotation words) decoded
// as the codec decodes them and added, weighted, into a few accumulators. Each pair's rotation is
// its own (chosen per pair and position when it was encoded), so no rotation can be taken out of
// the sum: every pair is turned back before it is added.

#include <cstdint>

#include "simd_width.h"

namespace tessel::kv_quant::planar_math {
struct Tables;
}

namespace tessel::kv_quant::store_rows {
inline namespace TESSEL_KV_WIDTH {

// Where a block's rows lie: position t's rows of `heads` KV heads side by side, head h's code
// words at codes + (t · stride + h · d) / 8, its scales at scales + (t · stride + h · d) / 2 and its
// rotation words at rotations + (t · stride + h · d) / 16 (stride: the values from one position
// to the next, a multiple of 32).
struct PlanarRows {
  const uint32_t* codes = nullptr;
  const float* scales = nullptr;
  const uint32_t* rotations = nullptr;
  int64_t stride = 0;
  int32_t heads = 1;
};

// For each KV head h and each of its `rep` query heads r (query head q = h · rep + r):
// sums[q · d + i] += Σ_t w[q · w_stride + t] · value_{t,h}[i] over n positions of rows of d values
// (d a multiple of 32), value_{t,h} decoded with the tables' width (3 or 4 bits) to the codec
// decoder's bits. The rows are read in memory order and added in position order; a row whose
// query heads' weights are all 0 adds nothing.
void add_planar_block(int32_t n, int32_t rep, const PlanarRows& rows, const planar_math::Tables& tables,
                      const float* w, int64_t w_stride, float* sums, int32_t d);

}  // namespace TESSEL_KV_WIDTH
}  // namespace tessel::kv_quant::store_rows
