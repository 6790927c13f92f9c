/*
 * Tests a cancel flag shared by its copies: cancelling through one copy must wake a sleeper on
 * another and show in a stop token.
 */
#include "common/cancel_flag.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace common {
namespace {

TEST(CancelFlag, CancellingWakesASleepAtOnce) {
  CancelFlag flag;
  std::thread canceller([flag] { flag.cancel(); });
  // False means the wait was cut short by the cancel; a wait that runs its full time returns true,
  // as the next test shows.
  EXPECT_FALSE(flag.wait_for(std::chrono::hours(1)));
  canceller.join();
  EXPECT_TRUE(flag.cancelled());
}

TEST(CancelFlag, CopiesAndStopTokensShareOneFlag) {
  const CancelFlag flag;
  const CancelFlag copy = flag;
  const std::stop_token token = flag.stop_token();
  EXPECT_FALSE(token.stop_requested());
  EXPECT_TRUE(flag.wait_for(std::chrono::milliseconds(0)));
  copy.cancel();
  EXPECT_TRUE(flag.cancelled());
  EXPECT_TRUE(token.stop_requested());
  // A newly made flag has its own state, so the cancel above does not reach it.
  EXPECT_FALSE(CancelFlag().cancelled());
}

}  // namespace
}  // namespace common
