/*
 * Compares fast_erf and fast_exp with the double-precision library over dense sweeps, and gelu at
 * two points.
 */
#include "../src/fast_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "testkit/all_close.h"

namespace quarry::bert {
namespace {

TEST(FastMath, StaysCloseToTheLibrary) {
  std::vector<double> erf_got, erf_want, exp_got, exp_want;
  for (float x = -10.0f; x < 10.0f; x += 1e-3f) {
    erf_got.push_back(fast_erf(x));
    erf_want.push_back(std::erf(static_cast<double>(x)));
  }
  // The sweep stays within float range: e^88 is about 1.65e38, below the float maximum of about
  // 3.4e38.
  for (float x = -87.0f; x < 88.0f; x += 1e-2f) {
    exp_got.push_back(fast_exp(x));
    exp_want.push_back(std::exp(static_cast<double>(x)));
  }
  EXPECT_TRUE(testkit::all_close(erf_got, erf_want, {.absolute = 1e-6}));
  EXPECT_TRUE(testkit::all_close(exp_got, exp_want, {.relative = 1e-6}));
  EXPECT_LT(fast_exp(-1000.0f), 1e-37f);
  EXPECT_EQ(gelu(0.0f), 0.0f);
  EXPECT_NEAR(gelu(1.0f), 0.8413447460685429, 1e-6);
}

}  // namespace
}  // namespace quarry::bert
