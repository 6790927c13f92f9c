// The gated-delta step kernel at the linear-attention shape of the Qwen3.5 MoE models (16 key
// heads, 32 value heads, 128-wide heads): a decode step (T = 1) and a prefill chunk (T = 2048),
// all cores. The state (32 x 128 x 128 f32 per sequence) is read and written once per token in
// the recurrence's own terms; state_gbps counts those bytes per second. The same run measures
// the elementwise bf16 multiply of bench/tensor as the machine's streaming figure, and the
// ratio the decode step reaches of it.
//
//   gated_delta_bench [--repeats N] [--tokens T]   (--tokens: that case alone, no reference)
//
// One line per case:
//   gdn T=1 us_per_token=... state_gbps=...
//   gdn reference=multiply_bf16_4096x4096 gbps=... t1_ratio=...

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/common/median_time.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/layers/gated_delta.h"

namespace {

using namespace tessel;
using mlx::Array;
using mlx::Device;
using mlx::Dtype;

constexpr int32_t kHk = 16, kHv = 32, kDk = 128, kDv = 128;

template <class T>
void check(const Result<T>& r) {
  if (!r.ok()) {
    std::fprintf(stderr, "failed: %s\n", r.error().display().c_str());
    std::exit(1);
  }
}

Array random_array(const std::vector<int32_t>& shape, Dtype dtype, uint32_t seed, float lo, float hi) {
  size_t n = 1;
  for (int32_t d : shape) n *= static_cast<size_t>(d);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  auto a = Array::from_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), n * 4), shape,
                             Dtype::F32);
  check(a);
  if (dtype == Dtype::F32) return std::move(a).value();
  auto c = a->astype(dtype, Device::Cpu);
  check(c);
  return std::move(c).value();
}

double run_case(int32_t t, int repeats) {
  const Array q = random_array({1, t, kHk, kDk}, Dtype::Bf16, 1, -0.1f, 0.1f);
  const Array k = random_array({1, t, kHk, kDk}, Dtype::Bf16, 2, -0.1f, 0.1f);
  const Array v = random_array({1, t, kHv, kDv}, Dtype::Bf16, 3, -1.0f, 1.0f);
  const Array g = random_array({1, t, kHv}, Dtype::F32, 4, 0.9f, 1.0f);
  const Array beta = random_array({1, t, kHv}, Dtype::Bf16, 5, 0.0f, 1.0f);
  const Array state = random_array({1, kHv, kDv, kDk}, Dtype::F32, 6, -0.5f, 0.5f);
  const double s = bench::median_seconds(repeats, [&] {
    auto out = models::layers::gated_delta_step(q, k, v, g, beta, state, Device::Gpu);
    check(out);
    check(out->state.eval());
  });
  const double state_bytes = double(kHv) * kDv * kDk * 4;
  const double gbps = 2.0 * state_bytes * t / s / 1e9;
  std::printf("gdn T=%d us_per_token=%.2f state_gbps=%.1f\n", t, s * 1e6 / t, gbps);
  return gbps;
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = 0, tokens = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeats") == 0 && i + 1 < argc) {
      repeats = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--tokens") == 0 && i + 1 < argc) {
      tokens = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: gated_delta_bench [--repeats N] [--tokens T]\n");
      return 2;
    }
  }
  if (tokens > 0) {
    run_case(tokens, repeats > 0 ? repeats : 21);
    return 0;
  }
  const double t1 = run_case(1, repeats > 0 ? repeats : 201);
  run_case(2048, repeats > 0 ? repeats : 5);
  const Array a = random_array({4096, 4096}, Dtype::Bf16, 10, -1.0f, 1.0f);
  const Array b = random_array({4096, 4096}, Dtype::Bf16, 11, -1.0f, 1.0f);
  const double s = bench::median_seconds(repeats > 0 ? repeats : 21, [&] {
    auto out = mlx::ops::arith::multiply(a, b, Device::Gpu);
    check(out);
  });
  const double multiply = 3.0 * 4096 * 4096 * 2 / s / 1e9;
  std::printf("gdn reference=multiply_bf16_4096x4096 gbps=%.1f t1_ratio=%.2f goal=0.60\n", multiply, t1 / multiply);
  return 0;
}
