/*
 * Runs the one-layer drafter: each token's embedding is joined with a conditioning hidden row and
 * passed through attention over the drafter's own cache. Prefill and reseeding take that row from
 * the verifier's captured layers, while the steps inside a draft block feed the drafter's previous
 * output back in. Each of these paths ends in first_layer, which appends to the cache, so
 * positions follow from call order. Prefill must come first; after that draft_block and
 * accept_and_reseed alternate, the second undoing the cache growth of the first.
 */
#include <cmath>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/kv-quant/sdpa.h"
#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/speculative/eagle3.h"
#include "tessel/models/speculative/round_state.h"

namespace tessel::models::speculative {
namespace {

using mlx::Array;

constexpr const char* kTarget = "tessel_models::speculative::eagle3";
constexpr size_t kPrefillChunk = 512;

// Rows [first, first + count) of x [1, L, width].
Result<Array> rows_of(const Array& x, int32_t first, int32_t count, mlx::Device device) {
  return x.slice({0, first, 0}, {1, first + count, x.shape().back()}, {1, 1, 1}, device);
}

}  // namespace

// Takes e and h as [1, L, hidden] and returns the same shape, before the final norm. The cache
// grows by L positions.
Result<Array> Eagle3Drafter::first_layer(const Array& e, const Array& h) {
  if (!cache) TRY_VOID(reset_cache(4096));
  const int32_t length = e.shape().at(1);
  const Array e_normed = TRY(input_layernorm.forward(e, device));
  const Array h_normed = TRY(hidden_norm.forward(h, device));
  // The join is on the last axis: two inputs of width 2048 give x a width of 4096, which is what
  // the q, k and v projections must accept.
  const Array x = TRY(mlx::ops::arith::concatenate({&e_normed, &h_normed}, -1, device));
  const std::vector<int32_t> heads_first = {0, 2, 1, 3};
  // Reshapes [1, L, count * head_dim] and swaps axes to [1, count, L, head_dim], the layout that
  // rope and attention work on.
  auto heads = [&](const layers::Linear& proj, uint64_t count) -> Result<Array> {
    Array out =
        TRY(TRY(proj.forward(x, device))
                .reshape({1, length, static_cast<int32_t>(count), static_cast<int32_t>(head_dim)}, device));
    return out.transpose(heads_first, device);
  };
  // Read before update_and_sdpa adds the new rows, so that rotation starts at the first free
  // position: with 10 tokens held, three new rows get positions 10, 11 and 12.
  const int32_t offset = cache->offset();
  const auto dims = static_cast<int32_t>(head_dim);
  const Array q =
      TRY(mlx::fast_ops::rope(TRY(heads(q_proj, num_attention_heads)), dims, offset, rope_theta, device));
  const Array k =
      TRY(mlx::fast_ops::rope(TRY(heads(k_proj, num_key_value_heads)), dims, offset, rope_theta, device));
  const Array v = TRY(heads(v_proj, num_key_value_heads));
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  Array attn = TRY(kv_quant::update_and_sdpa(*cache, q, k, v, "causal", nullptr, scale, device));
  attn = TRY(TRY(attn.transpose(heads_first, device))
                 .reshape({1, length, static_cast<int32_t>(num_attention_heads * head_dim)}, device));
  // The residual starts from h rather than x, which is twice as wide as the output of o_proj.
  const Array h1 = TRY(mlx::ops::arith::add(h, TRY(o_proj.forward(attn, device)), device));
  return mlx::ops::arith::add(h1, TRY(mlp.forward(TRY(post_attention_layernorm.forward(h1, device)), device)),
                              device);
}

// aux holds one row per id, with the captured layers side by side in its last axis. Row i
// conditions ids[i]; any shift between the two is the caller's work.
Result<Array> Eagle3Drafter::forward_tokens_conditioned(const arch::Architecture& verifier,
                                                        std::span<const uint32_t> ids, const Array& aux) {
  const Array e = TRY(verifier.embed_tokens_raw(ids, device));
  Array fused;
  if (fcs) {
    std::vector<Array> normed;
    normed.reserve(fcs->size());
    const auto width = static_cast<int32_t>(hidden_size);
    const int32_t length = aux.shape().at(1);
    for (size_t j = 0; j < fcs->size(); ++j) {
      // Each norm gets its own layer's columns: with width 2048, j = 1 covers columns 2048 up to
      // but not including 4096.
      const auto start = static_cast<int32_t>(j) * width;
      const Array block = TRY(aux.slice({0, 0, start}, {1, length, start + width}, {1, 1, 1}, device));
      normed.push_back(TRY((*fcs)[j].forward(block, device)));
    }
    // Pointers are taken only once normed is complete, so no later push can move the arrays they
    // refer to.
    std::vector<const Array*> parts;
    for (const Array& n : normed) parts.push_back(&n);
    fused = TRY(fc.forward(TRY(mlx::ops::arith::concatenate(parts, -1, device)), device));
  } else {
    fused = TRY(fc.forward(aux, device));
  }
  return first_layer(e, fused);
}

Result<std::pair<Array, uint32_t>> Eagle3Drafter::prefill_from_verifier_hidden(
    const arch::Architecture& verifier, std::span<const uint32_t> ids, const Array& aux) {
  if (ids.empty()) {
    return common::fail(Error::model("Eagle3Drafter::prefill_from_verifier_hidden: empty token sequence"));
  }
  const bool debug = common::log_enabled(common::LogLevel::Debug);
  for (size_t pos = 0; pos < ids.size(); pos += kPrefillChunk) {
    const size_t count = std::min(kPrefillChunk, ids.size() - pos);
    // 1100 ids run as chunks of 512, 512 and 76, and only the third is last. Evaluating the
    // earlier ones at once keeps the lazy graph from growing over the whole prompt; their outputs
    // are dropped, but their cache entries remain.
    const bool is_last = pos + kPrefillChunk >= ids.size();
    if (debug) {
      COMMON_LOG(
          common::LogLevel::Debug, kTarget, "eagle3 drafter prefill chunk",
          {common::LogField::number("pos", pos), common::LogField::number("end", pos + count),
           common::LogField::number("chunk_n", count), common::LogField::boolean("is_last", is_last)});
    }
    const Array rows = TRY(rows_of(aux, static_cast<int32_t>(pos), static_cast<int32_t>(count), device));
    Array out = TRY(forward_tokens_conditioned(verifier, ids.subspan(pos, count), rows));
    if (!is_last) {
      TRY_VOID(out.eval());
      continue;
    }
    // The final position alone predicts the next token, so one row is kept as the hidden state for
    // the first draft step.
    Array last = TRY(rows_of(out, static_cast<int32_t>(count) - 1, 1, device));
    const uint32_t seed = TRY(greedy_target_token(last));
    return std::pair{std::move(last), seed};
  }
  return common::fail(Error::model("Eagle3Drafter::prefill_from_verifier_hidden: empty token sequence"));
}

// Expects a single row, since only the first argmax is read. d2t holds offsets, not ids: draft id
// 5 with an offset of 95 is target id 100. When d2t is empty the id is returned unchanged.
Result<uint32_t> Eagle3Drafter::greedy_target_token(const Array& h) const {
  const Array logits = TRY(lm_head.forward(TRY(norm.forward(h, device)), device));
  const uint32_t id = TRY(argmax_ids(logits, device)).at(0);
  if (id < d2t.size()) return id + static_cast<uint32_t>(d2t[id]);
  return id;
}

Result<std::vector<uint32_t>> Eagle3Drafter::draft_block(const arch::Architecture& verifier,
                                                         uint32_t last_token, const Array& hidden,
                                                         std::optional<uint32_t> seed, size_t n) {
  // n counts the carried token too, so n = 5 asks for 4 drafts, and 0 or 1 asks for none.
  const size_t wanted = n == 0 ? 0 : n - 1;
  std::vector<uint32_t> drafts;
  drafts.reserve(wanted);
  uint32_t feed = last_token;
  // The seed was already predicted from hidden, so it becomes the first draft without a forward
  // pass. With n = 5 and a seed, only three passes follow.
  if (seed && wanted > 0) {
    drafts.push_back(*seed);
    feed = *seed;
  }
  Array h = TRY(hidden.try_clone());
  while (drafts.size() < wanted) {
    const Array e = TRY(verifier.embed_tokens_raw(std::span(&feed, 1), device));
    Array out = TRY(first_layer(e, h));
    feed = TRY(greedy_target_token(out));
    drafts.push_back(feed);
    h = std::move(out);
  }
  return drafts;
}

Result<std::pair<Array, uint32_t>> Eagle3Drafter::accept_and_reseed(const arch::Architecture& verifier,
                                                                    int32_t pre_round_len,
                                                                    std::span<const uint32_t> drafts,
                                                                    uint32_t correction,
                                                                    const Array& aux_rows, size_t accepted) {
  // Drops the entries made while drafting, which were conditioned on the drafter's own guesses.
  // The accepted tokens are then run again on the verifier's rows: a cache of 40 that grew to 43
  // goes back to 40, and two accepted drafts plus the correction bring it to 43.
  if (cache && cache->offset() >= pre_round_len) TRY_VOID(cache->truncate_to(pre_round_len));
  // accepted must not exceed drafts.size(), and aux_rows needs at least accepted + 1 rows, one for
  // each token kept here.
  std::vector<uint32_t> tokens(drafts.begin(), drafts.begin() + static_cast<std::ptrdiff_t>(accepted));
  tokens.push_back(correction);
  const auto count = static_cast<int32_t>(tokens.size());
  const Array rows = TRY(rows_of(aux_rows, 0, count, device));
  const Array out = TRY(forward_tokens_conditioned(verifier, tokens, rows));
  Array hidden = TRY(rows_of(out, count - 1, 1, device));
  const uint32_t seed = TRY(greedy_target_token(hidden));
  return std::pair{std::move(hidden), seed};
}

}  // namespace tessel::models::speculative
