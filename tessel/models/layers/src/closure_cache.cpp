/*
 * Compiles host functions into shapeless closures and checks how many arrays a closure gave back,
 * turning either failure into an error that carries the caller's label.
 */
#include "tessel/models/layers/closure_cache.h"

namespace tessel::models::layers {

Result<mlx::Closure> compile_host_function(mlx::HostFunction fn, const char* what) {
  auto compiled = mlx::compile_shapeless(mlx::HostClosure(std::move(fn)));
  if (!compiled.ok()) {
    return common::fail(Error::mlx(std::string(what) + " compile_shapeless: " + compiled.error().display()));
  }
  return std::move(compiled).value();
}

Result<std::vector<mlx::Array>> expect_outputs(std::vector<mlx::Array> outputs, size_t want, const char* what) {
  // Callers index the vector right after this check, so a short result has to stop here.
  if (outputs.size() == want) return outputs;
  return common::fail(Error::mlx(std::string(what) + ": expected " + std::to_string(want) +
                                 (want == 1 ? " output, got " : " outputs, got ") + std::to_string(outputs.size())));
}

}  // namespace tessel::models::layers
