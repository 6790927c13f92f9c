#pragma once
// The weight formats of quantized matrices, as a value: the fused quantized operations take it
// instead of the mode text the plain quantized operations take.

#include <cstdint>

namespace tessel::mlx {

enum class QuantMode : uint8_t { Affine = 0, Mxfp8 = 1, Mxfp4 = 2, Nvfp4 = 3 };

}  // namespace tessel::mlx
