#pragma once
// The planar codec's tables by bit width (1 to 4), built once from the rotation codebook and
// the turbo codebooks; the CPU codec and the kernels read the same tables.

#include <cstdint>

#include "planar_math.h"

namespace tessel::kv_quant {

const planar_math::Tables& planar_tables(uint8_t bits);

}  // namespace tessel::kv_quant
