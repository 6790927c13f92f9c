#pragma once
// A RunModel that plays a script of token ids through the run's step callback the way the
// decode loop does: it stops at an end token, at the budget or when the run cancels, feeds
// forced ids next, and can end with an error, hold at a step, or report NaN logits.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "tessel/server/engine/generation_run.h"

namespace tessel::server::engine::testing {

class ScriptedModel final : public RunModel {
 public:
  std::vector<uint32_t> script;
  std::optional<size_t> fail_after;       // fail with a model error after so many tokens
  std::optional<size_t> context_full_after;  // the KV cache has no room after so many tokens
  std::optional<size_t> nan_at;           // the step at that index reports NaN logits and ends the call
  std::optional<size_t> hold_at;          // wait before this step until release()
  std::optional<models::PromptCacheStats> stats;
  uint64_t kv_bytes = 0;

  // What the last call was given and did.
  struct Seen {
    kv_quant::KvQuant kv_quant;
    uint64_t prompt_cache_slots = 0;
    std::optional<int32_t> max_ctx_override;
    size_t max_tokens = 0;
    std::optional<uint64_t> seed;
    bool constrained = false;
    bool cancelled = false;
    size_t steps = 0;
    std::vector<uint32_t> forced;
    size_t prefill_chunk_limit = 0;
  };

  Result<std::vector<models::ProbeStep>> generate(models::GenerateArgs& args,
                                                  const kv_quant::KvQuant& kv_quant) const override {
    Seen seen;
    seen.kv_quant = kv_quant;
    seen.prompt_cache_slots = args.prompt_cache_slots;
    seen.max_ctx_override = args.max_ctx_override;
    seen.max_tokens = args.max_tokens;
    seen.seed = args.sampling->seed;
    seen.constrained = args.constraint != nullptr;
    seen.prefill_chunk_limit = args.prefill_chunk_limit;
    std::vector<models::ProbeStep> steps;
    std::optional<uint32_t> forced;
    for (size_t i = 0; i < script.size() && steps.size() < args.max_tokens; ++i) {
      if (hold_at == i) wait_released();
      if (fail_after == i) {
        record(seen, steps.size());
        return common::fail(Error::model("weights went away"));
      }
      if (context_full_after == i) {
        record(seen, steps.size());
        return common::fail(Error::kv_ceiling_exceeded(4097, 4096));
      }
      models::ProbeStep step;
      step.token_id = forced.value_or(script[i]);
      if (forced) seen.forced.push_back(*forced);
      if (nan_at == i) step.nan_count = 3;
      steps.push_back(step);
      ++progress_;
      forced = (*args.on_step)(steps.back());
      const bool eos = std::find(args.eos_ids.begin(), args.eos_ids.end(), step.token_id) != args.eos_ids.end();
      if (args.cancel != nullptr && args.cancel->load()) {
        seen.cancelled = true;
        break;
      }
      if (eos || nan_at == i) break;
    }
    record(seen, steps.size());
    return steps;
  }
  std::optional<models::PromptCacheStats> cache_stats() const override { return stats; }
  uint64_t kv_cache_bytes() const override { return kv_bytes; }

  Seen last() const {
    std::lock_guard lock(mutex_);
    return seen_.value();
  }
  bool called() const {
    std::lock_guard lock(mutex_);
    return seen_.has_value();
  }
  // Steps reported to the callback so far in the running call.
  size_t progress() const { return progress_.load(); }
  // Blocks until a call waits at hold_at.
  void wait_held() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return holding_; });
  }
  void release() const {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void wait_released() const {
    std::unique_lock lock(mutex_);
    holding_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  void record(Seen seen, size_t steps) const {
    seen.steps = steps;
    std::lock_guard lock(mutex_);
    seen_ = std::move(seen);
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::optional<Seen> seen_;
  mutable bool holding_ = false;
  mutable bool released_ = false;
  mutable std::atomic<size_t> progress_{0};
};

}  // namespace tessel::server::engine::testing
