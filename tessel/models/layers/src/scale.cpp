/*
 * Multiplies an array by a number first cast to the array's element type, so a Bf16 input is not
 * widened.
 */
#include "tessel/models/layers/scale.h"

#include "tessel/mlx/ops.h"

namespace tessel::models::layers {

Result<mlx::Array> scale_in_dtype(const mlx::Array& x, float value, mlx::Device device) {
  mlx::Array factor = TRY(mlx::ops::arith::scalar_f32(value).astype(x.dtype(), device));
  return mlx::ops::arith::multiply(x, factor, device);
}

}  // namespace tessel::models::layers
