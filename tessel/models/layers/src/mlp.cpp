#include "tessel/models/layers/mlp.h"

#include "tessel/mlx/ops.h"
#include "tessel/models/layers/fused.h"

namespace tessel::models::layers {

Result<mlx::Array> Mlp::forward(const mlx::Array& x, mlx::Device device) const {
  mlx::Array g = TRY(gate.forward(x, device));
  mlx::Array u = TRY(up.forward(x, device));
  if (activation == MlpActivation::GeluTanh) return down.forward(TRY(geglu_fused(g, u, device)), device);
  mlx::Array a = TRY(mlx::ops::activation::silu(g, device));
  mlx::Array h = TRY(mlx::ops::arith::multiply(a, u, device));
  return down.forward(h, device);
}

}  // namespace tessel::models::layers
