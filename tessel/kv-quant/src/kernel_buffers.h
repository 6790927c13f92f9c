#pragma once
// Checked access to a launch's buffers for the CPU implementations of the codec kernels. A
// launch whose grid, types or sizes do not fit the kernel throws (the launch's error) before
// anything is written, so no implementation reads or writes past a buffer.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/half.h"
#include "tessel/mlx/metal_kernel.h"

namespace tessel::kv_quant {

// The launch's threadgroups along x; the thread group must be `threads_per_group` wide and the
// grid a whole number of thread groups.
inline int64_t kernel_groups(const mlx::KernelLaunch& launch, int32_t threads_per_group) {
  if (launch.thread_group[0] != threads_per_group || launch.grid[0] < 0 || launch.grid[0] % threads_per_group != 0)
    throw std::runtime_error("codec kernel: grid " + std::to_string(launch.grid[0]) + " in thread groups of " +
                             std::to_string(launch.thread_group[0]) + " does not fit the kernel");
  return launch.grid[0] / threads_per_group;
}

inline const mlx::KernelBuffer& checked(const std::vector<mlx::KernelBuffer>& buffers, size_t i, mlx::Dtype dtype,
                                        int64_t at_least, const char* what) {
  if (i >= buffers.size() || buffers[i].dtype != dtype || buffers[i].size() < at_least)
    throw std::runtime_error(std::string("codec kernel: ") + what + " " + std::to_string(i) +
                             " has the wrong type or fewer than " + std::to_string(at_least) + " elements");
  return buffers[i];
}

template <class T>
const T* input_of(const mlx::KernelLaunch& launch, size_t i, mlx::Dtype dtype, int64_t at_least) {
  return static_cast<const T*>(checked(launch.inputs, i, dtype, at_least, "input").data);
}

template <class T>
T* output_of(const mlx::KernelLaunch& launch, size_t i, mlx::Dtype dtype, int64_t at_least) {
  return static_cast<T*>(checked(launch.outputs, i, dtype, at_least, "output").data);
}

// The decode kernels' element types (OutT): f32, bfloat16 or half.
struct Bf16Bits {
  uint16_t bits;
};
struct F16Bits {
  uint16_t bits;
};
inline void store_value(float* out, float v) { *out = v; }
inline void store_value(Bf16Bits* out, float v) { out->bits = common::f32_to_bf16(v); }
inline void store_value(F16Bits* out, float v) { out->bits = common::f32_to_f16(v); }

// Calls fn with output i typed by its element type, which must be the template type OutT.
template <class Fn>
void with_out_type(const mlx::KernelLaunch& launch, size_t i, int64_t count, Fn&& fn) {
  const auto wanted = launch.template_dtypes.find("OutT");
  if (i >= launch.outputs.size() || wanted == launch.template_dtypes.end() || wanted->second != launch.outputs[i].dtype)
    throw std::runtime_error("codec kernel: the output type differs from OutT");
  switch (launch.outputs[i].dtype) {
    case mlx::Dtype::F32: fn(output_of<float>(launch, i, mlx::Dtype::F32, count)); return;
    case mlx::Dtype::Bf16: fn(output_of<Bf16Bits>(launch, i, mlx::Dtype::Bf16, count)); return;
    case mlx::Dtype::F16: fn(output_of<F16Bits>(launch, i, mlx::Dtype::F16, count)); return;
    default: throw std::runtime_error("codec kernel: OutT must be float, bfloat16 or half");
  }
}

}  // namespace tessel::kv_quant
