#pragma once
// Result checks for tests: a failure is asserted before its error is read, so a result that
// unexpectedly holds a value fails the test with a message rather than aborting the program.

#include <gtest/gtest.h>

#include <utility>

// Binds `name` to the error of `expr`; when expr succeeded the test fails and stops here.
#define ASSERT_ERROR_AND_MOVE(name, expr)                                           \
  auto name##_result = (expr);                                                      \
  ASSERT_FALSE(name##_result.ok()) << #expr " succeeded where it should have failed"; \
  auto name = std::move(name##_result).error()
