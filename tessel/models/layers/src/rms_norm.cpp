#include "tessel/models/layers/rms_norm.h"

#include "tessel/mlx/fast.h"

namespace tessel::models::layers {

Result<mlx::Array> RmsNorm::forward(const mlx::Array& x, mlx::Device device) const {
  return mlx::fast_ops::rms_norm(x, weight ? &*weight : nullptr, eps, device);
}

}  // namespace tessel::models::layers
