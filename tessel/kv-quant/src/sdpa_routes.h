#pragma once
// The attention paths of the cache types that attend over their own layouts (the affine types
// and the k8v4 flash buffers), tried by the attention entries before the standard path.

#include <optional>
#include <string_view>
#include <utility>

#include "tessel/kv-quant/sdpa.h"

namespace tessel::kv_quant {

template <class T>
struct Routed {
  T value;
  const char* path;  // the path name of the debug record
};

// The step's output when the cache's type took the step, else nothing (the cache unchanged).
Result<std::optional<Routed<mlx::Array>>> route_quantized_step(KvCache& cache, const mlx::Array& queries,
                                                               const mlx::Array& keys, const mlx::Array& values,
                                                               std::string_view mask_mode, const mlx::Array* mask,
                                                               float scale, mlx::Device device);
// The same for a shared-KV producer (scale 1.0): its output and the share.
Result<std::optional<Routed<std::pair<mlx::Array, SharedKv>>>> route_quantized_shared_step(
    KvCache& cache, const mlx::Array& queries, const mlx::Array& keys, const mlx::Array& values,
    std::string_view mask_mode, const mlx::Array* mask, mlx::Device device);

}  // namespace tessel::kv_quant
