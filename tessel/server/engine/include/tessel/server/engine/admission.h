#pragma once
// The GPU queue: a request takes one permit of the server's counting semaphore before it is
// generated and holds it until its generation ends, so requests queue here in arrival order
// while another generation runs. `pending` counts the requests between admission and release;
// a depth limit refuses new requests once that many are pending.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/result.h"
#include "tessel/server/async/semaphore.h"

namespace tessel::server::engine {

class GpuAdmission {
 public:
  GpuAdmission(async::Permit permit, std::shared_ptr<std::atomic<uint64_t>> pending)
      : permit_(std::move(permit)), pending_(std::move(pending)) {}
  GpuAdmission(GpuAdmission&&) noexcept = default;
  GpuAdmission& operator=(GpuAdmission&& other) noexcept;
  GpuAdmission(const GpuAdmission&) = delete;
  GpuAdmission& operator=(const GpuAdmission&) = delete;
  // Decrements `pending` (never below 0), then returns the permit.
  ~GpuAdmission() { release(); }

 private:
  void release();

  std::optional<async::Permit> permit_;
  std::shared_ptr<std::atomic<uint64_t>> pending_;
};

struct Admitted {
  GpuAdmission admission;
  uint64_t pending_at_admit = 0;  // pending after this request's increment
  uint64_t queue_wait_ms = 0;
};

enum class AdmitRefusal : uint8_t {
  QueueFull,  // max_queue_depth requests already pending
  Closed,     // the queue was shut down while waiting
  TimedOut,   // the wait's deadline passed first
  Cancelled,  // the wait's token was cancelled (the client went away)
};

// Waits within `wait` for a permit. max_queue_depth 0 means no limit. The depth test and the
// increment are two atomic steps, so under concurrent admissions the bound is approximate.
common::Result<Admitted, AdmitRefusal> admit_request(async::Semaphore& gpu_queue,
                                                     const std::shared_ptr<std::atomic<uint64_t>>& pending,
                                                     uint64_t max_queue_depth,
                                                     const async::Wait& wait = async::Wait::forever());

}  // namespace tessel::server::engine
