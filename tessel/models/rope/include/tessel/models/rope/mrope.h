#pragma once
// Multimodal rotary positions: three position lists (temporal, height, width) per token, and the
// rotate-half application of cos and sin tables built from them.

#include <cstdint>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::models::rope {

// Three position lists of one run, each one entry per token.
struct RopeIndex3D {
  std::vector<int64_t> temporal;
  std::vector<int64_t> height;
  std::vector<int64_t> width;

  size_t size() const { return temporal.size(); }
  // Text positions: first, first + 1, …, first + n − 1 on all three axes.
  static RopeIndex3D text(int64_t first, size_t n);
};

// x [B, H, L, D] rotated by tables broadcasting against it: x × cos + concat(−x2, x1) × sin, x1
// and x2 the halves of the last axis.
Result<mlx::Array> apply_rotate_half(const mlx::Array& x, const mlx::Array& cos, const mlx::Array& sin,
                                     mlx::Device device);

}  // namespace tessel::models::rope
