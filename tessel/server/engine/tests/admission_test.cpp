/*
 * Drives admit_request against a small semaphore and a shared pending counter, and checks both
 * after each outcome: admitted, timed out, refused as full, closed. An admitted request holds one
 * permit and one pending count until its admission object is destroyed, while a refused one leaves
 * the counter as it found it. The depth limit is compared with the pending counter, not with the
 * free permits, and a limit of 0 turns it off.
 */
#include "tessel/server/engine/admission.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/log.h"

namespace tessel::server::engine {
namespace {

using Pending = std::shared_ptr<std::atomic<uint64_t>>;

Pending pending_counter(uint64_t value = 0) { return std::make_shared<std::atomic<uint64_t>>(value); }

TEST(AdmitRequest, APermitIsHeldUntilTheAdmissionIsDropped) {
  async::Semaphore queue(1);
  auto pending = pending_counter();
  {
    auto first = admit_request(queue, pending, 0);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->pending_at_admit, 1u);
    EXPECT_EQ(pending->load(), 1u);
    EXPECT_EQ(queue.available(), 0u);
    // No depth limit: the next request waits for the permit, here within a short deadline.
    auto second = admit_request(queue, pending, 0, async::Wait::after(std::chrono::milliseconds(20)));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), AdmitRefusal::TimedOut);
    EXPECT_EQ(pending->load(), 1u) << "a request that gave up is no longer pending";
  }
  EXPECT_EQ(pending->load(), 0u);
  EXPECT_EQ(queue.available(), 1u);
}

TEST(AdmitRequest, AFullQueueRefusesAtOnce) {
  async::Semaphore queue(1);
  // The permit is still free, so only the depth check can refuse: 2 pending against a limit of 2.
  auto pending = pending_counter(2);  // two requests already between admission and release
  common::LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  auto refused = admit_request(queue, pending, 2);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), AdmitRefusal::QueueFull);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(pending->load(), 2u);
  const auto warned = logs.find("C5: admission rejected — server queue full (429)");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("max_queue_depth"), "2");
}

TEST(AdmitRequest, AClosedQueueRejectsWaiters) {
  // With no permit to hand out, the request can only end through the close.
  async::Semaphore queue(0);
  auto pending = pending_counter();
  common::LogCapture logs;
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.close();
  });
  auto refused = admit_request(queue, pending, 0);
  closer.join();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), AdmitRefusal::Closed);
  EXPECT_EQ(pending->load(), 0u);
  EXPECT_TRUE(logs.contains(common::LogLevel::Warn, "C5: gpu_queue semaphore closed during acquire — rejecting"));
}

TEST(GpuAdmission, ReleaseNeverTakesPendingBelowZeroAndStillReturnsThePermit) {
  async::Semaphore queue(1);
  auto pending = pending_counter();
  auto admitted = admit_request(queue, pending, 0);
  ASSERT_TRUE(admitted.ok());
  // A plain decrement on release would now wrap the unsigned 0 to its maximum.
  pending->store(0);
  // The moved-from admission must not release as well, or two permits would come back.
  std::optional<GpuAdmission> moved(std::move(admitted->admission));
  moved.reset();
  EXPECT_EQ(pending->load(), 0u);
  EXPECT_EQ(queue.available(), 1u);
}

}  // namespace
}  // namespace tessel::server::engine
