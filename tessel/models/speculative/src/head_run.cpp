/*
 * Holds the parts of a generation that stay the same whichever head drafts: refusals, caches and
 * prefill, emission, rollback and the closing record. A loop calls check() and prefill() once,
 * then in each round drafts, verifies, emits and calls keep_verified, with more() deciding on the
 * next round. The caches, counters and timings are public state that the loop and these methods
 * share, and log_done sums them up.
 */
#include "head_run.h"

#include "common/lazy_log.h"

namespace tessel::models::speculative {

// The verifier, the request and the target string are held by reference or pointer, so they must
// outlive the run.
HeadRun::HeadRun(std::string name_, const char* target_, const arch::Architecture& verifier_,
                 const DrafterRequest& request_, mlx::Device device_)
    : name(std::move(name_)),
      target(target_),
      verifier(verifier_),
      request(request_),
      device(device_),
      quant(resolve_kv_quant(request_.base.kv_quant)) {
  out.tokenizer = request.base.tokenizer;
  out.on_step = request.base.on_step;
  out.eos_ids = request.base.eos_ids;
  out.cancel = request.base.cancel;
}

Result<void> HeadRun::check(const std::string& needs) const {
  // prefill() leaves the last prompt token for the loop to feed itself, so two tokens are the
  // least that give it something to prefill.
  if (request.base.prompt.size() < 2)
    return common::fail(Error::model(name + ": prompt must have >=2 tokens"));
  if (verifier.kind() != arch::Architecture::Kind::Qwen3_5Moe) {
    return common::fail(Error::model(name + ": " + needs));
  }
  return {};
}

Result<void> HeadRun::prepare() {
  max_seq = resolve_max_seq(request.base.max_ctx, verifier);
  caches = TRY(make_model_caches(verifier, quant, max_seq));
  // Restarts the clock set at construction, so the elapsed time counts the prefill but not the
  // making of the caches.
  started = Clock::now();
  out.steps.reserve(request.base.max_tokens);
  return {};
}

Result<void> HeadRun::prefill() {
  TRY_VOID(prepare());
  const auto prompt = request.base.prompt;
  return prefill_chunked(verifier, prompt.first(prompt.size() - 1), caches.kv, caches.lin_ptr(), device);
}

bool HeadRun::emit_all(std::span<const uint32_t> tokens) {
  for (uint32_t token : tokens) {
    // The budget is tested before each token: with 10 allowed and 9 emitted, a list of three gives
    // one step and returns false, so the caller learns of a spent budget from more().
    if (out.steps.size() >= request.base.max_tokens) return false;
    if (out.emit(token)) return true;
  }
  return false;
}

Result<void> HeadRun::keep_verified(std::span<const uint32_t> input, size_t keep, LinSnapshot snapshot) {
  const auto start = Clock::now();
  auto kept = keep_round_prefix(verifier, caches.kv, caches.lin_ptr(), trail, std::move(snapshot), input,
                                keep, device);
  // The result is held in `kept` so that the trail is emptied on failure too; chunks left here
  // would still be there when the next verify pass records.
  trail.chunks.clear();
  rollback_ns += since_ns(start);
  return kept;
}

void HeadRun::log_start(const std::string& message, std::vector<common::LogField> fields) const {
  common::log(common::LogLevel::Info, target, name + ": " + message, std::move(fields));
}

void HeadRun::log_done(size_t block_size) const {
  const double elapsed_ms = static_cast<double>(since_ns(started)) / 1e6;
  const double rate =
      total_draft == 0 ? 0.0 : static_cast<double>(total_accept) / static_cast<double>(total_draft);
  // The clock runs from prepare(), so prefill time counts here when prefill() was used: 50 steps
  // in 2000 ms give 25.
  const double tps = elapsed_ms > 0.0 ? static_cast<double>(out.steps.size()) / (elapsed_ms / 1000.0) : 0.0;
  common::log(
      common::LogLevel::Info, target, name + ": done",
      {common::LogField::number("rounds", rounds), common::LogField::number("emitted", out.steps.size()),
       common::LogField::number("total_draft", total_draft),
       common::LogField::number("total_accept", total_accept), common::LogField::number("accept_rate", rate),
       common::LogField::number("decode_tps", tps), common::LogField::number("elapsed_ms", elapsed_ms),
       common::LogField::number("draft_ms", static_cast<double>(draft_ns) / 1e6),
       common::LogField::number("verifier_ms", static_cast<double>(verify_ns) / 1e6),
       common::LogField::number("rollback_ms", static_cast<double>(rollback_ns) / 1e6),
       common::LogField::number("block_size", block_size)});
}

// Call it after keep_verified: v_target is read from the caches here, while the caller has to take
// v_before ahead of the rollback.
void HeadRun::log_round(const char* message, const Walk& walk, size_t drafted, int32_t v_before,
                        std::vector<common::LogField> extra) const {
  if (!common::log_enabled(common::LogLevel::Debug)) return;
  std::vector<common::LogField> fields = {common::LogField::number("round", rounds),
                                          common::LogField::number("accept", walk.accepted),
                                          common::LogField::number("num_draft", drafted),
                                          common::LogField::number("n_committed", walk.committed.size()),
                                          common::LogField::number("emitted_total", out.steps.size()),
                                          common::LogField::number("v_offset_before", v_before),
                                          common::LogField::number("v_target", held_tokens(caches.kv))};
  for (auto& field : extra) fields.push_back(std::move(field));
  COMMON_LOG(common::LogLevel::Debug, target, message, std::move(fields));
}

uint64_t HeadRun::since_ns(Clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

}  // namespace tessel::models::speculative
