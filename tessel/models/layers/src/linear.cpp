#include "tessel/models/layers/linear.h"

#include "tessel/mlx/ops.h"

namespace tessel::models::layers {

Result<mlx::Array> Linear::forward(const mlx::Array& x, mlx::Device device) const {
  if (const auto* q = std::get_if<Quantized>(&kind)) return q->matmul_transposed(x, device);
  const auto& dense = std::get<Dense>(kind);
  mlx::Array wt = TRY(dense.weight.transpose({1, 0}, device));
  return mlx::ops::matmul::matmul(x, wt, device);
}

Result<Linear> Linear::try_clone() const {
  if (const auto* q = std::get_if<Quantized>(&kind)) return Linear::quantized(TRY(q->try_clone()));
  return Linear::dense(TRY(std::get<Dense>(kind).weight.try_clone()));
}

}  // namespace tessel::models::layers
