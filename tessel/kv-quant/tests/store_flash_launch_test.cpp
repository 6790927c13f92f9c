// The store flash kernel's launch: however many threads it is given, and in whatever order its
// jobs run, each query head's output keeps the same bits.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "attention/store_flash.h"
#include "tessel/mlx/metal_kernel.h"

namespace {

using tessel::mlx::Dtype;
using tessel::mlx::KernelBuffer;
using tessel::mlx::KernelLaunch;
using tessel::kv_quant::run_store_flash;
using tessel::kv_quant::store_flash_block;

struct Shape {
  int32_t q_heads, kv_heads, positions, dim, v_bits, q8_group;
};

// Random codes and scales for every slot, a query per head; out holds the launch's output.
struct Inputs {
  std::vector<float> q, k_scales, v_scales, out;
  std::vector<uint32_t> k_codes, v_codes, params;
};

Inputs inputs_of(const Shape& s, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f), scale(0.002f, 0.02f);
  std::uniform_int_distribution<uint32_t> word;
  const int64_t slots = int64_t(s.positions) * s.kv_heads;
  Inputs in;
  in.q.resize(size_t(s.q_heads) * s.dim);
  for (float& x : in.q) x = unit(random);
  in.k_codes.resize(size_t(slots * s.dim / 4));
  for (uint32_t& w : in.k_codes) w = word(random);
  in.k_scales.resize(size_t(slots * s.dim / s.q8_group));
  for (float& x : in.k_scales) x = scale(random);
  in.v_codes.resize(size_t(slots * s.dim / (s.v_bits == 8 ? 4 : 8)));
  for (uint32_t& w : in.v_codes) w = word(random);
  in.v_scales.resize(size_t(s.v_bits == 8 ? slots * s.dim / s.q8_group : slots * s.dim / 32));
  for (float& x : in.v_scales) x = scale(random);
  const int32_t block = store_flash_block(s.positions);
  const float softmax_scale = 0.125f;
  uint32_t scale_bits;
  std::memcpy(&scale_bits, &softmax_scale, 4);
  in.params = {uint32_t(s.q_heads), uint32_t(s.kv_heads), uint32_t(s.positions), uint32_t(s.dim),
               uint32_t((s.positions + block - 1) / block), uint32_t(s.v_bits), uint32_t(block), scale_bits,
               uint32_t(s.q8_group)};
  in.out.assign(in.q.size(), 0.0f);
  return in;
}

template <class T>
KernelBuffer buffer(Dtype dtype, std::vector<T>& v) {
  return KernelBuffer{dtype, {int64_t(v.size())}, v.data()};
}

// One launch over `threads` threads whose pool runs the jobs one at a time, last first.
std::vector<float> launched(Inputs in, const Shape& s, int threads) {
  KernelLaunch launch;
  launch.inputs = {buffer(Dtype::F32, in.q),       buffer(Dtype::U32, in.k_codes), buffer(Dtype::F32, in.k_scales),
                   buffer(Dtype::U32, in.v_codes), buffer(Dtype::F32, in.v_scales), buffer(Dtype::U32, in.params)};
  launch.outputs = {buffer(Dtype::F32, in.out)};
  launch.grid = {s.q_heads * 32, 1, 1};
  launch.thread_group = {32, 1, 1};
  launch.threads = threads;
  auto backwards = [](int64_t n, int64_t, const std::function<void(int64_t, int64_t)>& fn) {
    for (int64_t i = n - 1; i >= 0; --i) fn(i, i + 1);
  };
  launch.pool = backwards;
  launch.independent_pool = backwards;
  run_store_flash(launch);
  return in.out;
}

TEST(StoreFlashLaunch, EveryThreadCountGivesTheSameBits) {
  const Shape shapes[] = {
      {16, 8, 300, 128, 8, 128},  // Qwen3-0.6B's heads over a short cache, q8 values
      {16, 8, 300, 128, 4, 128},  // the same with 4-bit turbo values
      {6, 3, 130, 64, 8, 64},     // three heads of 64, one q8 group a row
      {9, 3, 131, 64, 4, 64},     // three query heads to each of three KV heads (SmolLM2-135M)
      {8, 1, 700, 256, 8, 128},   // one KV head of 256
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(::testing::Message() << s.q_heads << "q/" << s.kv_heads << "kv heads of " << s.dim << ", "
                                      << s.positions << " positions, " << s.v_bits << "-bit values");
    const Inputs in = inputs_of(s, 11 + uint32_t(s.dim));
    const std::vector<float> one = launched(in, s, 1);
    bool any_nonzero = false;
    for (float x : one) {
      ASSERT_TRUE(std::isfinite(x));
      any_nonzero = any_nonzero || x != 0.0f;
    }
    EXPECT_TRUE(any_nonzero);
    for (int threads : {2, 4, 15}) {
      const std::vector<float> many = launched(in, s, threads);
      ASSERT_EQ(many.size(), one.size());
      EXPECT_EQ(std::memcmp(many.data(), one.data(), one.size() * sizeof(float)), 0) << threads << " threads";
    }
  }
}

}  // namespace
