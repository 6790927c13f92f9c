/*
 * Tests the fit of a grid of evenly spaced codes to a group of floats, and the mapping of a value
 * to its code. Each group is fitted, coded and decoded again, and the result is compared with the
 * input. The scale may have either sign, so the checks use its magnitude or hold for both
 * directions.
 */
#include "common/affine_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace common::affine {
namespace {

float decoded(const GroupGrid& grid, uint32_t code) { return grid.bias + static_cast<float>(code) * grid.scale; }

TEST(AffineFit, TheEdgeOfLargerMagnitudeDecodesExactly) {
  struct Case {
    const char* name;
    std::vector<float> values;
    float levels;
    float edge;
  };
  const Case cases[] = {
      {"negative edge", {-3.0f, -1.25f, 0.5f, 1.0f}, 15.0f, -3.0f},
      {"positive edge", {-0.5f, 0.25f, 2.0f, 7.5f}, 15.0f, 7.5f},
      {"equal values", {0.75f, 0.75f, 0.75f, 0.75f}, 3.0f, 0.75f},
      {"a NaN passed over", {NAN, -2.0f, 1.0f, 0.5f}, 255.0f, -2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GroupGrid grid = fit_group(c.values.data(), c.values.size(), c.levels);
    // Equal values have no range, yet they too must give a usable step.
    ASSERT_TRUE(std::isfinite(grid.scale) && grid.scale != 0.0f);
    bool edge_found = false;
    for (float v : c.values) {
      if (std::isnan(v)) {
        EXPECT_EQ(code_on(grid, v, c.levels), 0u);
        continue;
      }
      const uint32_t code = code_on(grid, v, c.levels);
      EXPECT_LE(code, static_cast<uint32_t>(c.levels));
      // Every value is within half a step of its code.
      EXPECT_LE(std::fabs(decoded(grid, code) - v), std::fabs(grid.scale) * 0.5f + 1e-6f);
      if (v == c.edge) {
        edge_found = true;
        EXPECT_EQ(decoded(grid, code), c.edge);
      }
    }
    // Fails a case whose edge is not among its values, where the exact comparison would otherwise
    // never run.
    EXPECT_TRUE(edge_found);
  }
}

TEST(AffineFit, CodesOffTheGridAreHeldToItsEnds) {
  const float values[] = {0.0f, 1.0f, 2.0f, 3.0f};
  const GroupGrid grid = fit_group(values, 4, 3.0f);
  // Which end gets code 0 depends on the sign of the scale, but the two ends are 0 and 3 either
  // way, so their sum is 3.
  EXPECT_EQ(code_on(grid, 100.0f, 3.0f) + code_on(grid, -100.0f, 3.0f), 3u);
  EXPECT_EQ(code_on(grid, INFINITY, 3.0f) + code_on(grid, -INFINITY, 3.0f), 3u);
}

}  // namespace
}  // namespace common::affine
