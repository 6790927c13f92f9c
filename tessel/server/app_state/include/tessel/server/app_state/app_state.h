#pragma once
// AppState: the one record every handler and middleware of the server receives. Copies are
// cheap and share every service (shared pointers); plain settings are copied by value and never
// change after start-up. Each module that owns a service adds its member here.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "tessel/metrics/events.h"
#include "tessel/server/async/blocking_pool.h"
#include "tessel/server/async/clock.h"

namespace tessel::server {

// Lifetime API error counts by category, in the order the metrics report them.
enum class ApiError : uint8_t {
  BadRequest,
  ContextOverflow,
  NotFound,
  OomLoad,
  OomKvCache,
  OomMidStream,
  Timeout,
  Upstream,
  Internal,
  RateLimit,
  AdmissionSla503,
};
inline constexpr size_t kApiErrorCount = static_cast<size_t>(ApiError::AdmissionSla503) + 1;

// The label of a category ("bad_request", ...).
std::string_view api_error_label(ApiError category);

class ApiErrorCounters {
 public:
  void add(ApiError category) { counts_[index(category)].fetch_add(1, std::memory_order_relaxed); }
  uint64_t get(ApiError category) const { return counts_[index(category)].load(std::memory_order_relaxed); }

 private:
  static size_t index(ApiError category) { return static_cast<size_t>(category); }
  std::array<std::atomic<uint64_t>, kApiErrorCount> counts_{};
};

struct AppState {
  // Shared services.
  std::shared_ptr<ApiErrorCounters> errors = std::make_shared<ApiErrorCounters>();
  std::shared_ptr<metrics::EventRecorder> event_recorder;  // absent: nothing is recorded
  std::shared_ptr<async::BlockingPool> blocking = std::make_shared<async::BlockingPool>();
  const async::Clock* clock = &async::system_clock();  // tests hand in a manual clock

  // Plain settings.
  async::TimePoint started_at = async::system_clock().now();
  uint64_t max_timeout_secs = 600;  // a request's time limit; 0: none
};

}  // namespace tessel::server
