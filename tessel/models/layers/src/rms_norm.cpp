#include "tessel/models/layers/rms_norm.h"

#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"

namespace tessel::models::layers {

Result<mlx::Array> RmsNorm::forward(const mlx::Array& x, mlx::Device device) const {
  return mlx::fast_ops::rms_norm(x, weight ? &*weight : nullptr, eps, device);
}

Result<std::pair<mlx::Array, mlx::Array>> RmsNorm::forward_residual(const mlx::Array& h, const mlx::Array& delta,
                                                                   mlx::Device device) const {
  if (mlx::is_float(h.dtype()) && mlx::is_float(delta.dtype()) && h.shape() == delta.shape())
    return mlx::fast_ops::add_rms_norm(h, delta, weight ? &*weight : nullptr, eps, device);
  mlx::Array sum = TRY(mlx::ops::arith::add(h, delta, device));
  mlx::Array normed = TRY(forward(sum, device));
  return std::pair(std::move(sum), std::move(normed));
}

Result<mlx::Array> RmsNorm::forward_rotated(const mlx::Array& heads, const Rotation& rotation, int32_t offset,
                                            mlx::Device device) const {
  return norm_rotated(heads, weight ? &*weight : nullptr, eps, rotation, offset, device);
}

Result<mlx::Array> norm_rotated(const mlx::Array& heads, const mlx::Array* weight, float eps,
                                const Rotation& rotation, int32_t offset, mlx::Device device) {
  if (rotation.freqs != nullptr)
    return mlx::fast_ops::rms_norm_rope_with_freqs(heads, weight, eps, rotation.dims, offset, *rotation.freqs, device);
  return mlx::fast_ops::rms_norm_rope(heads, weight, eps, rotation.dims, offset, rotation.base, device);
}

}  // namespace tessel::models::layers
