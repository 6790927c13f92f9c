#pragma once
// Float elements of the buffers a kernel's CPU implementation receives (F32, F16 or Bf16), read
// and written as f32.

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "common/half.h"
#include "tessel/mlx/metal_kernel.h"

namespace tessel::models::layers {

// count elements of b from element `at`, as f32; throws for a non-float buffer.
inline void load_f32(const mlx::KernelBuffer& b, int64_t at, int64_t count, float* out) {
  switch (b.dtype) {
    case mlx::Dtype::F32:
      std::memcpy(out, static_cast<const float*>(b.data) + at, static_cast<size_t>(count) * 4);
      return;
    case mlx::Dtype::F16: {
      const auto* p = static_cast<const uint16_t*>(b.data) + at;
      for (int64_t i = 0; i < count; ++i) out[i] = common::f16_to_f32(p[i]);
      return;
    }
    case mlx::Dtype::Bf16: {
      const auto* p = static_cast<const uint16_t*>(b.data) + at;
      for (int64_t i = 0; i < count; ++i) out[i] = common::bf16_to_f32(p[i]);
      return;
    }
    default: throw std::runtime_error("kernel buffer: unsupported element type");
  }
}

inline float load_f32(const mlx::KernelBuffer& b, int64_t at) {
  float v;
  load_f32(b, at, 1, &v);
  return v;
}

// Element `at` of b set to v, rounded to b's type; throws for a non-float buffer.
inline void store_f32(const mlx::KernelBuffer& b, int64_t at, float v) {
  switch (b.dtype) {
    case mlx::Dtype::F32: static_cast<float*>(b.data)[at] = v; return;
    case mlx::Dtype::F16: static_cast<uint16_t*>(b.data)[at] = common::f32_to_f16(v); return;
    case mlx::Dtype::Bf16: static_cast<uint16_t*>(b.data)[at] = common::f32_to_bf16(v); return;
    default: throw std::runtime_error("kernel buffer: unsupported element type");
  }
}

}  // namespace tessel::models::layers
