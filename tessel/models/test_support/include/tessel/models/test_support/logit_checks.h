#pragma once
// Helpers the model tests share: the host floats of an array and a comparison of logits
// relative to the largest expected magnitude.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "tessel/mlx/array.h"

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

inline void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tol) {
  ASSERT_EQ(got.size(), want.size());
  float scale = 1e-6f;
  for (float w : want) scale = std::max(scale, std::fabs(w));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol * scale) << "logit " << i;
}

}  // namespace logit_checks
