/*
 * Computes the SwiGLU product through a compiled closure fetched from a process-wide cache,
 * compiling it on the first use of an element type and device. Later calls with the same pair
 * reuse it whatever the layer.
 */
#include "tessel/models/qwen3/kernels.h"

#include "tessel/mlx/ops.h"
#include "tessel/models/layers/closure_cache.h"
#include "tessel/models/layers/mlp.h"

namespace tessel::models::qwen3 {
namespace {

layers::ClosureCache<layers::DtypeDeviceKey>& swiglu_cache() {
  static layers::ClosureCache<layers::DtypeDeviceKey> cache;
  return cache;
}

}  // namespace

Result<mlx::Array> swiglu(const mlx::Array& gate, const mlx::Array& up, mlx::Device device) {
  // The key is taken from gate alone, and shapes are not part of it. The device is captured by
  // value because the closure outlives this call.
  auto closure = TRY(swiglu_cache().get_or_compile({gate.dtype(), device}, [device]() {
    return layers::compile_host_function(
        [device](std::vector<mlx::Array> in) -> Result<std::vector<mlx::Array>> {
          if (in.size() != 2) {
            return common::fail(Error::mlx("swiglu_fused closure: expected 2 inputs (gate, up), got " +
                                           std::to_string(in.size())));
          }
          std::vector<mlx::Array> out;
          out.push_back(TRY(layers::silu_times(in[0], in[1], device)));
          return out;
        },
        "swiglu");
  }));
  auto out = TRY(closure->apply({&gate, &up}));
  if (out.empty()) return common::fail(Error::mlx("swiglu_fused: closure returned no outputs"));
  return std::move(out[0]);
}

size_t swiglu_cache_size() { return swiglu_cache().size(); }

}  // namespace tessel::models::qwen3
