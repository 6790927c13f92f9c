#pragma once
// AppState: the one record every handler and middleware of the server receives. Copies are
// cheap and share every service (shared pointers); plain settings are copied by value and never
// change after start-up. Each module that owns a service adds its member here.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/metrics/events.h"
#include "tessel/server/async/blocking_pool.h"
#include "tessel/server/async/clock.h"
#include "tessel/server/engine/generator.h"
#include "tessel/server/engine/types.h"
#include "tessel/server/metrics_drainer/metrics_drainer.h"

namespace tessel::server {

namespace admission {
class AdmissionController;
class AdmissionHandle;
}  // namespace admission

// A lifetime count shared by every copy of the state; starts at 0.
using Counter = std::shared_ptr<std::atomic<uint64_t>>;
inline Counter make_counter() { return std::make_shared<std::atomic<uint64_t>>(0); }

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

// One model in memory. The model lifecycle adds its own members (load and last-use instants,
// keep-alive policy and timer, decode lease, context limit).
struct LoadedModel {
  std::string id;
  std::shared_ptr<engine::Generator> generator;
};

// The models in memory, in load order. Readers take the shared lock only to copy what they
// need; loading and unloading take it exclusively.
struct LoadedModels {
  mutable std::shared_mutex lock;
  std::vector<LoadedModel> models;

  // Each model's id and generator, copied under the shared lock, so that the generators can
  // be asked outside it.
  std::vector<std::pair<std::string, std::shared_ptr<engine::Generator>>> generators() const;
};

// The time to first token of one request, in whole milliseconds.
struct TtftSample {
  std::string model_id;
  uint64_t ttft_ms = 0;
};

using TtftRing = engine::SampleRing<TtftSample>;
using ItlSample = engine::ItlSample;
using ItlRing = engine::ItlRing;

struct AppState {
  // Shared services.
  std::shared_ptr<LoadedModels> loaded_models = std::make_shared<LoadedModels>();
  std::shared_ptr<ApiErrorCounters> errors = std::make_shared<ApiErrorCounters>();
  std::shared_ptr<metrics::EventRecorder> event_recorder;  // absent: nothing is recorded
  std::shared_ptr<async::BlockingPool> blocking = std::make_shared<async::BlockingPool>();
  const async::Clock* clock = &async::system_clock();  // tests hand in a manual clock

  // The latest times to first token (pushed by the completion paths) and inter-token
  // latencies (pushed by the generators).
  std::shared_ptr<TtftRing> ttft_ring = std::make_shared<TtftRing>();
  std::shared_ptr<ItlRing> itl_ring = std::make_shared<ItlRing>();
  // The metrics drainer's sending side; without a sender when the drainer was not started.
  DrainerHandle drainer;

  // Request counts, each written once per request by the generation paths.
  Counter in_flight = make_counter();  // admitted requests that wait for or hold the GPU queue
  Counter requests_started = make_counter();
  Counter requests_completed = make_counter();
  Counter requests_failed = make_counter();
  Counter tokens_in = make_counter();   // prompt tokens of completed generations
  Counter tokens_out = make_counter();  // generated tokens

  // The adaptive admission controller and the owner of its tick thread: both present with
  // --adaptive-admission, else both absent.
  std::shared_ptr<admission::AdmissionController> admission;
  std::shared_ptr<admission::AdmissionHandle> admission_task;

  // Plain settings.
  async::TimePoint started_at = async::system_clock().now();
  uint64_t max_timeout_secs = 600;  // a request's time limit; 0: none
  uint64_t max_queue_depth = 64;    // the GPU queue bound without a controller; 0: none
};

}  // namespace tessel::server
