/*
 * Computes log(1 + e^x) as max(x, 0) + log1p(exp(-|x|)): the exponent is never positive, so a
 * large x cannot overflow; x = 100 gives 100 plus a vanishing tail.
 */
#include "tessel/models/layers/activation.h"

#include "tessel/mlx/ops.h"

namespace tessel::models::layers {
namespace ops = mlx::ops;

Result<mlx::Array> softplus(const mlx::Array& x, mlx::Device device) {
  const mlx::Array zero = TRY(ops::arith::scalar_f32(0.0f).astype(x.dtype(), device));
  mlx::Array neg = TRY(ops::arith::negative(x, device));
  mlx::Array neg_abs = TRY(ops::arith::negative(TRY(ops::shape::maximum(x, neg, device)), device));
  mlx::Array tail = TRY(ops::arith::log1p(TRY(ops::arith::exp(neg_abs, device)), device));
  return ops::arith::add(TRY(ops::shape::maximum(x, zero, device)), tail, device);
}

}  // namespace tessel::models::layers
