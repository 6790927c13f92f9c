/*
 * Checks that the no-op engine reuses its mask for a repeated size and stays unfinished after a
 * token is reported.
 */
#include <gtest/gtest.h>

#include "tessel/models/constraint/constraint.h"

namespace tessel::models {
namespace {

TEST(NoOpConstraint, CachesOneAllAllowedMaskPerSize) {
  NoOpConstraint engine;
  EXPECT_EQ(engine.debug(), "NoOpConstraint { mask: [] }");
  const auto first = engine.step_mask(5);
  const auto second = engine.step_mask(5);
  EXPECT_EQ(first.size(), 5u);
  // Equal pointers show that the second call returned the same storage.
  EXPECT_EQ(first.data(), second.data());
  for (uint8_t m : first) EXPECT_EQ(m, 1);
  EXPECT_EQ(engine.step_mask(7).size(), 7u);
  EXPECT_TRUE(engine.step_mask(0).empty());
  // The id lies beyond each size requested here, yet changes nothing.
  engine.advance(123456);
  EXPECT_FALSE(engine.finished());
  EXPECT_TRUE(engine.needs_mask());
  engine.step_mask(2);
  EXPECT_EQ(engine.debug(), "NoOpConstraint { mask: [true, true] }");
}

}  // namespace
}  // namespace tessel::models
