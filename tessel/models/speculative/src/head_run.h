#pragma once
// The frame every drafter-head loop runs in: the verifier's caches and prompt prefill, the
// emitted steps, the round counters and timings, the exact rollback of a verified block, and
// the loop's start and end records.

#include <chrono>
#include <string>
#include <vector>

#include "common/log.h"
#include "tessel/models/qwen3_5_moe/linear_state_trail.h"
#include "tessel/models/speculative/drafter_loop.h"
#include "tessel/models/speculative/rollback.h"
#include "tessel/models/speculative/round_state.h"

namespace tessel::models::speculative {

class HeadRun {
 public:
  using Clock = std::chrono::steady_clock;

  // name: the loop's name, which starts its messages and records; target: the log target.
  HeadRun(std::string name, const char* target, const arch::Architecture& verifier,
          const DrafterRequest& request, mlx::Device device);

  // The loops' two refusals, in order: a prompt of fewer than two tokens, a verifier other than
  // the Qwen3.5 hybrid (`needs` completes that message).
  Result<void> check(const std::string& needs) const;
  // The verifier's caches for the request and the clock started.
  Result<void> prepare();
  // prepare(), then every prompt token but the last prefilled.
  Result<void> prefill();

  // Whether another round may run: budget left and nobody cancelled.
  bool more() const { return out.steps.size() < request.base.max_tokens && !out.cancelled(); }
  size_t remaining() const { return request.base.max_tokens - out.steps.size(); }
  // Emits committed tokens while the budget lasts; true when one was an end-of-sequence id.
  bool emit_all(std::span<const uint32_t> tokens);

  // The round's drafts from make(), timed and counted.
  template <class Make>
  Result<std::vector<uint32_t>> draft(Make&& make) {
    const auto start = Clock::now();
    Result<std::vector<uint32_t>> drafts = make();
    draft_ns += since_ns(start);
    if (drafts.ok()) total_draft += drafts->size();
    return drafts;
  }
  // The round's verify pass over [first, drafts...], timed, with the inputs of every
  // linear-attention recurrence recorded; the snapshot of the state before it goes to `snapshot`.
  template <class Pass>
  auto verify(uint32_t first, std::span<const uint32_t> drafts, LinSnapshot& snapshot,
              std::vector<uint32_t>& input, Pass&& pass) -> decltype(pass()) {
    auto taken = snapshot_lin(caches.lin_ptr());
    if (!taken.ok()) return common::fail(std::move(taken).error());
    snapshot = std::move(taken).value();
    input.assign(1, first);
    input.insert(input.end(), drafts.begin(), drafts.end());
    const auto start = Clock::now();
    auto result = [&] {
      const qwen3_5_moe::RecordLinearStates recording(trail);
      return pass();
    }();
    verify_ns += since_ns(start);
    return result;
  }
  // Keeps the first keep tokens of the round's verified input: attention caches cut back and
  // each linear-attention state rerun over the kept tokens from the recorded trail, else
  // restored from the round's snapshot with the kept tokens replayed.
  Result<void> keep_verified(std::span<const uint32_t> input, size_t keep, LinSnapshot snapshot);

  void log_start(const std::string& message, std::vector<common::LogField> fields) const;
  void log_done(size_t block_size) const;
  // The round's debug record: what was drafted, accepted and committed, the verifier's cache
  // length before and after the rollback, then the loop's own fields.
  void log_round(const char* message, const Walk& walk, size_t drafted, int32_t v_before,
                 std::vector<common::LogField> extra) const;

  static uint64_t since_ns(Clock::time_point start);

  const std::string name;
  const char* target;
  const arch::Architecture& verifier;
  const DrafterRequest& request;
  const mlx::Device device;
  kv_quant::KvQuant quant;
  uint32_t max_seq = 0;
  ModelCaches caches;
  qwen3_5_moe::LinearStateTrail trail;
  Emitter out;
  size_t rounds = 0, total_draft = 0, total_accept = 0;
  uint64_t draft_ns = 0, verify_ns = 0, rollback_ns = 0;
  Clock::time_point started = Clock::now();
};

// The drafter tokens of a block, checked: a block of at least 2 is asked for.
inline size_t capped_block(size_t drafter_block, size_t requested) {
  return std::max<size_t>(std::min(drafter_block, requested), 2);
}

}  // namespace tessel::models::speculative
