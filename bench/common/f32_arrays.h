#pragma once
// Random f32 arrays for the encoder benchmarks, and the speed of the plain matrix product they
// are measured against.

#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <vector>

#include "bench/common/median_time.h"
#include "tessel/mlx/ops.h"

namespace bench {

// The value, or the error on stderr and exit 1.
template <typename T>
T checked(tessel::Result<T> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "failed: %s\n", r.error().display().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

inline tessel::mlx::Array f32_array(const std::vector<float>& values, const std::vector<int32_t>& shape) {
  return checked(tessel::mlx::Array::from_bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(float)), shape,
      tessel::mlx::Dtype::F32));
}

// Uniform in [-spread, spread].
inline tessel::mlx::Array random_f32(const std::vector<int32_t>& shape, float spread, std::mt19937& random) {
  size_t n = 1;
  for (int32_t d : shape) n *= static_cast<size_t>(d);
  std::uniform_real_distribution<float> dist(-spread, spread);
  std::vector<float> values(n);
  for (float& v : values) v = dist(random);
  return f32_array(values, shape);
}

inline tessel::mlx::Array ones_f32(int32_t n) { return f32_array(std::vector<float>(static_cast<size_t>(n), 1.0f), {n}); }

inline tessel::mlx::Array clone(const tessel::mlx::Array& a) { return checked(a.try_clone()); }

// Median seconds of x [m, k] times the transposed weight [n, k], as the encoders' linears run it.
inline double linear_seconds(int32_t m, int32_t k, int32_t n, int repeats) {
  using tessel::mlx::Device;
  std::mt19937 random(9);
  const tessel::mlx::Array x = random_f32({m, k}, 1.0f, random);
  const tessel::mlx::Array w = random_f32({n, k}, 1.0f, random);
  return median_seconds(repeats, [&] {
    const tessel::mlx::Array wt = checked(w.transpose({1, 0}, Device::Gpu));
    (void)checked(tessel::mlx::ops::matmul::matmul(x, wt, Device::Gpu)).eval();
  });
}

}  // namespace bench
