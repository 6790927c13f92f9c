#pragma once
// The adaptive admission controller (--adaptive-admission). It learns from finished requests,
// streaming and blocking alike, how long the time to first token and the time between tokens
// are as functions of the prompt length and the KV-cache size, and uses the two fits to
//   - refuse, before it queues, a request whose whole predicted time (first token plus
//     max_tokens tokens) exceeds twice the whole-request target built from the same two
//     targets (the "anticipatory 503");
//   - move the effective GPU queue depth one step down after three overloaded evaluations in a
//     row, or one step up when the inter-token estimate is below 80 % of its target (1..256);
//   - with --adaptive-prefill-chunk, halve the process-wide prefill chunk after three
//     overloaded evaluations, or grow it by half under light load (32..2048).
// An evaluation runs at most every 5 s on a 1-second tick. Samples older than a minute are
// forgotten, so a server that refused everything under load (and so learned nothing new)
// admits again once its window has aged out.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tessel/metrics/events.h"
#include "tessel/server/admission/regressor.h"
#include "tessel/server/async/cancel.h"
#include "tessel/server/async/clock.h"

namespace tessel::server::admission {

inline constexpr uint64_t kMinQueueDepth = 1;
inline constexpr uint64_t kMaxQueueDepth = 256;
inline constexpr size_t kMinPrefillChunk = 32;
inline constexpr size_t kMaxPrefillChunk = 2048;
inline constexpr uint64_t kHoldTicks = 3;         // overloaded evaluations in a row before stepping down
inline constexpr double kDeadband = 0.8;          // step up only below this share of the target
inline constexpr double kRefusalFactor = 2.0;     // refuse above this multiple of the whole-request target
inline constexpr auto kTickInterval = std::chrono::seconds(1);
inline constexpr auto kEvaluationGate = std::chrono::milliseconds(5000);
inline constexpr auto kSampleMaxAge = std::chrono::seconds(60);

enum class DecisionReason : uint8_t {
  AdmissionDisabled,
  InsufficientData,
  NoChange,
  ScaleDown,
  ScaleUp,
  Anticipatory503,
  Count,  // the number of reasons
};

// "admission_disabled", "admission_insufficient_data", ..., "admission_anticipatory_503".
std::string_view as_str(DecisionReason reason);

// The prefill-chunk table's name of a config.json architecture (its family row's model type,
// "qwen3" and the like); empty for an architecture no family row names.
std::string_view model_type_for_architecture(std::string_view architecture);

struct ControllerSettings {
  std::string model_type;         // the prefill-chunk table's name ("qwen3", "gemma4" ...); may be empty
  uint64_t step_target_ms = 500;  // --step-target-ms: time to first token
  uint64_t itl_target_ms = 50;    // --itl-target-ms: time between tokens
  uint64_t max_queue_depth = 64;  // --max-queue-depth: the starting depth, clamped to 1..256
  bool adaptive_prefill_chunk = false;
  std::shared_ptr<metrics::EventRecorder> recorder;  // where evaluations are written; may be empty
};

// What a handler reports once a generation has finished, streaming or not.
struct StepMetrics {
  uint64_t prompt_tokens = 0;
  uint64_t decode_kv_bytes = 0;  // the model's KV-cache bytes after the generation
  uint64_t ttft_ms = 0;          // from the request's arrival to its first token
  double itl_ms = 0;             // mean time between generated tokens
  uint64_t decode_steps = 0;     // tokens generated; below 2 there is no time between tokens to learn
  uint64_t queue_depth = 0;      // for the handler's own log
  uint64_t queue_wait_ms = 0;    // for the handler's own log
};

class AdmissionController {
 public:
  // `prefill_chunk` is the cell the chunk stage moves (the process-wide override by default).
  explicit AdmissionController(ControllerSettings settings, const async::Clock& clock = async::system_clock(),
                               std::atomic<size_t>* prefill_chunk = nullptr);
  AdmissionController(const AdmissionController&) = delete;
  AdmissionController& operator=(const AdmissionController&) = delete;

  // Before a request queues: nothing when it is admitted, else the refusal reason
  // (Anticipatory503). `max_tokens` is the request's generation budget.
  std::optional<DecisionReason> check_admission(uint64_t prompt_tokens, uint64_t current_kv_bytes,
                                                uint64_t max_tokens);
  void record_step(const StepMetrics& step);

  // The effective GPU queue depth, for the queue admission of every generation.
  uint64_t queue_depth() const { return depth_.load(std::memory_order_acquire); }

  // One tick of the 1-second timer: an evaluation when 5 s have passed since the last one.
  void tick();

  // Samples currently in the time-between-tokens window (the window the evaluations report).
  size_t window() const;

 private:
  struct Evaluation {
    DecisionReason reason;
    uint64_t depth;
    size_t window;
    double est_itl_ms;
  };
  void forget_stale_locked(async::TimePoint now);
  std::optional<Evaluation> evaluate_locked(async::TimePoint now);
  void move_prefill_chunk(double est_itl_ms);

  const ControllerSettings settings_;
  const async::Clock& clock_;
  std::atomic<size_t>& prefill_chunk_;
  std::atomic<uint64_t> depth_;  // mirrors queue_depth_ for lock-free readers

  mutable std::mutex mutex_;  // guards everything below
  Regressor ttft_;
  Regressor itl_;
  async::TimePoint last_evaluation_;
  uint64_t queue_depth_;
  uint64_t overload_ticks_ = 0;
  uint64_t chunk_overload_ticks_ = 0;
};

// Owner of the controller's tick thread; dropping the last reference stops the thread.
class AdmissionHandle {
 public:
  AdmissionHandle(std::shared_ptr<AdmissionController> controller, const async::Clock& clock);
  ~AdmissionHandle();
  AdmissionHandle(const AdmissionHandle&) = delete;
  AdmissionHandle& operator=(const AdmissionHandle&) = delete;

 private:
  common::CancelFlag stop_;
  std::thread thread_;
};

struct SpawnedController {
  std::shared_ptr<AdmissionController> controller;
  std::shared_ptr<AdmissionHandle> task;
};

// Creates the controller and starts its tick thread; both go into the application state.
SpawnedController spawn_controller_task(ControllerSettings settings, const async::Clock& clock = async::system_clock());

// Writes one evaluation to the events table; nothing without a recorder. A failed write is
// logged and otherwise ignored.
void write_tick_event_unlocked(const std::shared_ptr<metrics::EventRecorder>& recorder, uint64_t depth,
                               uint64_t window, DecisionReason reason, double est_itl_ms, double itl_target_ms);

}  // namespace tessel::server::admission
