#include "tessel/models/layers/mlp.h"

#include "tessel/mlx/ops.h"

namespace tessel::models::layers {

Result<mlx::Array> Mlp::forward(const mlx::Array& x, mlx::Device device) const {
  mlx::Array g = TRY(gate.forward(x, device));
  mlx::Array a = activation == MlpActivation::Silu ? TRY(mlx::ops::activation::silu(g, device))
                                                   : TRY(mlx::ops::activation::gelu_tanh(g, device));
  mlx::Array u = TRY(up.forward(x, device));
  mlx::Array h = TRY(mlx::ops::arith::multiply(a, u, device));
  return down.forward(h, device);
}

}  // namespace tessel::models::layers
