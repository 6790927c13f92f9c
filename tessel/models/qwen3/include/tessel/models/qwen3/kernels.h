#pragma once
// The two elementwise blocks of the Qwen3 layer as compiled closures, one per element type,
// device (and epsilon), kept for the process and shared by every layer and model.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <utility>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/mlx/compile.h"

namespace tessel::models::qwen3 {

struct SwigluKey {
  mlx::Dtype dtype;
  mlx::Device device;
  friend bool operator<(const SwigluKey& a, const SwigluKey& b) {
    return std::pair(a.dtype, a.device) < std::pair(b.dtype, b.device);
  }
};

struct QkNormKey {
  mlx::Dtype dtype;
  mlx::Device device;
  uint32_t eps_bits;
  friend bool operator<(const QkNormKey& a, const QkNormKey& b) {
    return std::tuple(a.dtype, a.device, a.eps_bits) < std::tuple(b.dtype, b.device, b.eps_bits);
  }
};

Result<std::shared_ptr<const mlx::Closure>> swiglu_get_or_compile(SwigluKey key);
Result<std::shared_ptr<const mlx::Closure>> qk_norm_get_or_compile(QkNormKey key);

// silu(gate) * up.
Result<mlx::Array> swiglu(const mlx::Array& gate, const mlx::Array& up, mlx::Device device);
// The RMS norms of q and k over their last axis with their own weights.
Result<std::pair<mlx::Array, mlx::Array>> qk_norm_fused(const mlx::Array& q, const mlx::Array& k,
                                                        const mlx::Array& q_weight, const mlx::Array& k_weight,
                                                        float eps, mlx::Device device);

// Closures compiled so far (for tests).
size_t swiglu_cache_size();
size_t qk_norm_cache_size();

}  // namespace tessel::models::qwen3
