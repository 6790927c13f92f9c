/*
 * Normalizes the last axis to zero mean and unit variance, then applies weight and bias,
 * converting the input to f32 first so that the sums are not taken in half precision.
 */
#include "tessel/models/layers/layer_norm.h"

#include "tessel/mlx/ops.h"

namespace tessel::models::layers {

namespace ops = mlx::ops;

Result<mlx::Array> LayerNorm::forward(const mlx::Array& x, mlx::Device device) const {
  const mlx::Array xf = TRY(x.astype(mlx::Dtype::F32, device));
  if (xf.ndim() == 0) return common::fail(Error::model("LayerNorm: rank-0 input has no last axis to normalize"));
  const auto axis = static_cast<int32_t>(xf.ndim()) - 1;
  const mlx::Array inv_n = ops::arith::scalar_f32(1.0f / static_cast<float>(TRY(xf.dim(axis))));
  const mlx::Array mean = TRY(ops::arith::multiply(TRY(ops::arith::sum_axis_keepdims(xf, axis, device)), inv_n, device));
  const mlx::Array d = TRY(ops::arith::subtract(xf, mean, device));
  const mlx::Array sq = TRY(ops::arith::multiply(d, d, device));
  // The variance divides by n, not n - 1: [1, 3] has mean 2 and variance 1.
  const mlx::Array var = TRY(ops::arith::multiply(TRY(ops::arith::sum_axis_keepdims(sq, axis, device)), inv_n, device));
  // With a positive eps a constant row divides 0 by sqrt(eps), not by 0, and comes out as the
  // bias.
  const mlx::Array denom = TRY(ops::arith::sqrt(TRY(ops::arith::add(var, ops::arith::scalar_f32(eps), device)), device));
  const mlx::Array y = TRY(ops::arith::divide(d, denom, device));
  return ops::arith::add(TRY(ops::arith::multiply(y, weight, device)), bias, device);
}

}  // namespace tessel::models::layers
