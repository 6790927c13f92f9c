/*
 * Feeds short hand-written logit rows to choose_token and capture_logprobs and checks the picked
 * ids and log-probabilities against values that can be worked out on paper. It also pins the exact
 * text that resolve_piece and SmokeVerdict::debug return. No model runs; the small helpers pack
 * rows and ids into arrays as raw bytes and read a chosen id back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tessel/models/decode_loop/decode_loop.h"

namespace tessel::models {
namespace {

mlx::Array row_of(const std::vector<float>& values) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4);
  return mlx::Array::from_bytes(bytes, {1, static_cast<int32_t>(values.size())}, mlx::Dtype::F32).value();
}

mlx::Array id_of(int32_t id) {
  uint8_t bytes[4];
  std::memcpy(bytes, &id, 4);
  return mlx::Array::from_bytes(bytes, {1}, mlx::Dtype::I32).value();
}

// Copies the first four bytes whatever the dtype, so the array must hold at least one 4-byte
// element.
uint32_t read_id(const mlx::Array& a) {
  const auto bytes = a.to_bytes().value();
  uint32_t id = 0;
  std::memcpy(&id, bytes.data(), 4);
  return id;
}

TEST(ChooseToken, PenaltiesCountOnlyTheLastTwentyIds) {
  SamplingParams sampling;
  PenaltyParams penalties;
  penalties.repetition_penalty = 100.0f;
  auto rng = Pcg32::seeded(1);
  // Id 0 was emitted long ago (outside the window), id 1 recently.
  std::vector<uint32_t> history{0};
  // Pushes 23 twos and then a 1, so the last twenty of the 25 ids are nineteen 2s and that 1.
  for (int i = 0; i < 24; ++i) history.push_back(i == 23 ? 1 : 2);
  DecodeContext ctx;
  ctx.sampling = &sampling;
  ctx.penalties = &penalties;
  ctx.rng = &rng;
  ctx.history = &history;
  ctx.vocab_size = 3;
  ctx.device = mlx::Device::Cpu;
  // The penalty on id 1 drops its 5.1 below the unpenalised 5.0 of id 0.
  EXPECT_EQ(read_id(choose_token(ctx, row_of({5.0f, 5.1f, -1.0f}), false).value()), 0u);
  // Id 1 leaves the history and id 0 becomes its newest entry, so the choice flips.
  history.back() = 2;
  history.push_back(0);
  EXPECT_EQ(read_id(choose_token(ctx, row_of({5.0f, 5.1f, -1.0f}), false).value()), 1u);
  // Greedy without penalties: the device arg-max.
  PenaltyParams none;
  ctx.penalties = &none;
  EXPECT_EQ(read_id(choose_token(ctx, row_of({5.0f, 5.1f, -1.0f}), false).value()), 1u);
}

TEST(CaptureLogprobs, TopListAndTies) {
  const auto row = row_of({1.0f, 3.0f, 3.0f, 0.0f});
  const auto lp = capture_logprobs(row, id_of(2), 3).value();
  // Log of the summed exponentials: ln(2.718 + 40.171 + 1) is about 3.782, so id 2 gets about
  // -0.782.
  const double lse = std::log(std::exp(1.0) + 2 * std::exp(3.0) + 1.0);
  EXPECT_EQ(lp.token_id, 2u);
  EXPECT_NEAR(lp.logprob, 3.0 - lse, 1e-6);
  ASSERT_EQ(lp.top.size(), 3u);
  EXPECT_EQ(lp.top[0].first, 1u);  // the first of equal maxima
  EXPECT_EQ(lp.top[1].first, 2u);
  EXPECT_EQ(lp.top[2].first, 0u);
  // Id 9 lies outside the four-entry row: the call still succeeds, with the list capped at 4
  // entries and an infinite logprob.
  EXPECT_EQ(capture_logprobs(row, id_of(9), 10)->top.size(), 4u);
  EXPECT_TRUE(std::isinf(capture_logprobs(row, id_of(9), 1)->logprob));
}

TEST(ResolvePiece, UnknownAndDisabled) {
  EXPECT_EQ(resolve_piece(nullptr, false, 5), "");
  EXPECT_EQ(resolve_piece(nullptr, true, 151643), "<unk:151643>");
}

TEST(SmokeVerdict, DebugForms) {
  SmokeVerdict ok;
  EXPECT_EQ(ok.debug(), "Ok");
  SmokeVerdict nan{SmokeVerdict::Kind::BrokenNan, {}, 0, 0, {}};
  EXPECT_EQ(nan.debug(), "BrokenNan { at_step: 0 }");
  SmokeVerdict loop{SmokeVerdict::Kind::BrokenPunctLoop, ",", 2, 0, {}};
  EXPECT_EQ(loop.debug(), "BrokenPunctLoop { dominant_piece: \",\", distinct_ids: 2 }");
  // The multi-line form indents by four spaces and ends each field with a comma, the last
  // included.
  EXPECT_EQ(loop.debug(true), "BrokenPunctLoop {\n    dominant_piece: \",\",\n    distinct_ids: 2,\n}");
}

}  // namespace
}  // namespace tessel::models
