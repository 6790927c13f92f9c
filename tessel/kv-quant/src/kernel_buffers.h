#pragma once
// Checked access to a launch's buffers for the CPU implementations of the codec kernels. A
// launch whose grid, types or sizes do not fit the kernel throws (the launch's error) before
// anything is written, so no implementation reads or writes past a buffer.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/half.h"
#include "tessel/mlx/metal_kernel.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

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

#if defined(__AVX2__)
// Eight values as bfloat16 with f32_to_bf16's rounding and NaN rule, in their int32 lanes.
inline __m256i bf16_lanes(__m256 v) {
  const __m256i u = _mm256_castps_si256(v);
  const __m256i nan = _mm256_cmpgt_epi32(_mm256_and_si256(u, _mm256_set1_epi32(0x7fffffff)), _mm256_set1_epi32(0x7f800000));
  const __m256i bias = _mm256_add_epi32(_mm256_set1_epi32(0x7fff), _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1)));
  const __m256i rounded = _mm256_srli_epi32(_mm256_add_epi32(u, bias), 16);
  const __m256i quiet = _mm256_or_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(0x40));
  return _mm256_blendv_epi8(rounded, quiet, nan);
}
#endif

// out[0..n) = values, n a multiple of 16, each converted as store_value converts it. A decode
// kernel's output is a whole store written once and read after the launch: the bf16 and f32
// forms write 32-byte aligned rows past the cache, sparing the reads of the lines they replace.
inline void store_values(float* out, const float* values, int64_t n) {
#if defined(__AVX2__)
  if (reinterpret_cast<uintptr_t>(out) % 32 == 0) {
    for (int64_t i = 0; i < n; i += 8) _mm256_stream_ps(out + i, _mm256_loadu_ps(values + i));
    return;
  }
#endif
  for (int64_t i = 0; i < n; ++i) out[i] = values[i];
}
inline void store_values(Bf16Bits* out, const float* values, int64_t n) {
#if defined(__AVX2__)
  const bool aligned = reinterpret_cast<uintptr_t>(out) % 32 == 0;
  for (int64_t i = 0; i < n; i += 16) {
    const __m256i packed = _mm256_permute4x64_epi64(
        _mm256_packus_epi32(bf16_lanes(_mm256_loadu_ps(values + i)), bf16_lanes(_mm256_loadu_ps(values + i + 8))), 0xD8);
    auto* at = reinterpret_cast<__m256i*>(out + i);
    if (aligned) _mm256_stream_si256(at, packed);
    else _mm256_storeu_si256(at, packed);
  }
#else
  for (int64_t i = 0; i < n; ++i) store_value(out + i, values[i]);
#endif
}
inline void store_values(F16Bits* out, const float* values, int64_t n) {
  for (int64_t i = 0; i < n; ++i) store_value(out + i, values[i]);
}

// Makes a worker's streamed stores visible before the launch completes.
inline void stores_done() {
#if defined(__AVX2__)
  _mm_sfence();
#endif
}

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

// A float input of a kernel, f32 or bf16: bf16 rows are widened (exactly) where a piece of
// work reads them, instead of the whole array converted before the launch.
struct FloatRows {
  const float* f32 = nullptr;
  const uint16_t* bf16 = nullptr;

  FloatRows(const mlx::KernelLaunch& launch, size_t i, int64_t at_least) {
    if (i < launch.inputs.size() && launch.inputs[i].dtype == mlx::Dtype::Bf16)
      bf16 = input_of<uint16_t>(launch, i, mlx::Dtype::Bf16, at_least);
    else
      f32 = input_of<float>(launch, i, mlx::Dtype::F32, at_least);
  }

  // to[0..n) = values [at, at + n) as f32.
  void widen(int64_t at, int64_t n, float* to) const {
    for (int64_t i = 0; i < n; ++i) to[i] = common::bf16_to_f32(bf16[at + i]);
  }

  // Values [at, at + n) as f32: in place, or widened into `into`.
  const float* read(int64_t at, int64_t n, std::vector<float>& into) const {
    if (f32) return f32 + at;
    into.resize(size_t(n));
    widen(at, n, into.data());
    return into.data();
  }
};

}  // namespace tessel::kv_quant
