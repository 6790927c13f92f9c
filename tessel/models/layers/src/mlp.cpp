#include "tessel/models/layers/mlp.h"

#include "tessel/mlx/ops.h"
#include "tessel/models/layers/fused.h"

namespace tessel::models::layers {

Result<mlx::Array> gated_activation(MlpActivation activation, const mlx::Array& gate_out, const mlx::Array& up_out,
                                    mlx::Device device) {
  if (activation == MlpActivation::GeluTanh) return geglu_fused(gate_out, up_out, device);
  mlx::Array a = TRY(mlx::ops::activation::silu(gate_out, device));
  return mlx::ops::arith::multiply(a, up_out, device);
}

Result<mlx::Array> Mlp::forward(const mlx::Array& x, mlx::Device device) const {
  mlx::Array g = TRY(gate.forward(x, device));
  mlx::Array u = TRY(up.forward(x, device));
  return down.forward(TRY(gated_activation(activation, g, u, device)), device);
}

}  // namespace tessel::models::layers
