#include "../src/fast_math.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quarry::bert {
namespace {

TEST(FastMath, StaysCloseToTheLibrary) {
  double erf_error = 0, exp_error = 0;
  for (float x = -10.0f; x < 10.0f; x += 1e-3f)
    erf_error = std::max(erf_error, std::fabs(fast_erf(x) - std::erf(static_cast<double>(x))));
  for (float x = -87.0f; x < 88.0f; x += 1e-2f)
    exp_error = std::max(exp_error, std::fabs(fast_exp(x) / std::exp(static_cast<double>(x)) - 1.0));
  EXPECT_LT(erf_error, 1e-6);
  EXPECT_LT(exp_error, 1e-6);
  EXPECT_LT(fast_exp(-1000.0f), 1e-37f);
  EXPECT_EQ(gelu(0.0f), 0.0f);
  EXPECT_NEAR(gelu(1.0f), 0.8413447460685429, 1e-6);
}

}  // namespace
}  // namespace quarry::bert
