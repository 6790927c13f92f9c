/*
 * Checks that context added at two levels ends up outermost first and that a success keeps its
 * value through with_context.
 */
#include "quarry/core/error.h"

#include <gtest/gtest.h>

namespace quarry {
namespace {

Result<int> read_number(bool ok) {
  if (!ok) return common::fail(Error("permission denied"));
  return 7;
}

Result<int> load(bool ok) {
  return with_context(read_number(ok), "could not read config file /tmp/x");
}

TEST(ErrorTest, ContextsChainOutermostFirst) {
  auto r = load(false);
  ASSERT_FALSE(r.ok());
  // Adds the third message; context() needs an rvalue, hence the move.
  auto err = std::move(r).error().context("in config file /tmp/x");
  EXPECT_EQ(err.message(), "in config file /tmp/x");
  ASSERT_EQ(err.chain().size(), 3u);
  EXPECT_EQ(err.display(), "in config file /tmp/x: could not read config file /tmp/x: permission denied");
  EXPECT_EQ(*load(true), 7);
}

}  // namespace
}  // namespace quarry
