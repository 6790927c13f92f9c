/*
 * Refuses requests predicted to take too long, and steers two load settings, the queue depth and
 * the prefill chunk, from measured step times. record_step feeds two regressors, one for the time
 * to the first token and one for the spacing after it. check_admission judges a request from both,
 * while tick judges the server from the spacing alone and writes an event for each evaluation. The
 * regressors and overload counters are shared between callers and the tick thread under mutex_.
 * spawn_controller_task starts that thread, and dropping its handle stops it.
 */
#include "tessel/server/admission/controller.h"

#include <algorithm>
#include <cmath>

#include "common/enum_rows.h"
#include "common/float_format.h"
#include "common/log.h"
#include "tessel/core/warning_window.h"
#include "tessel/models/family/family.h"
#include "tessel/models/prefill_chunk/prefill_chunk.h"
#include "tessel/server/async/timer.h"

namespace tessel::server::admission {
namespace {

constexpr const char* kTarget = "tessel_server::admission";

struct ReasonRow {
  DecisionReason reason;
  std::string_view text;
};

// as_str looks reasons up here, so a new DecisionReason needs a row. The texts end up in logs and
// in the op column of events, where a changed spelling breaks queries on them.
constexpr ReasonRow kReasonRows[] = {
    {DecisionReason::AdmissionDisabled, "admission_disabled"},
    {DecisionReason::InsufficientData, "admission_insufficient_data"},
    {DecisionReason::NoChange, "admission_no_change"},
    {DecisionReason::ScaleDown, "admission_scale_down"},
    {DecisionReason::ScaleUp, "admission_scale_up"},
    {DecisionReason::Anticipatory503, "admission_anticipatory_503"},
};
static_assert(common::rows_cover_enum(kReasonRows, &ReasonRow::reason));

std::string num(double value) { return common::format_f64(value); }
std::string num(uint64_t value) { return std::to_string(value); }

void log(common::LogLevel level, std::string message, std::vector<common::LogField> fields) {
  if (level < common::min_log_level()) return;
  common::log(level, kTarget, std::move(message), std::move(fields));
}

size_t clamp_chunk(size_t chunk) { return std::clamp(chunk, kMinPrefillChunk, kMaxPrefillChunk); }

}  // namespace

std::string_view as_str(DecisionReason reason) { return common::row_of(kReasonRows, reason).text; }

// An architecture that find does not know gives an empty view, as "MistralForCausalLM" does, not
// an error.
std::string_view model_type_for_architecture(std::string_view architecture) {
  const auto named = models::family::find(architecture);
  if (!named) return {};
  return named->family->model_type;
}

// The starting depth is clamped, so 0 starts at 1 and 300 at 256. Setting last_evaluation_ to the
// present puts the first evaluation one full gate after construction. A caller's chunk cell is
// written later by move_prefill_chunk, so it must outlive the controller.
AdmissionController::AdmissionController(ControllerSettings settings, const async::Clock& clock,
                                         std::atomic<size_t>* prefill_chunk)
    : settings_(std::move(settings)),
      clock_(clock),
      prefill_chunk_(prefill_chunk ? *prefill_chunk : models::prefill_chunk_override()),
      depth_(std::clamp(settings_.max_queue_depth, kMinQueueDepth, kMaxQueueDepth)),
      last_evaluation_(clock.now()),
      queue_depth_(depth_.load()) {}

// Call with mutex_ held. Refused requests bring no new samples, so without this ageing a
// controller that refuses everything would go on doing so.
void AdmissionController::forget_stale_locked(async::TimePoint now) {
  const async::TimePoint cutoff = now - kSampleMaxAge;
  ttft_.forget_before(cutoff);
  itl_.forget_before(cutoff);
}

std::optional<DecisionReason> AdmissionController::check_admission(uint64_t prompt_tokens, uint64_t current_kv_bytes,
                                                                   uint64_t max_tokens) {
  std::unique_lock lock(mutex_);
  forget_stale_locked(clock_.now());
  const auto est_ttft = ttft_.predict(prompt_tokens, current_kv_bytes);
  const auto est_itl = itl_.predict(prompt_tokens, current_kv_bytes);
  // Both estimates are needed. Steps with a single token feed ttft_ but not itl_, so one window
  // can be full while the other is still short; the request is then admitted.
  if (!est_ttft || !est_itl) {
    const size_t window = std::min(ttft_.size(), itl_.size());
    lock.unlock();
    log(common::LogLevel::Debug, "admission_ctrl: insufficient_data — pass-through",
        {{"window", num(uint64_t{window})}, {"min_required", num(uint64_t{Regressor::kMinSamples})}});
    return std::nullopt;
  }
  lock.unlock();
  // Like with like: the whole request as predicted against the whole request as targeted.
  const double tokens = static_cast<double>(max_tokens);
  // With 5000 ms to the first token, 20 ms spacing and 10 tokens, est is 5200 against 2 × (500 +
  // 10 × 50) = 2000, a refusal. With 4096 tokens it is 86920 against 410600, and the request
  // passes.
  const double est = *est_ttft + tokens * *est_itl;
  const double threshold = kRefusalFactor * (static_cast<double>(settings_.step_target_ms) +
                                             tokens * static_cast<double>(settings_.itl_target_ms));
  // Written as a negation so that a NaN estimate admits, as does one exactly on the threshold.
  if (!(est > threshold)) return std::nullopt;
  log(common::LogLevel::Warn, "admission_ctrl: anticipatory 503 — est end-to-end step exceeds 2× step target",
      {{"est_step_ms", num(est)},
       {"step_threshold", num(threshold)},
       {"prompt_tokens", num(prompt_tokens)},
       {"current_kv_bytes", num(current_kv_bytes)},
       {"max_tokens", num(max_tokens)},
       {"reason", std::string(as_str(DecisionReason::Anticipatory503))}});
  return DecisionReason::Anticipatory503;
}

void AdmissionController::record_step(const StepMetrics& step) {
  const double a = static_cast<double>(step.prompt_tokens);
  const double b = static_cast<double>(step.decode_kv_bytes);
  std::lock_guard lock(mutex_);
  // Read under the lock so that samples enter in time order, which forget_before relies on.
  const async::TimePoint now = clock_.now();
  forget_stale_locked(now);
  ttft_.push(a, b, static_cast<double>(step.ttft_ms), now);
  // Spacing needs at least two decode steps; the 0 of a one-token answer would pull the estimate
  // down. One NaN or infinity would spoil the sums until its sample left the window.
  if (step.decode_steps >= 2 && std::isfinite(step.itl_ms) && step.itl_ms >= 0) itl_.push(a, b, step.itl_ms, now);
}

// Counts spacing samples, the ones evaluate_locked needs, so it can stay at 3 while ttft_ holds
// 13.
size_t AdmissionController::window() const {
  std::lock_guard lock(mutex_);
  return itl_.size();
}

// Call with mutex_ held. An empty result means that the gate has not passed yet, which differs
// from an evaluation that found too little data.
std::optional<AdmissionController::Evaluation> AdmissionController::evaluate_locked(async::TimePoint now) {
  if (now < last_evaluation_ || now - last_evaluation_ < kEvaluationGate) return std::nullopt;
  // Moved before the sample count is checked, so an evaluation without enough data also waits a
  // full gate for the next.
  last_evaluation_ = now;
  forget_stale_locked(now);
  const size_t window = itl_.size();
  if (window < Regressor::kMinSamples) {
    log(common::LogLevel::Debug, "admission_ctrl tick: insufficient_data — no adjustment",
        {{"window", num(uint64_t{window})}});
    // NaN stands for "no estimate"; tick keeps it away from the chunk logic and the event shows it
    // as 0. The depth and the overload count stay as they were.
    return Evaluation{DecisionReason::InsufficientData, queue_depth_, window, std::nan("")};
  }
  const Regressor::Means means = itl_.means();
  // A least-squares fit passes through its own means, so this stays close to the average spacing,
  // apart from the fractions that the casts drop.
  const double est_itl =
      itl_.predict(static_cast<uint64_t>(means.a), static_cast<uint64_t>(means.b)).value_or(means.y);
  const double target = static_cast<double>(settings_.itl_target_ms);
  DecisionReason reason = DecisionReason::NoChange;
  if (est_itl > target) {
    ++overload_ticks_;
    // A cut takes kHoldTicks overloads in a row: at a target of 50, estimates of 60, 60, 60 take
    // depth 3 to 2 on the third. The test for 2 keeps the depth from reaching 0; at depth 1 the
    // count just goes on rising.
    if (queue_depth_ >= 2 && overload_ticks_ >= kHoldTicks) {
      const uint64_t before = queue_depth_--;
      overload_ticks_ = 0;
      reason = DecisionReason::ScaleDown;
      log(common::LogLevel::Info, "admission_ctrl tick: scale_down",
          {{"est_itl", num(est_itl)}, {"itl_target", num(target)}, {"depth_before", num(before)},
           {"new_depth", num(queue_depth_)}, {"reason", std::string(as_str(reason))}});
    } else {
      log(common::LogLevel::Debug, "admission_ctrl tick: no_change (overload, hold gate)",
          {{"est_itl", num(est_itl)}, {"itl_target", num(target)}, {"overload_ticks", num(overload_ticks_)},
           {"hold_required", num(kHoldTicks)}});
    }
  } else {
    // One evaluation at or below the target restarts the count, so 60, 60, 45, 60 cuts nothing.
    overload_ticks_ = 0;
    // Growing needs no hold. With a target of 50 the bound is 40: an estimate of 30 raises the
    // depth, while 40 to 50 leaves it alone, which keeps it from swinging.
    if (est_itl < kDeadband * target && queue_depth_ < kMaxQueueDepth) {
      const uint64_t before = queue_depth_++;
      reason = DecisionReason::ScaleUp;
      log(common::LogLevel::Info, "admission_ctrl tick: scale_up",
          {{"est_itl", num(est_itl)}, {"itl_target", num(target)}, {"depth_before", num(before)},
           {"new_depth", num(queue_depth_)}, {"reason", std::string(as_str(reason))}});
    } else {
      log(common::LogLevel::Debug, "admission_ctrl tick: no_change", {{"est_itl", num(est_itl)}, {"itl_target", num(target)}});
    }
  }
  depth_.store(queue_depth_, std::memory_order_release);
  return Evaluation{reason, queue_depth_, window, est_itl};
}

void AdmissionController::tick() {
  std::optional<Evaluation> evaluation;
  {
    std::lock_guard lock(mutex_);
    evaluation = evaluate_locked(clock_.now());
  }
  // From here on mutex_ is free: the event write does not hold up check_admission, and
  // move_prefill_chunk can take the same mutex itself.
  if (!evaluation) return;
  const bool measured = evaluation->reason != DecisionReason::InsufficientData;
  write_tick_event_unlocked(settings_.recorder, evaluation->depth, evaluation->window, evaluation->reason,
                            evaluation->est_itl_ms, measured ? static_cast<double>(settings_.itl_target_ms) : std::nan(""));
  if (measured && settings_.adaptive_prefill_chunk) move_prefill_chunk(evaluation->est_itl_ms);
}

void AdmissionController::move_prefill_chunk(double est_itl) {
  const double target = static_cast<double>(settings_.itl_target_ms);
  std::unique_lock lock(mutex_);
  const size_t pinned = prefill_chunk_.load(std::memory_order_acquire);
  // A cell of 0 means no override, so the model type's own size is the base: for qwen3, 256 grows
  // to 384. Once a move is stored, later ones start from the stored value.
  const size_t cur = pinned != 0 ? pinned : models::prefill_chunk_for(settings_.model_type);
  std::optional<size_t> next;
  std::string_view reason = "prefill_chunk_hold";
  if (est_itl > target) {
    ++chunk_overload_ticks_;
    // This count is separate from overload_ticks_, so the depth and the chunk each keep their own
    // hold.
    if (chunk_overload_ticks_ >= kHoldTicks && cur > kMinPrefillChunk) {
      // Halving stops at the minimum: 40 becomes 32, not 20.
      next = clamp_chunk(std::max(cur / 2, kMinPrefillChunk));
      chunk_overload_ticks_ = 0;
      reason = "prefill_chunk_lower";
    }
  } else {
    chunk_overload_ticks_ = 0;
    if (est_itl < kDeadband * target && cur < kMaxPrefillChunk) {
      // Grows by half up to the maximum: 1500 would give 2250 and is stored as 2048.
      next = clamp_chunk(std::min(cur + cur / 2, kMaxPrefillChunk));
      reason = "prefill_chunk_raise";
    }
  }
  lock.unlock();
  if (next) {
    prefill_chunk_.store(*next, std::memory_order_release);
    log(common::LogLevel::Info,
        reason == "prefill_chunk_lower" ? "admission_ctrl: prefill_chunk lowered" : "admission_ctrl: prefill_chunk raised",
        {{"est_itl", num(est_itl)}, {"itl_target", num(target)}, {"old_chunk", num(uint64_t{cur})},
         {"new_chunk", num(uint64_t{*next})}, {"reason", std::string(reason)}});
  }
  log(common::LogLevel::Debug, "admission_ctrl: prefill_chunk tick",
      {{"reason", std::string(reason)}, {"current_chunk", num(uint64_t{cur})}});
}

void write_tick_event_unlocked(const std::shared_ptr<metrics::EventRecorder>& recorder, uint64_t depth,
                               uint64_t window, DecisionReason reason, double est_itl_ms, double itl_target_ms) {
  if (!recorder) return;
  // JSON has no NaN or infinity, so a missing figure is written as 0; the reason tells it apart
  // from a real 0.
  const double est = std::isfinite(est_itl_ms) ? est_itl_ms : 0.0;
  const double target = std::isfinite(itl_target_ms) ? itl_target_ms : 0.0;
  const std::string_view reason_text = as_str(reason);
  std::string notes = "{\"depth\":" + std::to_string(depth) + ",\"est_itl_ms\":" + common::format_f64(est) +
                      ",\"itl_target_ms\":" + common::format_f64(target) + ",\"window\":" + std::to_string(window) +
                      ",\"reason\":\"" + std::string(reason_text) + "\"}";
  metrics::EventRecord event;
  event.model_path = "server";
  event.quant_mode = "n/a";
  event.stage = "admission_ctrl";
  event.op = reason_text;
  event.value_unit = "ms";
  event.value = est;
  event.notes = notes;
  // A failed write costs the event and leaves a warning; the tick carries on and the depth already
  // set stands.
  if (auto written = recorder->record(event); !written.ok()) {
    const std::string error = written.error().message();
    warning_window::warn(kTarget, "admission_ctrl: events-table write failed", error, {{"error", error}});
  }
}

// The thread shares ownership of the controller but holds the clock by reference, so the clock
// must outlive this handle.
AdmissionHandle::AdmissionHandle(std::shared_ptr<AdmissionController> controller, const async::Clock& clock) {
  thread_ = std::thread([controller = std::move(controller), &clock, stop = stop_] {
    log(common::LogLevel::Info, "admission controller tick task started",
        {{"tick_interval_ms", num(uint64_t{static_cast<uint64_t>(kEvaluationGate.count())})}});
    // The ticker runs more often than the controller evaluates; ticks inside the gate return
    // without an event.
    async::Ticker ticker(kTickInterval, clock);
    while (ticker.tick(stop)) controller->tick();
  });
}

AdmissionHandle::~AdmissionHandle() {
  // Cancel must come before join, or join would wait on a loop that has no reason to end.
  stop_.cancel();
  if (thread_.joinable()) thread_.join();
}

SpawnedController spawn_controller_task(ControllerSettings settings, const async::Clock& clock) {
  auto controller = std::make_shared<AdmissionController>(std::move(settings), clock);
  // The handle gets its own shared pointer here, before the local one is moved into the result.
  // Dropping the task ends the ticking, but the controller can still be used.
  auto task = std::make_shared<AdmissionHandle>(controller, clock);
  return {std::move(controller), std::move(task)};
}

}  // namespace tessel::server::admission
