/*
 * Generates greedily with a small head that drafts from the verifier's own hidden state. Each
 * round the head proposes a few tokens, the verifier runs them all in one pass, and the walk
 * commits the tokens that pass supports. Both sets of caches are then cut back to the accepted
 * prefix, and the hidden state at its end seeds the next round. HeadRun carries the verifier side,
 * while the drafter's caches are reset and trimmed here.
 */
#include "head_run.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/speculative/mtp.h"

namespace tessel::models::speculative {
namespace {

constexpr const char* kTarget = "tessel_models::speculative::mtp";

// Row j of rows [1, L, width] as [1, 1, width].
Result<mlx::Array> row_of(const mlx::Array& rows, size_t j, mlx::Device device) {
  const auto i = static_cast<int32_t>(j);
  return rows.slice({0, i, 0}, {1, i + 1, rows.shape().back()}, {1, 1, 1}, device);
}

}  // namespace

// Drafts one token at a time, each step feeding its token and normed output state to the next. The
// layer caches grow by one entry a step and are left that way; the caller trims them once it knows
// what was accepted.
Result<std::vector<uint32_t>> MtpDrafter::draft_n(const arch::Architecture& verifier, uint32_t token,
                                                  const mlx::Array& hidden, size_t n, uint32_t offset) {
  // n counts the token the block starts from: 4 gives three drafts, and 0 to 2 give one.
  const size_t wanted = std::max<size_t>(n, 2) - 1;
  std::vector<uint32_t> drafts;
  drafts.reserve(wanted);
  mlx::Array h = TRY(hidden.try_clone());
  for (size_t step = 0; drafts.size() < wanted; ++step) {
    const mlx::Array e = TRY(verifier.embed_tokens_raw(std::span(&token, 1), device));
    const mlx::Array e_normed = TRY(head.pre_fc_norm_embedding.forward(e, device));
    const mlx::Array h_normed = TRY(head.pre_fc_norm_hidden.forward(h, device));
    // Embedding first, hidden state second, along the last axis; the projection's weights depend
    // on that order.
    mlx::Array x =
        TRY(head.fc.forward(TRY(mlx::ops::arith::concatenate({&e_normed, &h_normed}, -1, device)), device));
    const auto position = static_cast<int32_t>(offset + step);
    for (size_t i = 0; i < head.layers.size() && i < caches.size(); ++i)
      x = TRY(head.layers[i].forward(x, position, &caches[i], nullptr, nullptr, device));
    mlx::Array y = TRY(head.norm.forward(x, device));
    token = TRY(argmax_ids(TRY(verifier.logits_from_hidden(y, device)), device)).at(0);
    drafts.push_back(token);
    // The next step continues from the state after the final norm, moved only once the logits have
    // been taken from it.
    h = std::move(y);
  }
  return drafts;
}

Result<std::vector<ProbeStep>> mtp_generate_greedy(const arch::Architecture& verifier, MtpDrafter& drafter,
                                                   const DrafterRequest& request, mlx::Device device) {
  HeadRun run("mtp_generate_greedy", kTarget, verifier, request, device);
  TRY_VOID(run.check("MTP verifier must be the Qwen3.5/3.6-MoE hybrid (needs GDN lin_caches)"));
  // Comes after check(), so a bad request is refused even when no tokens are asked for.
  if (request.base.max_tokens == 0) return std::vector<ProbeStep>{};
  const uint64_t layers = verifier.num_hidden_layers();
  // Captures the last layer; the test for 0 keeps the subtraction from wrapping.
  const uint32_t capture[1] = {static_cast<uint32_t>(layers == 0 ? 0 : layers - 1)};
  const size_t block = capped_block(drafter.block_size, request.block_size);
  TRY_VOID(drafter.reset_caches());
  TRY_VOID(run.prefill());

  const auto prompt = request.base.prompt;
  uint32_t last_token = prompt.back();
  // Runs the prompt token that prefill() left out, which gives both the first new token and the
  // hidden state to draft from.
  qwen3_5_moe::VerifyCapture first = TRY(verifier.forward_verify_capture(
      std::span(&last_token, 1), 1, capture, run.caches.kv, run.caches.lin_ptr(), device));
  last_token = TRY(argmax_ids(first.logits, device)).at(0);
  mlx::Array last_hidden = std::move(first.captured);
  // A prompt of 10 fills positions 0 to 9, so the token just chosen stands at 10.
  size_t position = prompt.size();
  if (run.out.emit(last_token)) return std::move(run.out.steps);
  run.log_start("starting (Qwen3.6-MoE verifier + MTP sidecar)",
                {common::LogField::number("block_size", block),
                 common::LogField::number("prompt_len", prompt.size()),
                 common::LogField::number("n_tokens", request.base.max_tokens),
                 {"kv_quant", run.quant.fmt()},
                 common::LogField::number("capture_layer", capture[0])});

  while (run.more()) {
    ++run.rounds;
    const size_t remaining = run.remaining();
    // Drafts no more than the budget can use: with a block of 4 and 2 tokens left, n is 3 and two
    // drafts are made.
    const size_t n = std::max<size_t>(std::min(remaining + 1, block), 2);
    const size_t draft_pos = drafter.caches.empty() ? 1 : static_cast<size_t>(drafter.caches[0].offset()) + 1;
    const std::vector<uint32_t> drafts = TRY(run.draft([&] {
      return drafter.draft_n(verifier, last_token, last_hidden, n, static_cast<uint32_t>(position));
    }));
    if (drafts.empty()) break;

    LinSnapshot snapshot;
    std::vector<uint32_t> input;
    // The states after the final norm, so that the walk takes only the rows it reaches to the head.
    qwen3_5_moe::HotVerifyCapture verified = TRY(run.verify(last_token, drafts, snapshot, input, [&] {
      // `input` is still empty when this lambda is created; run.verify fills it before calling, so
      // it must be captured by reference.
      return verifier.forward_verify_capture_hot(input, input.size(), capture, run.caches.kv,
                                                 run.caches.lin_ptr(), device);
    }));
    const auto start = HeadRun::Clock::now();
    const Walk walk = TRY(walk_deferred_greedy(verifier, verified.final_hidden, drafts, remaining, device));
    run.verify_ns += HeadRun::since_ns(start);
    run.total_accept += walk.accepted;
    // An end-of-sequence token leaves before the rollback, as the caches are not used again.
    if (run.emit_all(walk.committed)) break;

    const int32_t v_before = held_tokens(run.caches.kv);
    // The pass began with last_token, which is already committed, hence one more than the accepted
    // drafts.
    TRY_VOID(run.keep_verified(input, walk.accepted + 1, std::move(snapshot)));
    // From an offset of 5, draft_pos is 6 and three drafts take the cache to 8. One accepted keeps
    // 7, the entries for last_token and that draft; three accepted give 9, and nothing is cut.
    const auto keep = static_cast<int32_t>(draft_pos + walk.accepted);
    for (auto& cache : drafter.caches)
      if (cache.offset() > keep) TRY_VOID(cache.truncate_to(keep));
    // Row 0 belongs to last_token, so row `accepted` is the state after the last accepted draft.
    last_hidden = TRY(row_of(verified.captured, walk.accepted, device));
    if (!walk.committed.empty()) last_token = walk.committed.back();
    position += walk.committed.size();
    run.log_round("mtp round", walk, drafts.size(), v_before,
                  {common::LogField::number("draft_pos", position)});
  }
  run.log_done(block);
  return std::move(run.out.steps);
}

}  // namespace tessel::models::speculative
