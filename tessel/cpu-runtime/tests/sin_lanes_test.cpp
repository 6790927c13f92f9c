// sin over f32 arrays: the lane-wise path within a few ulp of std::sin wherever it is taken, and
// std::sin itself past its range; zeros, infinities and NaN as std::sin gives them.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "tcr-dtype.h"
#include "tcr-kernels.h"
#include "tcr-tensor.h"

namespace tessel::tcr::detail {
namespace {

std::vector<float> sin_of(const std::vector<float>& x) {
  Tensor t = new_tensor(DT::F32, {int64_t(x.size())});
  std::copy(x.begin(), x.end(), t.ptr<float>());
  Tensor y = unary(UnaryOp::Sin, t);
  return std::vector<float>(y.ptr<float>(), y.ptr<float>() + x.size());
}

TEST(SinLanesTest, AgreesWithTheLibrarySine) {
  struct Case {
    const char* name;
    float lo, hi;
    double tolerance;
  };
  const Case cases[] = {
      {"one period", -3.5f, 3.5f, 3e-7},
      {"snake arguments", -60.0f, 60.0f, 5e-7},
      {"rotary positions", -8192.0f, 8192.0f, 2e-6},
      {"past the lane range (library path)", 9000.0f, 1e6f, 0.0},
  };
  std::mt19937 rng(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uniform_real_distribution<float> uniform(c.lo, c.hi);
    std::vector<float> x(10007);
    for (float& v : x) v = uniform(rng);
    const std::vector<float> y = sin_of(x);
    for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], std::sin(x[i]), c.tolerance) << "sin(" << x[i] << ")";
  }
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> special = sin_of({0.0f, -0.0f, 1.5707964f, 3.1415927f, inf, std::nanf("")});
  EXPECT_EQ(special[0], 0.0f);
  EXPECT_TRUE(std::signbit(special[1]));
  EXPECT_NEAR(special[2], 1.0f, 1e-7);
  EXPECT_NEAR(special[3], std::sin(3.1415927f), 1e-7);
  EXPECT_TRUE(std::isnan(special[4]));
  EXPECT_TRUE(std::isnan(special[5]));
}

}  // namespace
}  // namespace tessel::tcr::detail
