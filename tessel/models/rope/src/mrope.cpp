/*
 * Builds text positions, which are equal on all three axes, and applies cos and sin tables to a
 * four-axis array through slices and elementwise operations, passing on the first failure.
 */
#include "tessel/models/rope/mrope.h"

#include "tessel/mlx/ops.h"

namespace tessel::models::rope {
namespace ops = mlx::ops;

// With first 5 and n 3 each axis holds 5, 6, 7; n 0 gives three empty lists.
RopeIndex3D RopeIndex3D::text(int64_t first, size_t n) {
  RopeIndex3D index;
  index.temporal.resize(n);
  for (size_t i = 0; i < n; ++i) index.temporal[i] = first + static_cast<int64_t>(i);
  index.height = index.temporal;
  index.width = index.temporal;
  return index;
}

Result<mlx::Array> apply_rotate_half(const mlx::Array& x, const mlx::Array& cos, const mlx::Array& sin,
                                     mlx::Device device) {
  const std::vector<int32_t> shape = x.shape();
  if (shape.size() != 4) {
    return common::fail(Error::model("apply_rotate_half: expected [B, H, L, D], got " + std::to_string(shape.size()) +
                                     " dimensions"));
  }
  const int32_t d = shape[3], half = d / 2;
  const mlx::Array x1 = TRY(x.slice({0, 0, 0, 0}, {shape[0], shape[1], shape[2], half}, {1, 1, 1, 1}, device));
  const mlx::Array x2 = TRY(x.slice({0, 0, 0, half}, {shape[0], shape[1], shape[2], d}, {1, 1, 1, 1}, device));
  const mlx::Array neg = TRY(ops::arith::negative(x2, device));
  // Negated second half first, then the first half: a last axis of [a, b, c, d] becomes [−c, −d,
  // a, b], which lines up with x for the sum below.
  const mlx::Array rotated = TRY(ops::arith::concatenate({&neg, &x1}, 3, device));
  const mlx::Array xc = TRY(ops::arith::multiply(x, cos, device));
  const mlx::Array rs = TRY(ops::arith::multiply(rotated, sin, device));
  return ops::arith::add(xc, rs, device);
}

}  // namespace tessel::models::rope
