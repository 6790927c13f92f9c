#pragma once
// Helpers the model tests share: the host floats of an array and a comparison of logits
// relative to the largest expected magnitude.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <vector>

#include "tessel/mlx/array.h"
#include "testkit/all_close.h"

namespace logit_checks {

inline std::vector<float> host_floats(const tessel::mlx::Array& logits) {
  auto f = logits.astype(tessel::mlx::Dtype::F32, tessel::mlx::Device::Cpu);
  EXPECT_TRUE(f.ok());
  auto bytes = f->to_bytes();
  EXPECT_TRUE(bytes.ok());
  std::vector<float> out(bytes->size() / 4);
  std::memcpy(out.data(), bytes->data(), bytes->size());
  return out;
}

// The values of an I32 array (token ids).
inline std::vector<int32_t> host_i32(const tessel::mlx::Array& ids) {
  auto bytes = ids.to_bytes();
  EXPECT_TRUE(bytes.ok());
  std::vector<int32_t> out(bytes->size() / 4);
  std::memcpy(out.data(), bytes->data(), bytes->size());
  return out;
}

// Every logit within `tol` of the largest expected magnitude (a NaN or infinity anywhere fails).
inline void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tol) {
  float scale = 1e-6f;
  for (float w : want) scale = std::max(scale, std::fabs(w));
  EXPECT_TRUE(testkit::all_close(got, want, {.absolute = double(tol) * scale})) << "logits";
}

// Runs the prompt and then a decode step per entry of steps (0 stands for the prompt itself)
// through two models, each with its own caches, and expects exactly the same logits at every
// step. The caches leave prefill after the prompt.
template <class Model, class Caches>
void expect_same_logits_per_step(const Model& got_model, Caches& got_caches, const Model& want_model,
                                 Caches& want_caches, std::vector<uint32_t> ids, std::initializer_list<uint32_t> steps) {
  constexpr auto kCpu = tessel::mlx::Device::Cpu;
  std::span<const uint32_t> step_ids(ids);
  for (uint32_t next : steps) {
    if (next != 0) {
      ids.push_back(next);
      step_ids = std::span<const uint32_t>(&ids.back(), 1);
    }
    auto got = got_model.forward_seq_with_cache(step_ids, &got_caches, kCpu);
    auto want = want_model.forward_seq_with_cache(step_ids, &want_caches, kCpu);
    ASSERT_TRUE(got.ok() && want.ok());
    EXPECT_EQ(host_floats(*got), host_floats(*want)) << "at " << ids.size() << " tokens";
    if (next == 0) {
      for (auto& c : got_caches) ASSERT_TRUE(c.exit_prefill(kCpu).ok());
      for (auto& c : want_caches) ASSERT_TRUE(c.exit_prefill(kCpu).ok());
    }
  }
}

}  // namespace logit_checks
