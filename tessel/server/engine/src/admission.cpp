/*
 * Takes a request past the queue depth limit and through the wait for a GPU permit, and gives both
 * back when its admission ends. admit_request raises the shared pending counter, waits on the
 * semaphore, and on success hands permit and counter to a GpuAdmission. From then on release()
 * lowers the count, so the counter covers requests that hold a permit as well as those still
 * waiting.
 */
#include "tessel/server/engine/admission.h"

#include <chrono>
#include <string>

#include "common/log.h"

namespace tessel::server::engine {
namespace {

constexpr const char* kTarget = "tessel_server::engine::generator";

// Decrements without going below 0; returns the value after.
uint64_t decrement_floor_zero(std::atomic<uint64_t>& counter) {
  uint64_t current = counter.load(std::memory_order_acquire);
  // A failed exchange reloads current, so the loop retries with the fresh value or stops at 0.
  // After a successful one current still holds the old value: a counter of 3 becomes 2 and 2 is
  // returned, while 0 stays 0.
  while (current > 0 && !counter.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) {
  }
  return current > 0 ? current - 1 : 0;
}

}  // namespace

GpuAdmission& GpuAdmission::operator=(GpuAdmission&& other) noexcept {
  if (this != &other) {
    // The admission held so far is given back first; overwriting pending_ without this would leave
    // its count raised for good.
    release();
    permit_ = std::move(other.permit_);
    pending_ = std::move(other.pending_);
    gave_way_ = other.gave_way_;
    may_give_way_ = other.may_give_way_;
  }
  return *this;
}

void GpuAdmission::release() {
  // pending_ marks a live admission: a released or moved-from one returns here, so its count is
  // given back once.
  if (!pending_) return;
  // The count drops before the permit is freed, so a waiter woken by that permit no longer finds
  // this request counted.
  const uint64_t after = decrement_floor_zero(*pending_);
  if (common::log_enabled(common::LogLevel::Trace)) {
    common::log(common::LogLevel::Trace, kTarget, "C5: GpuAdmission dropped — permit released, pending decremented",
                {{"gpu_pending_after", std::to_string(after)}});
  }
  permit_.reset();
  pending_.reset();
}

common::Result<Admitted, AdmitRefusal> admit_request(async::Semaphore& gpu_queue,
                                                     const std::shared_ptr<std::atomic<uint64_t>>& pending,
                                                     uint64_t max_queue_depth, const async::Wait& wait,
                                                     RequestPriority priority) {
  // A depth of 0 means no limit. With a depth of 4, a count of 3 lets the request in as the
  // fourth, and a count of 4 refuses it before anything is counted.
  if (max_queue_depth != 0 && pending->load(std::memory_order_acquire) >= max_queue_depth) {
    common::log(common::LogLevel::Warn, kTarget, "C5: admission rejected — server queue full (429)",
                {{"max_queue_depth", std::to_string(max_queue_depth)}});
    return common::fail(AdmitRefusal::QueueFull);
  }
  const uint64_t pending_at_admit = pending->fetch_add(1, std::memory_order_acq_rel) + 1;
  const auto start = std::chrono::steady_clock::now();
  const common::CancelFlag gave_way;
  const bool interactive = priority == RequestPriority::interactive;
  auto permit = gpu_queue.acquire(wait, async::Queueing{interactive, interactive ? std::nullopt
                                                                                  : std::optional(gave_way)});
  if (!permit.ok()) {
    // No GpuAdmission exists yet to lower the count, so a failed wait undoes its own increment
    // here.
    decrement_floor_zero(*pending);
    switch (permit.error()) {
      case async::AcquireError::Closed:
        common::log(common::LogLevel::Warn, kTarget, "C5: gpu_queue semaphore closed during acquire — rejecting");
        return common::fail(AdmitRefusal::Closed);
      case async::AcquireError::TimedOut: return common::fail(AdmitRefusal::TimedOut);
      case async::AcquireError::Cancelled: return common::fail(AdmitRefusal::Cancelled);
    }
    return common::fail(AdmitRefusal::Closed);
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
  // Only a request that is not interactive gave its flag to the queue, and its admission is marked
  // to match. The wait is cut to whole milliseconds, so 0.9 ms is reported as 0.
  return Admitted{GpuAdmission(std::move(permit).value(), pending, gave_way, !interactive), pending_at_admit,
                  ms > 0 ? static_cast<uint64_t>(ms) : 0};
}

}  // namespace tessel::server::engine
