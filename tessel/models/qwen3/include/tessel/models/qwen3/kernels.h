#pragma once
// The SwiGLU block of the Qwen3 layer as a compiled closure, one per element type and device,
// kept for the process and shared by every layer and model. The q/k norms are the shared
// compiled block of layers/fused.h.

#include <cstddef>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::models::qwen3 {

// silu(gate) * up.
Result<mlx::Array> swiglu(const mlx::Array& gate, const mlx::Array& up, mlx::Device device);

// Closures compiled so far (for tests).
size_t swiglu_cache_size();

}  // namespace tessel::models::qwen3
