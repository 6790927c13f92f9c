/*
 * Generates greedily by letting the drafter propose a block of tokens and having the verifier
 * check the block in one pass. Each round drafts, verifies, emits the agreed tokens, then brings
 * both caches back to what was accepted and reseeds the drafter from the verifier's captured rows.
 * Four values carry over between rounds: the last token, the hidden row, the seed and the cache
 * contents. With a reduced draft vocabulary, the verifier scores mostly the hot rows and reads the
 * full head for one position per round.
 */
#include <cstring>

#include "draft_tensors.h"
#include "head_run.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/speculative/eagle3.h"

namespace tessel::models::speculative {
namespace {

constexpr const char* kTarget = "tessel_models::speculative::eagle3";
// Goes into the debug record only; the capture call below is given no chunk size.
constexpr size_t kCaptureChunk = 1024;

// What the verifier answers for a round: its token at each input position and the captured
// auxiliary rows.
struct Verified {
  // tokens[i] is the verifier's answer to compare with drafts[i]. The entry after the last draft
  // is the token that follows when all of them are accepted.
  std::vector<uint32_t> tokens;
  mlx::Array captured;
};

Result<Verified> verify_round(const arch::Architecture& verifier, const Eagle3Drafter& drafter, HeadRun& run,
                              std::span<const uint32_t> input, std::span<const uint32_t> drafts) {
  const mlx::Device device = run.device;
  // Empty hot ids mean that drafter and verifier share one vocabulary, so the logits cover every
  // token and their argmax is already a target id.
  if (drafter.hot_ids.empty()) {
    qwen3_5_moe::VerifyCapture v = TRY(verifier.forward_verify_capture(
        input, input.size(), drafter.aux_layer_ids, run.caches.kv, run.caches.lin_ptr(), device));
    return Verified{TRY(argmax_ids(v.logits, device)), std::move(v.captured)};
  }
  qwen3_5_moe::HotVerifyCapture v = TRY(verifier.forward_verify_capture_hot(
      input, input.size(), drafter.aux_layer_ids, run.caches.kv, run.caches.lin_ptr(), device));
  return Verified{TRY(hot_row_targets(verifier, drafter, v.final_hidden, drafts, device)),
                  std::move(v.captured)};
}

}  // namespace

// Returns one target id per position. Only the first position that disagrees with the drafts, or
// the one after them all, is settled over the full vocabulary; the others rest on the hot rows.
Result<std::vector<uint32_t>> hot_row_targets(const arch::Architecture& verifier,
                                              const Eagle3Drafter& drafter, const mlx::Array& final_hidden,
                                              std::span<const uint32_t> drafts, mlx::Device device) {
  if (!drafter.hot_ids_array) return common::fail(Error::model("hot_path_active but no hot_ids_arr"));
  const mlx::Array hot_logits =
      TRY(verifier.hot_logits_from_final_hidden(final_hidden, *drafter.hot_ids_array, device));
  std::vector<uint32_t> targets = TRY(argmax_ids(hot_logits, device));
  // The argmax gives places within the hot rows, so place 3 must become hot_ids[3] before any
  // comparison with drafts, which are target ids.
  for (uint32_t& t : targets)
    if (t < drafter.hot_ids.size()) t = drafter.hot_ids[t];
  if (targets.empty()) return targets;
  // Finds the deciding position. Drafts [5, 9, 2] against targets [5, 7, 2, 8] stop at p = 1; if
  // all three agreed, p would be 3, the position after the drafts. The bound on targets keeps p a
  // valid row.
  size_t p = 0;
  while (p < drafts.size() && p + 1 < targets.size() && drafts[p] == targets[p]) ++p;
  // The one position that decides the round is scored over the whole vocabulary; the hot rows'
  // logits there are known already, so only the rest of the head is read.
  const auto row = static_cast<int32_t>(p);
  const mlx::Array hidden =
      TRY(final_hidden.slice({0, row, 0}, {1, row + 1, final_hidden.shape().back()}, {1, 1, 1}, device));
  const auto hot_count = static_cast<int32_t>(drafter.hot_ids.size());
  // Converted to F32 because the bytes are copied into floats below, whatever type the head
  // computes in.
  mlx::Array hot_row = TRY(TRY(hot_logits.slice({0, row, 0}, {1, row + 1, hot_count}, {1, 1, 1}, device))
                               .astype(mlx::Dtype::F32, device));
  TRY_VOID(hot_row.eval());
  const std::vector<uint8_t> bytes = TRY(hot_row.to_bytes());
  std::vector<float> hot_values(bytes.size() / sizeof(float));
  if (!hot_values.empty()) std::memcpy(hot_values.data(), bytes.data(), hot_values.size() * sizeof(float));
  ColdRowsStats stats;
  // hot_values[j] must be the score of hot_ids[j]. Both follow the order of hot_ids_array, so the
  // array and the vector must not drift apart.
  targets[p] = TRY(full_vocab_argmax(verifier, *drafter.cold_rows, drafter.hot_ids, hot_values, hidden, device, &stats));
  if (common::log_enabled(common::LogLevel::Trace)) {
    common::log(common::LogLevel::Trace, kTarget, "eagle3 full-vocabulary check",
                {common::LogField::number("position", p), common::LogField::number("exact_rows", stats.exact_rows),
                 common::LogField::boolean("full_head", stats.full_head)});
  }
  return targets;
}

// Does the gathering ahead of the first request. A drafter without hot ids, or a verifier of
// another kind, has nothing to prepare and succeeds at once.
Result<void> prepare_hot_head(const arch::Architecture& verifier, const Eagle3Drafter& drafter,
                              mlx::Device device) {
  if (!drafter.hot_ids_array || verifier.kind() != arch::Architecture::Kind::Qwen3_5Moe) return {};
  // Scoring one zero row is what makes the verifier gather the rows; the scores are dropped.
  const auto hidden = static_cast<int32_t>(verifier.hidden_size());
  const mlx::Array row = TRY(mlx::ops::arith::zeros({1, 1, hidden}, mlx::Dtype::F32, device));
  mlx::Array scores = TRY(verifier.hot_logits_from_final_hidden(row, *drafter.hot_ids_array, device));
  return scores.eval();
}

// The drafter is changed throughout, as its cache holds the current sequence, so one drafter can
// serve only one generation at a time. An unfit verifier is refused even when no tokens are asked
// for.
Result<std::vector<ProbeStep>> eagle3_generate_greedy(const arch::Architecture& verifier,
                                                      Eagle3Drafter& drafter, const DrafterRequest& request,
                                                      mlx::Device device) {
  HeadRun run("eagle3_generate_greedy", kTarget, verifier, request, device);
  TRY_VOID(
      run.check("EAGLE-3 verifier must be the Qwen3.5/3.6-MoE hybrid (needs GDN lin_caches + multi-layer "
                "hidden capture)"));
  if (request.base.max_tokens == 0) return std::vector<ProbeStep>{};
  const size_t block = capped_block(drafter.block_size, request.block_size);
  TRY_VOID(run.prepare());
  // Clears the positions of an earlier request, which would otherwise shift this one's rotations
  // and be attended to.
  TRY_VOID(drafter.reset_cache(run.max_seq));

  const auto prompt = request.base.prompt;
  if (common::log_enabled(common::LogLevel::Debug)) {
    common::log(common::LogLevel::Debug, kTarget, "eagle3: verifier prefill (chunked)",
                {common::LogField::number("prompt_len", prompt.size()),
                 common::LogField::number("chunk_size", kCaptureChunk)});
  }
  qwen3_5_moe::ChunkedCapture prefilled = TRY(verifier.forward_verify_capture_chunked(
      prompt, drafter.aux_layer_ids, run.caches.kv, run.caches.lin_ptr(), device));
  uint32_t last_token = TRY(argmax_ids(prefilled.logits, device)).at(0);
  // The drafter pairs each token with the hidden state of the position before it.
  std::vector<uint32_t> shifted(prompt.begin() + 1, prompt.end());
  // For a prompt [a, b, c] and first token x, the shifted list is [b, c, x]. Its length equals the
  // number of captured rows, and the row of a conditions b.
  shifted.push_back(last_token);
  auto [hidden, seed_token] =
      TRY(drafter.prefill_from_verifier_hidden(verifier, shifted, prefilled.captured));
  std::optional<uint32_t> seed = seed_token;
  if (common::log_enabled(common::LogLevel::Debug)) {
    common::log(common::LogLevel::Debug, kTarget, "eagle3: drafter KV prefill done",
                {common::LogField::number("prompt_len", prompt.size()),
                 common::LogField::number("drafter_cache_offset", drafter.cache_len()),
                 common::LogField::number("seed_tok", seed_token)});
  }
  // The first token comes from the verifier alone and is emitted before any drafting; it may
  // already end the run.
  if (run.out.emit(last_token)) return std::move(run.out.steps);
  run.log_start("starting (Qwen3.6-MoE verifier + EAGLE-3 drafter)",
                {common::LogField::number("block_size", block),
                 common::LogField::number("prompt_len", prompt.size()),
                 common::LogField::number("n_tokens", request.base.max_tokens),
                 {"kv_quant", run.quant.fmt()},
                 {"aux_layer_ids", ids_text(drafter.aux_layer_ids)},
                 common::LogField::number("draft_vocab_size", drafter.draft_vocab_size)});

  while (run.more()) {
    ++run.rounds;
    const size_t remaining = run.remaining();
    // A block of n yields n - 1 drafts, hence the extra one: with 2 tokens remaining and a block
    // of 5, n is 3 and 2 drafts are made.
    const size_t n = std::min(remaining + 1, block);
    // Must be read before draft_block grows the cache, as accept_and_reseed cuts back to this
    // length.
    const int32_t pre_round = drafter.cache_len();
    const std::vector<uint32_t> drafts =
        TRY(run.draft([&] { return drafter.draft_block(verifier, last_token, hidden, seed, n); }));
    if (drafts.empty()) break;

    LinSnapshot snapshot;
    std::vector<uint32_t> input;
    // input is still empty here. run.verify receives it by reference, and the lambda reads it only
    // when called, so it has to be filled before that call.
    Verified verified = TRY(run.verify(last_token, drafts, snapshot, input,
                                       [&] { return verify_round(verifier, drafter, run, input, drafts); }));
    const Walk walk = walk_block_greedy(drafts, verified.tokens, remaining);
    run.total_accept += walk.accepted;
    if (common::log_enabled(common::LogLevel::Trace)) {
      const double rate = static_cast<double>(run.total_accept) / static_cast<double>(run.total_draft);
      for (size_t step = 0; step < drafts.size(); ++step) {
        common::log(common::LogLevel::Trace, kTarget, "eagle3 step",
                    {common::LogField::number("round", run.rounds), common::LogField::number("step", step),
                     common::LogField::number("draft_tok", drafts[step]),
                     common::LogField::number("verifier_tok", verified.tokens.at(step)),
                     common::LogField::boolean("accepted", step < walk.accepted),
                     common::LogField::number("cumulative_accept_rate", rate),
                     common::LogField::number("carry_tok", last_token),
                     common::LogField::number("seed_tok", seed.value_or(0))});
      }
    }
    // Stopping here skips the cache repair, which only a further round would need.
    if (run.emit_all(walk.committed)) break;

    const int32_t v_before = held_tokens(run.caches.kv);
    // The extra one is the carried token at the head of the input: with 4 drafts and 2 accepted, 3
    // of the 5 input tokens stay in the verifier's caches.
    TRY_VOID(run.keep_verified(input, walk.accepted + 1, std::move(snapshot)));
    // The last committed token has been emitted but is not yet in the verifier's caches; it opens
    // the next round's input. The fallback needs the old last_token, which is why that is
    // overwritten only afterwards.
    const uint32_t correction = walk.committed.empty() ? last_token : walk.committed.back();
    // Rejected drafts leave no trace in the drafter: it is rewound to pre_round and rerun on the
    // accepted tokens and the correction, giving the hidden row and seed for the next block.
    std::tie(hidden, seed_token) = TRY(
        drafter.accept_and_reseed(verifier, pre_round, drafts, correction, verified.captured, walk.accepted));
    seed = seed_token;
    last_token = correction;
    run.log_round("eagle3 round", walk, drafts.size(), v_before,
                  {common::LogField::number("draft_pre_round_offset", pre_round),
                   common::LogField::number("draft_cache_after", drafter.cache_len())});
  }
  run.log_done(block);
  return std::move(run.out.steps);
}

}  // namespace tessel::models::speculative
