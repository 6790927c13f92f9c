/*
 * Generates tokens greedily in rounds: the drafter proposes a block, the verifier checks it in one
 * pass, and the agreed tokens are emitted. HeadRun holds the caches, output and counts throughout.
 * Besides the logits, each verifier pass captures hidden states, which become the context for the
 * next draft. Caches, context and anchor must move forward together at the end of a round, or the
 * next draft starts from a state that does not match the emitted text.
 */
#include "common/lazy_log.h"
#include "draft_tensors.h"
#include "head_run.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/speculative/dflash.h"

namespace tessel::models::speculative {
namespace {

constexpr const char* kTarget = "tessel_models::speculative::dflash";

// The context grown by the first count captured rows of a round.
Result<mlx::Array> grow_context(const mlx::Array& context, const mlx::Array& captured, size_t count,
                                mlx::Device device) {
  // Rows past count belong to drafts that were not kept and must not reach the drafter.
  const mlx::Array rows = TRY(captured.slice(
      {0, 0, 0}, {1, static_cast<int32_t>(count), captured.shape().back()}, {1, 1, 1}, device));
  return mlx::ops::arith::concatenate({&context, &rows}, 1, device);
}

}  // namespace

Result<std::vector<ProbeStep>> dflash_generate_greedy(const arch::Architecture& verifier,
                                                      const DFlashDrafter& drafter,
                                                      const DrafterRequest& request, mlx::Device device) {
  HeadRun run("dflash_generate_greedy", kTarget, verifier, request, device);
  TRY_VOID(run.check("DFlash verifier must be the Qwen3.5/3.6-MoE hybrid (needs GDN lin_caches)"));
  // Comes after the check, so an unsuitable verifier is an error even when no tokens are asked
  // for.
  if (request.base.max_tokens == 0) return std::vector<ProbeStep>{};
  const std::vector<uint32_t>& targets = drafter.target_layer_ids;
  const size_t limit = capped_block(drafter.block_size, request.block_size);
  TRY_VOID(run.prefill());

  const auto prompt = request.base.prompt;
  uint32_t anchor = prompt.back();
  // Running the last prompt token by itself gives both the first output token and the first
  // context row. The context therefore starts with one row, however long the prompt is.
  qwen3_5_moe::VerifyCapture first = TRY(verifier.forward_verify_capture(
      std::span(&anchor, 1), 1, targets, run.caches.kv, run.caches.lin_ptr(), device));
  anchor = TRY(argmax_ids(first.logits, device)).at(0);
  mlx::Array context = std::move(first.captured);
  if (run.out.emit(anchor)) return std::move(run.out.steps);
  run.log_start("starting (Qwen3.6-MoE verifier + DFlash drafter)",
                {common::LogField::number("block_size", limit),
                 common::LogField::number("prompt_len", prompt.size()),
                 common::LogField::number("n_tokens", request.base.max_tokens),
                 {"kv_quant", run.quant.fmt()},
                 {"target_layer_ids", ids_text(targets)}});

  std::vector<RoundCounts> history;
  while (run.more()) {
    ++run.rounds;
    const size_t remaining = run.remaining();
    // The block includes the anchor, which is already emitted, hence the + 1: with 3 tokens left,
    // a block of 4 drafts 3.
    const size_t block = dflash_next_block_size(history, limit, remaining + 1);
    // The context is kept as raw captured rows and projected afresh each round, so new rows can
    // simply be appended.
    const std::vector<uint32_t> drafts = TRY(run.draft([&]() -> Result<std::vector<uint32_t>> {
      return drafter.draft_block(verifier, anchor, TRY(drafter.project_condition(context)), block);
    }));

    LinSnapshot snapshot;
    // The callback reads input by reference, so verify has to fill it before calling back.
    std::vector<uint32_t> input;
    std::vector<uint32_t> verifier_tokens;
    qwen3_5_moe::VerifyCapture verified =
        TRY(run.verify(anchor, drafts, snapshot, input, [&]() -> Result<qwen3_5_moe::VerifyCapture> {
          qwen3_5_moe::VerifyCapture v = TRY(verifier.forward_verify_capture(
              input, input.size(), targets, run.caches.kv, run.caches.lin_ptr(), device));
          verifier_tokens = TRY(argmax_ids(v.logits, device));
          return v;
        }));
    const Walk walk = walk_block_greedy(drafts, verifier_tokens, remaining);
    run.total_accept += walk.accepted;
    history.push_back({walk.accepted, drafts.size()});
    // An empty commit must end the loop: the round would make no progress, and back() below needs
    // an element.
    if (run.emit_all(walk.committed) || walk.committed.empty()) break;

    // Read before keep_verified changes the caches, so the log shows the length right after the
    // verifier pass.
    const int32_t v_before = held_tokens(run.caches.kv);
    // The + 1 is for the anchor, which leads the input: with 2 accepted drafts, 3 input tokens
    // stay.
    TRY_VOID(run.keep_verified(input, walk.accepted + 1, std::move(snapshot)));
    context = TRY(grow_context(context, verified.captured, walk.committed.size(), device));
    // The last committed token has no captured row yet; it gets one as the first input of the next
    // round.
    anchor = walk.committed.back();
    run.log_round("dflash round", walk, drafts.size(), v_before, {});
  }
  run.log_done(limit);
  if (common::log_enabled(common::LogLevel::Debug)) {
    const double rate = run.total_draft == 0
                            ? 0.0
                            : static_cast<double>(run.total_accept) / static_cast<double>(run.total_draft);
    COMMON_LOG(common::LogLevel::Debug, kTarget, "[dflash] debug summary",
               {common::LogField::number("rounds", run.rounds),
                common::LogField::number("emitted", run.out.steps.size()),
                common::LogField::number("total_draft", run.total_draft),
                common::LogField::number("total_accept", run.total_accept),
                common::LogField::number("accept_rate", rate)});
  }
  // The steps are a member of run, so without the move they would be copied; the summary reads
  // their size first.
  return std::move(run.out.steps);
}

}  // namespace tessel::models::speculative
