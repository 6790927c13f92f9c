/*
 * Applies RMS normalization through the runtime's fast operations, alone, together with the
 * residual add before it, or together with the rotary embedding after it. The weight is optional
 * and goes on as a null pointer when missing. forward_residual falls back to a separate add and
 * forward when its inputs do not suit the joined call.
 */
#include "tessel/models/layers/rms_norm.h"

#include <cstring>
#include <vector>

#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"

namespace tessel::models::layers {

// Serves weights stored as an offset from one: a stored 0 becomes a factor of 1, and 0.25 becomes
// 1.25.
Result<RmsNorm> RmsNorm::from_shifted_weight(const mlx::Array& w, float eps) {
  std::vector<int32_t> shape = w.shape();
  size_t n = 1;  // a weight with no dimensions is one element
  for (int32_t d : shape) n *= static_cast<size_t>(d);
  std::vector<float> ones(n, 1.0f);
  std::vector<uint8_t> bytes(n * sizeof(float));
  std::memcpy(bytes.data(), ones.data(), bytes.size());
  mlx::Array ones_f32 = TRY(mlx::Array::from_bytes(bytes, shape, mlx::Dtype::F32));
  // The ones take w's element type before the add, so a Bf16 weight is not widened to F32.
  mlx::Array ones_typed = TRY(ones_f32.astype(w.dtype(), mlx::Device::Cpu));
  mlx::Array shifted = TRY(mlx::ops::arith::add(ones_typed, w, mlx::Device::Cpu));
  return RmsNorm{std::move(shifted), eps};
}

Result<mlx::Array> RmsNorm::forward(const mlx::Array& x, mlx::Device device) const {
  return mlx::fast_ops::rms_norm(x, weight ? &*weight : nullptr, eps, device);
}

Result<std::pair<mlx::Array, mlx::Array>> RmsNorm::forward_residual(const mlx::Array& h, const mlx::Array& delta,
                                                                   mlx::Device device) const {
  // The joined call is used only for two float arrays of equal shape; other inputs, such as ones
  // that need broadcasting, take the two steps below.
  if (mlx::is_float(h.dtype()) && mlx::is_float(delta.dtype()) && h.shape() == delta.shape())
    return mlx::fast_ops::add_rms_norm(h, delta, weight ? &*weight : nullptr, eps, device);
  mlx::Array sum = TRY(mlx::ops::arith::add(h, delta, device));
  mlx::Array normed = TRY(forward(sum, device));
  // The unnormalized sum comes first, so the caller can carry it on as the residual.
  return std::pair(std::move(sum), std::move(normed));
}

Result<mlx::Array> RmsNorm::forward_rotated(const mlx::Array& heads, const Rotation& rotation, int32_t offset,
                                            mlx::Device device) const {
  return norm_rotated(heads, weight ? &*weight : nullptr, eps, rotation, offset, device);
}

Result<mlx::Array> norm_rotated(const mlx::Array& heads, const mlx::Array* weight, float eps,
                                const Rotation& rotation, int32_t offset, mlx::Device device) {
  // Explicit frequencies take precedence, and rotation.base is then not read.
  if (rotation.freqs != nullptr)
    return mlx::fast_ops::rms_norm_rope_with_freqs(heads, weight, eps, rotation.dims, offset, *rotation.freqs, device);
  return mlx::fast_ops::rms_norm_rope(heads, weight, eps, rotation.dims, offset, rotation.base, device);
}

}  // namespace tessel::models::layers
