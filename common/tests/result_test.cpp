/*
 * Tests Result through small functions that fail on purpose. Errors start in parse_positive or
 * require_positive, pass through TRY or TRY_VOID in their callers, and arrive unchanged at the
 * test. Move-only values and errors without a default constructor are covered too.
 */
#include "common/result.h"
#include "testkit/result_checks.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using common::Result;

Result<int, std::string> parse_positive(int x) {
  if (x <= 0) return common::fail(std::string("not positive"));
  return x;
}

Result<int, std::string> doubled(int x) {
  // On failure TRY returns the error from doubled at once, so the multiplication runs on a good
  // value alone.
  int v = TRY(parse_positive(x));
  return v * 2;
}

Result<void, std::string> require_positive(int x) {
  if (x <= 0) return common::fail(std::string("bad"));
  return {};
}

Result<void, std::string> check(int x) {
  TRY_VOID(require_positive(x));
  return {};
}

TEST(Result, CarriesValueOrErrorAndPropagatesThroughTry) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto failed = doubled(-1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "not positive");
  EXPECT_EQ(failed.value_or(7), 7);
  EXPECT_TRUE(check(1).ok());
  ASSERT_ERROR_AND_MOVE(failure1, check(0));
  EXPECT_EQ(failure1, "bad");
}

TEST(Result, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>, std::string> r(std::make_unique<int>(3));
  // A unique_ptr cannot be copied, so value() is called on an rvalue to move it out.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 3);
}

// An error type with no default constructor, like the programs' own error values.
struct StrictError {
  explicit StrictError(int c) : code(c) {}
  StrictError(StrictError&&) = default;
  StrictError& operator=(StrictError&&) = default;
  int code;
};

// Returning {} has to build a success without making a StrictError, which has no default
// constructor.
Result<void, StrictError> strict_check(int x) {
  if (x < 0) return common::fail(StrictError(x));
  return {};
}

TEST(Result, VoidResultWorksWithoutDefaultConstructibleError) {
  EXPECT_TRUE(strict_check(1).ok());
  auto failed = strict_check(-3);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, -3);
}

}  // namespace
