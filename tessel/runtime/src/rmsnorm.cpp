/*
 * Builds F32 ones in w's shape, casts them to w's element type and adds w on the CPU device, with
 * TRY passing a failure on.
 */
#include "tessel/runtime/rmsnorm.h"

#include <cstring>
#include <vector>

#include "tessel/mlx/ops.h"

namespace tessel::runtime {

Result<RmsNormShifted> RmsNormShifted::from_weight(const mlx::Array& w, float eps) {
  std::vector<int32_t> shape = w.shape();
  size_t n = 1;  // a weight with no dimensions is one element
  for (int32_t d : shape) n *= static_cast<size_t>(d);
  std::vector<float> ones(n, 1.0f);
  std::vector<uint8_t> bytes(n * sizeof(float));
  std::memcpy(bytes.data(), ones.data(), bytes.size());
  mlx::Array ones_f32 = TRY(mlx::Array::from_bytes(bytes, shape, mlx::Dtype::F32));
  // Casting before the add keeps F32 ones from widening the sum of, say, a half-precision w.
  mlx::Array ones_typed = TRY(ones_f32.astype(w.dtype(), mlx::Device::Cpu));
  mlx::Array shifted = TRY(mlx::ops::arith::add(ones_typed, w, mlx::Device::Cpu));
  return RmsNormShifted{std::move(shifted), eps};
}

}  // namespace tessel::runtime
