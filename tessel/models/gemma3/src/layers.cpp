/*
 * Adds a residual to a layer's output without letting half-precision sums overflow. The addition
 * is compiled once per element type and device, kept in a process-wide cache, and applied from
 * there on later calls.
 */
#include "tessel/models/gemma3/layers.h"

#include "tessel/mlx/ops.h"
#include "tessel/models/layers/closure_cache.h"

namespace tessel::models::gemma3 {
namespace {

namespace ops = mlx::ops;

// The largest finite f16 value.
constexpr float kF16Max = 65504.0f;

// A function-local static: built on first use and shared by every model in the process.
layers::ClosureCache<layers::DtypeDeviceKey>& clip_residual_cache() {
  static layers::ClosureCache<layers::DtypeDeviceKey> cache;
  return cache;
}

// x + y; for f16 inputs the sum of their f32 values clipped to the f16 range.
Result<std::vector<mlx::Array>> clip_residual_body(std::vector<mlx::Array> in, mlx::Device device) {
  if (in.size() != 2) {
    return common::fail(
        Error::mlx("clip_residual_fused closure: expected 2 inputs (x, y), got " + std::to_string(in.size())));
  }
  std::vector<mlx::Array> out;
  // The element type is judged by the first input alone, the residual, which is also the one in
  // the cache key.
  if (in[0].dtype() != mlx::Dtype::F16) {
    out.push_back(TRY(ops::arith::add(in[0], in[1], device)));
    return out;
  }
  // Both inputs are widened before the addition, since an f16 sum would already be infinite when
  // clipped. For example 60000 + 10000 gives 70000 in f32, which is clipped to 65504 and then fits
  // f16 again.
  mlx::Array x = TRY(in[0].astype(mlx::Dtype::F32, device));
  mlx::Array y = TRY(in[1].astype(mlx::Dtype::F32, device));
  mlx::Array sum = TRY(ops::arith::add(x, y, device));
  const mlx::Array low = ops::arith::scalar_f32(-kF16Max);
  const mlx::Array high = ops::arith::scalar_f32(kF16Max);
  mlx::Array clipped = TRY(ops::arith::clip(sum, low, high, device));
  out.push_back(TRY(clipped.astype(mlx::Dtype::F16, device)));
  return out;
}

}  // namespace

Result<mlx::Array> clip_residual_fused(const mlx::Array& residual, const mlx::Array& h, mlx::Device device) {
  // The body branches on the element type and captures the device, so both belong in the key.
  auto closure = TRY(clip_residual_cache().get_or_compile({residual.dtype(), device}, [device]() {
    return layers::compile_host_function(
        [device](std::vector<mlx::Array> in) { return clip_residual_body(std::move(in), device); }, "clip_residual");
  }));
  auto out = TRY(layers::expect_outputs(TRY(closure->apply({&residual, &h})), 1, "clip_residual_fused"));
  return std::move(out[0]);
}

size_t clip_residual_cache_size() { return clip_residual_cache().size(); }

}  // namespace tessel::models::gemma3
