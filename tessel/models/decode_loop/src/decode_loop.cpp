/*
 * Generates tokens one forward step at a time, holding the newest choice back as `pending`: it
 * feeds the next forward call as `y` and is emitted after that call, or after the loop if it is
 * the last. When choosing needs host-side state, the pending token is emitted before the choice;
 * otherwise the next token is chosen and started first, and the pending one is read back
 * meanwhile. Both routes emit through one helper, which needs non-null history and callback
 * pointers in the context.
 */
#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/models/decode_loop/decode_loop.h"

namespace tessel::models {
namespace {

constexpr const char* kTarget = "tessel_models::decode_loop";

using Clock = std::chrono::steady_clock;

uint64_t elapsed_ns(Clock::time_point since) {
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count();
  return d > 0 ? static_cast<uint64_t>(d) : 0;
}

// The id's four bytes are copied unchanged into an I32 element, and read_token copies them back
// the same way.
Result<mlx::Array> token_array(uint32_t id) {
  const auto value = static_cast<int32_t>(id);
  uint8_t bytes[4];
  std::memcpy(bytes, &value, 4);
  return mlx::Array::from_bytes(bytes, {1}, mlx::Dtype::I32);
}

Result<uint32_t> read_token(const mlx::Array& ids) {
  const auto bytes = TRY(ids.to_bytes());
  if (bytes.size() < 4) return common::fail(Error::other("pipelined_decode: token array holds fewer than 4 bytes"));
  uint32_t id = 0;
  std::memcpy(&id, bytes.data(), 4);
  return id;
}

struct Emitted {
  std::optional<uint32_t> forced;
  bool eos = false;
  bool cancelled = false;

