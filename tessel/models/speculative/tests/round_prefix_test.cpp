// Keeping a prefix of a round's tokens over a hybrid verifier: from the recorded inputs of each
// linear-attention recurrence (only the recurrence runs again), or by replay from the round's
// snapshot when there is no trail; either way the caches are those of a run over the kept
// tokens alone.

#include <gtest/gtest.h>

#include "head_fixtures.h"
#include "tessel/models/qwen3_5_moe/linear_state_trail.h"
#include "tessel/models/speculative/rollback.h"
#include "tessel/models/speculative/round_state.h"
#include "tessel/models/test_support/logit_checks.h"
#include "testkit/all_close.h"
#include "testkit/temp_dir.h"

using namespace head_fixture;
using namespace tessel::models::speculative;
using logit_checks::host_floats;

namespace {

// Flattens the linear states into one vector, in layer order and with delta_state ahead of
// conv_state, so two cache sets of the same model compare element by element. Entries with no
// delta_state add nothing, and their conv_state is not read.
std::vector<float> delta_floats(const ModelCaches& caches) {
  std::vector<float> out;
  for (const auto& lin : *caches.lin) {
    if (!lin.delta_state) continue;
    const auto v = host_floats(*lin.delta_state);
    out.insert(out.end(), v.begin(), v.end());
    const auto c = host_floats(*lin.conv_state);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

}  // namespace

TEST(RoundPrefix, KeptCachesEqualARunOverTheKeptTokens) {
  testkit::TempDir tmp;
  const auto model = load_verifier(tmp.path() / "v", verifier_recipe());
  const std::vector<uint32_t> head(kPrompt.begin(), kPrompt.begin() + 4);
  const std::vector<uint32_t> round(kPrompt.begin() + 4, kPrompt.end());  // 6 tokens
  for (bool recorded : {true, false}) {
    // The ends matter as much as the middle: 1 is the shortest prefix tried, and 6 keeps the whole
    // round, so nothing is dropped.
    for (size_t keep : {1, 2, 5, 6}) {
      SCOPED_TRACE(std::string(recorded ? "trail" : "replay") + " keep=" + std::to_string(keep));
      // Both cache sets are rebuilt for each case, because the forwards below advance them in
      // place.
      auto rolled = make_model_caches(*model, kBf16, 256).value();
      auto direct = make_model_caches(*model, kBf16, 256).value();
      ASSERT_TRUE(prefill_chunked(*model, head, rolled.kv, rolled.lin_ptr(), kCpu).ok());
      ASSERT_TRUE(prefill_chunked(*model, head, direct.kv, direct.lin_ptr(), kCpu).ok());
      qwen3_5_moe::LinearStateTrail trail;
      // Must be taken before the round runs: replay starts from the state after the 4 head tokens,
      // and a later snapshot would already contain the tokens to be dropped.
      LinSnapshot snapshot = snapshot_lin(rolled.lin_ptr()).value();
      {
        // The optional ends with this block, so the round's forward is recorded but the work of
        // keep_round_prefix is not.
        std::optional<qwen3_5_moe::RecordLinearStates> recording;
        if (recorded) recording.emplace(trail);
        ASSERT_TRUE(
            model->forward_seq_last_k_with_cache(round, round.size(), rolled.kv, rolled.lin_ptr(), kCpu)
                .ok());
      }
      EXPECT_EQ(trail.chunks.size(), recorded ? 2u : 0u);  // the two gated-delta layers
      // With a trail the snapshot is not needed.
      if (recorded) snapshot.reset();
      // rolled has taken 4 + 6 tokens by now; with keep = 2 it must come back to the state after
      // 6, which direct reaches by running just those.
      ASSERT_TRUE(keep_round_prefix(*model, rolled.kv, rolled.lin_ptr(), trail, std::move(snapshot), round,
                                    keep, kCpu)
                      .ok());
      ASSERT_TRUE(model
                      ->forward_seq_last_k_with_cache(std::span(round).first(keep), 1, direct.kv,
                                                      direct.lin_ptr(), kCpu)
                      .ok());
      EXPECT_EQ(held_tokens(rolled.kv), held_tokens(direct.kv));
      const auto a = delta_floats(rolled), b = delta_floats(direct);
      ASSERT_EQ(a.size(), b.size());
      ASSERT_TRUE(testkit::all_close(a, b, {.absolute = 1e-5f}));
      const std::vector<uint32_t> next = {7};
      // One more token through both sets also exercises the contents of the KV rows, which the
      // token count and the linear states compared above do not show.
      auto la = model->forward_arr_with_cache(next, rolled.kv, rolled.lin_ptr(), kCpu).value();
      auto lb = model->forward_arr_with_cache(next, direct.kv, direct.lin_ptr(), kCpu).value();
      const auto fa = host_floats(la), fb = host_floats(lb);
      ASSERT_TRUE(testkit::all_close(fa, fb, {.absolute = 1e-4f}));
    }
  }
}

// A recorded forward computes what an unrecorded one computes.
TEST(RoundPrefix, RecordingLeavesTheForwardUnchanged) {
  testkit::TempDir tmp;
  const auto model = load_verifier(tmp.path() / "v", verifier_recipe());
  auto plain = make_model_caches(*model, kBf16, 256).value();
  auto recorded = make_model_caches(*model, kBf16, 256).value();
  auto a =
      model->forward_seq_last_k_with_cache(kPrompt, kPrompt.size(), plain.kv, plain.lin_ptr(), kCpu).value();
  qwen3_5_moe::LinearStateTrail trail;
  // Declared outside the block because the result is read after recording has ended.
  std::optional<mlx::Array> b;
  {
    qwen3_5_moe::RecordLinearStates recording(trail);
    b = model->forward_seq_last_k_with_cache(kPrompt, kPrompt.size(), recorded.kv, recorded.lin_ptr(), kCpu)
            .value();
  }
  // The end of the scope must unregister the recorder, or later forwards would still find one
  // active.
  EXPECT_EQ(qwen3_5_moe::RecordLinearStates::active(), nullptr);
  const auto fa = host_floats(a), fb = host_floats(*b);
  ASSERT_EQ(fa.size(), fb.size());
  ASSERT_TRUE(testkit::all_close(fa, fb, {.absolute = 1e-5f}));
  ASSERT_EQ(trail.chunks.size(), 2u);
  for (const auto& [cache, chunk] : trail.chunks) {
    EXPECT_EQ(chunk.length(), static_cast<int32_t>(kPrompt.size()));
    // A prefix of zero tokens is refused, so the shortest state a chunk can give is the one after
    // its first token.
    EXPECT_FALSE(chunk.after(0, kCpu).ok());
    // The whole chunk rerun gives the state the forward left.
    const auto whole = chunk.after(chunk.length(), kCpu).value();
    // The trail's key points at the cache entry that was recorded, so the recorded caches must
    // still be alive here.
    const auto a = host_floats(*whole.delta_state), b = host_floats(*cache->delta_state);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_TRUE(testkit::all_close(a, b, {.absolute = 1e-6f}));
  }
}
