#pragma once
// The GPU queue: a request takes one permit of the server's counting semaphore before it is
// generated and holds it until its generation ends, so requests queue here in arrival order
// while another generation runs. `pending` counts the requests between admission and release;
// a depth limit refuses new requests once that many are pending.
//
// An interactive request (someone waits on its answer) goes ahead of every standard one and,
// when a standard generation holds the permit, asks it to stop: that generation's admission
// then reports `gave_way`, its run ends at its next step, and its caller answers that the
// request gave way.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/result.h"
#include "tessel/server/async/semaphore.h"

namespace tessel::server::engine {

enum class RequestPriority : uint8_t { standard, interactive };

class GpuAdmission {
 public:
  GpuAdmission(async::Permit permit, std::shared_ptr<std::atomic<uint64_t>> pending,
               common::CancelFlag gave_way = {}, bool may_give_way = false)
      : permit_(std::move(permit)),
        pending_(std::move(pending)),
        gave_way_(std::move(gave_way)),
        may_give_way_(may_give_way) {}
  GpuAdmission(GpuAdmission&&) noexcept = default;
  GpuAdmission& operator=(GpuAdmission&& other) noexcept;
  GpuAdmission(const GpuAdmission&) = delete;
  GpuAdmission& operator=(const GpuAdmission&) = delete;
  // Decrements `pending` (never below 0), then returns the permit.
  ~GpuAdmission() { release(); }

  // Cancelled when an interactive request needs the permit this generation holds.
  const common::CancelFlag& gave_way() const { return gave_way_; }
  // Whether an interactive request may ask this generation to give way (a standard one).
  bool may_give_way() const { return may_give_way_; }

 private:
  void release();

  std::optional<async::Permit> permit_;
  std::shared_ptr<std::atomic<uint64_t>> pending_;
  common::CancelFlag gave_way_;
  bool may_give_way_ = false;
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
                                                     const async::Wait& wait = async::Wait::forever(),
                                                     RequestPriority priority = RequestPriority::standard);

}  // namespace tessel::server::engine