  bool ends() const { return eos || cancelled; }
};

// The constraint and history already include `id` when the callback runs. An end token is still
// reported to the callback, and the cancel flag is read last because the callback may set it.
Emitted emit(DecodeContext& ctx, uint32_t id, std::optional<StepLogprobs> logprobs, std::vector<ProbeStep>& steps,
             std::optional<LogitCheck> check = std::nullopt) {
  if (ctx.constraint != nullptr) ctx.constraint->advance(id);
  ctx.history->push_back(id);
  ProbeStep step;
  step.logprobs = std::move(logprobs);
  if (check) {
    // Saturates instead of wrapping: a count of 4294967296 is stored as 4294967295, not 0.
    step.nan_count = static_cast<uint32_t>(std::min<uint64_t>(check->nan_count, UINT32_MAX));
    step.max_abs_logit = check->max_abs;
  }
  step.piece = resolve_piece(ctx.tokenizer, ctx.resolve_pieces, id);
  step.token_id = id;
  steps.push_back(std::move(step));
  Emitted out;
  out.forced = (*ctx.on_step)(steps.back());
  out.eos = std::find(ctx.eos_ids.begin(), ctx.eos_ids.end(), id) != ctx.eos_ids.end();
  out.cancelled = ctx.cancelled();
  return out;
}

void log_end(const DecodeContext& ctx, const Emitted& emitted, uint32_t step, const char* eos_message) {
  COMMON_LOG(common::LogLevel::Debug, kTarget,
             emitted.eos ? eos_message : "generation cancelled by the caller, stopping decode loop",
             {{"arch", ctx.arch}, {"step", std::to_string(step)}});
}

}  // namespace

// With n_tokens = 3, step 1 runs forward on `first` and leaves t1 pending; step 2 runs it on t1,
// emits t1 and leaves t2 pending; the drain after the loop emits t2.
Result<DecodeStats> pipelined_decode(DecodeContext& ctx, uint32_t first, std::vector<ProbeStep>& steps,
                                     const ForwardStep& forward, std::optional<uint32_t> first_forced) {
  DecodeStats stats;
  auto y = TRY(token_array(first));
  TRY_VOID(y.eval());
  if (ctx.n_tokens < 2) return stats;

  std::optional<mlx::Array> pending;
  std::optional<StepLogprobs> pending_logprobs;
  std::optional<LogitCheck> pending_check;
  // Penalties need the previous token in history, while sampling, log-probabilities and checks
  // need logits on the host, so any of them turns pipelining off for the whole run. A wanted mask
  // does so only for its own step.
  const bool host_choice = ctx.penalties->active() || ctx.sampling->temperature > 0.0f ||
                           ctx.sampling->top_logprobs > 0 || static_cast<bool>(ctx.check_logits);

  for (uint32_t i = 1; i < ctx.n_tokens; ++i) {
    const auto t0 = Clock::now();
    auto logits = forward(y);
    if (!logits.ok()) {
      common::log(common::LogLevel::Error, kTarget, "decode step failed, aborting generation",
                  {{"arch", ctx.arch},
                   {"step", std::to_string(i)},
                   {"emitted", std::to_string(steps.size())},
                   {"error", logits.error().display()}});
      return common::fail(std::move(logits).error());
    }
    auto row = TRY(logits->reshape({1, ctx.vocab_size}, ctx.device));
    const bool mask_wanted = ctx.constraint != nullptr && ctx.constraint->needs_mask();
    const bool host = host_choice || mask_wanted;
    if (mask_wanted) TRY_VOID(row.eval());
    std::optional<LogitCheck> check;
    if (ctx.check_logits) check = TRY(ctx.check_logits(row));

    // The first step has nothing pending: the caller's answer to `first` takes effect there.
    std::optional<uint32_t> forced = std::exchange(first_forced, std::nullopt);
    // Emitting first lets choose_token see a history and constraint state that include the
    // previous token. Forward has already consumed that token, so the caches have advanced past it
    // even if it ends the run here.
    if (host && pending) {
      const uint32_t id = TRY(read_token(*pending));
      const auto emitted = emit(ctx, id, std::move(pending_logprobs), steps, pending_check);
      pending.reset();
      pending_logprobs.reset();
      pending_check.reset();
      if (emitted.ends()) {
        log_end(ctx, emitted, i - 1, "EOS emitted (pre-drain, masked), stopping");
        return stats;
      }
      forced = emitted.forced;
    }

    auto next = TRY(choose_token(ctx, row, mask_wanted));
    (void)next.async_eval();
    if (ctx.sampling->top_logprobs > 0) pending_logprobs = capture_logprobs(row, next, ctx.sampling->top_logprobs);
    stats.forward_ns += elapsed_ns(t0);
    // A checked run takes the host route, so the pending token has already been emitted and this
    // one follows in order.
    if (check && check->nan_count > 0) {
      // The token chosen from these logits still reaches the caller, who may classify the run.
      TRY_VOID(next.eval());
      (void)emit(ctx, TRY(read_token(next)), std::move(pending_logprobs), steps, check);
      common::log(common::LogLevel::Error, kTarget, "NaN logits at decode step, stopping",
                  {{"arch", ctx.arch}, {"step", std::to_string(i)}, {"nan_count", std::to_string(check->nan_count)}});
      return common::fail(Error::model("decode step " + std::to_string(i) + " logits hold " +
                                       std::to_string(check->nan_count) + " NaN values; generation stopped, arch=" +
                                       ctx.arch));
    }

    const auto t2 = Clock::now();
    std::optional<Emitted> ended;
    // The next token has already been started, so waiting for the previous one here overlaps the
    // two. This route carries no log-probabilities or check.
    if (!host && pending) {
      const uint32_t id = TRY(read_token(*pending));
      if (ctx.resolve_pieces && common::log_enabled(common::LogLevel::Debug)) {
        common::log(common::LogLevel::Debug, kTarget, "decode step (pipelined emit)",
                    {{"arch", ctx.arch},
                     {"step", std::to_string(i - 1)},
                     {"token_id", std::to_string(id)},
                     {"piece", resolve_piece(ctx.tokenizer, true, id)}});
      }
      const auto emitted = emit(ctx, id, std::nullopt, steps);
      pending.reset();
      if (emitted.ends()) ended = emitted;
      forced = emitted.forced;
    }
    stats.eval_ns += elapsed_ns(t2);
    stats.step_ns += elapsed_ns(t0);
    stats.n_steps += 1;

    if (ended) {
      log_end(ctx, *ended, i - 1, "EOS emitted, stopping decode loop");
      return stats;
    }
    // A forced id replaces `next`, and the figures captured for `next` are dropped because they do
    // not describe the forced token.
    if (forced) {
      y = TRY(token_array(*forced));
      (void)y.async_eval();
      // The same token is kept twice: `y` feeds the next forward call and `pending` waits to be
      // emitted.
      pending = TRY(y.try_clone());
      pending_logprobs.reset();
      pending_check.reset();
    } else {
      pending = TRY(next.try_clone());
      pending_check = check;
      y = std::move(next);
    }
  }

  // The last token is never fed to forward, so the caches do not cover it. The budget is spent, so
  // the callback's answer is ignored.
  if (pending) {
    const auto t = Clock::now();
    TRY_VOID(pending->eval());
    const uint32_t id = TRY(read_token(*pending));
    stats.eval_ns += elapsed_ns(t);
    (void)emit(ctx, id, std::move(pending_logprobs), steps, pending_check);
  }
  return stats;
}

}  // namespace tessel::models
