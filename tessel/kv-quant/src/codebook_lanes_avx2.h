#pragma once
// A codebook of up to sixteen entries in two eight-lane registers and its per-lane lookup, shared by
// the AVX2 row kernels (included only where AVX2 is built in): the eight-lane table of
// tessel/simd, its entries past the codebook's zero.

#include <cstddef>
#include <span>

#include "tessel/simd/vec.h"

static_assert(tessel::simd::kLanes == 8, "the AVX2 row kernels are built with AVX2, FMA and F16C");

namespace tessel::kv_quant::codebook_lanes {

// The codebook's first and second eight entries (a 3-bit book has only the first).
using Book = simd::Table16;
inline Book book_of(std::span<const float> entries) {
  alignas(32) float table[16] = {};
  for (size_t i = 0; i < entries.size() && i < 16; ++i) table[i] = entries[i];
  return simd::table16(table);
}

// Entry idx of each lane, by the low B bits of the index.
using simd::lookup;

}  // namespace tessel::kv_quant::codebook_lanes
