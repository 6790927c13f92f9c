/*
 * Checks token choice from the raw generator up to whole sampling calls. Seeded generator outputs
 * are pinned first, then the distribution built from logits, mask and settings, then the index
 * drawn from it. sample_token_array joins these steps and must yield the same tokens as the
 * separate draw. The greedy paths and the accept-or-replace step of speculative decoding follow.
 * Many checks compare generator state as well as results, because the number of draws per call is
 * part of the behaviour a seed reproduces.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "tessel/models/sampler/sampler.h"
#include "testkit/all_close.h"
#include "testkit/result_checks.h"

namespace tessel::models {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Gives the [1, vocab] F32 shape that the functions under test expect, with 4 bytes per value.
mlx::Array logits_of(const std::vector<float>& values) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4);
  return mlx::Array::from_bytes(bytes, {1, static_cast<int32_t>(values.size())}, mlx::Dtype::F32).value();
}

// Logits whose softmax at temperature 1 gives the probabilities back when they sum to 1, so
// expected values can be written as plain probabilities.
std::vector<float> log_of(const std::vector<float>& probs) {
  std::vector<float> out;
  for (float p : probs) out.push_back(std::log(p));
  return out;
}

// Reads the first 4 bytes of the id array. Token ids are non-negative, so the I32 bits read the
// same as uint32_t.
uint32_t token_of(const mlx::Array& ids) {
  const auto bytes = ids.to_bytes().value();
  uint32_t id = 0;
  std::memcpy(&id, bytes.data(), 4);
  return id;
}

// Reference outputs of PCG32 XSH-RR with the seeding rule, computed once by an independent
// Python implementation.
TEST(Pcg32, DrawsMatchIndependentReference) {
  struct Case {
    std::optional<uint64_t> seed;
    std::vector<uint32_t> outputs;
  };
  // The first two rows hold equal outputs: no seed means the seed 42919, so unseeded runs repeat
  // too.
  const std::vector<Case> cases = {
      {std::nullopt, {0x2e57eae9, 0x10801d59, 0x547ad4a1, 0x14f77f76, 0x9c758980}},
      {42919, {0x2e57eae9, 0x10801d59, 0x547ad4a1, 0x14f77f76, 0x9c758980}},
      {7, {0x5464bb08, 0xfa77aaf0, 0x671985a6, 0x5262483f, 0x8924cc6d}},
      {0, {0x7fa8e5d1, 0x99fda600, 0xed8b47b2, 0x0997dec8, 0xcee5161c}},
  };
  for (const auto& c : cases) {
    auto rng = Pcg32::seeded(c.seed);
    // The increment is the same for every seed in the table, so seeds differ only in the starting
    // state. It is odd, which the generator needs for its full period.
    EXPECT_EQ(rng.increment, 0x3C6EF372FE94F82BULL);
    for (uint32_t expected : c.outputs) EXPECT_EQ(rng.next_u32(), expected);
  }
  auto rng = Pcg32::seeded(std::nullopt);
  // To float precision this is the first table output over 2^32: 0x2e57eae9 / 2^32 = 0.18103. A
  // unit draw thus uses up one 32-bit output.
  EXPECT_FLOAT_EQ(rng.next_unit(), 0.18102896213531494f);
  EXPECT_FLOAT_EQ(rng.next_unit(), 0.06445485353469849f);
}

TEST(SamplingDistribution, TableOfSettings) {
  struct Case {
    const char* name;
    std::vector<float> logits;
    SamplingParams params;
    std::vector<float> expected;
  };
  const auto base = log_of({0.1f, 0.2f, 0.3f, 0.4f});
  auto with = [](float t, float top_p, uint32_t top_k, float min_p) {
    SamplingParams p;
    p.temperature = t;
    p.top_p = top_p;
    p.top_k = top_k;
    p.min_p = min_p;
    return p;
  };
  // With top_p 0.5, 0.4 alone falls short and 0.4 + 0.3 reaches it, so two entries stay and are
  // divided by 0.7. min_p is relative to the largest probability: 0.6 * 0.4 = 0.24 drops 0.2,
  // while 0.45 * 0.4 = 0.18 keeps it and leaves a sum of 0.9. Temperature 2 halves log 4 to log 2,
  // giving weights 1 and 2.
  const std::vector<Case> cases = {
      {"plain", base, with(1, 1, 0, 0), {0.1f, 0.2f, 0.3f, 0.4f}},
      {"top_p 0.5 keeps the two largest", base, with(1, 0.5f, 0, 0), {0, 0, 3 / 7.f, 4 / 7.f}},
      {"top_p 0 is off", base, with(1, 0, 0, 0), {0.1f, 0.2f, 0.3f, 0.4f}},
      {"top_k 2", base, with(1, 1, 2, 0), {0, 0, 3 / 7.f, 4 / 7.f}},
      {"top_k >= vocab is off", base, with(1, 1, 4, 0), {0.1f, 0.2f, 0.3f, 0.4f}},
      {"min_p drops strictly below", base, with(1, 1, 0, 0.6f), {0, 0, 3 / 7.f, 4 / 7.f}},
      {"min_p keeps values above the floor", base, with(1, 1, 0, 0.45f), {0, 0.2f / 0.9f, 0.3f / 0.9f, 0.4f / 0.9f}},
      {"temperature 2 flattens", {0.0f, std::log(4.0f)}, with(2, 1, 0, 0), {1 / 3.f, 2 / 3.f}},
      {"-inf logit gets zero", {-kInf, 0, 0}, with(1, 1, 0, 0), {0, 0.5f, 0.5f}},
      {"every logit -inf: zeros, no renormalisation", {-kInf, -kInf}, with(1, 1, 0, 0), {0, 0}},
      {"equal probabilities: top_k keeps index order", {1, 1, 1, 1}, with(1, 1, 1, 0), {1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No mask, no penalties and no history, so only the four sampling settings shape the result.
    const auto probs = sampling_distribution(logits_of(c.logits), c.params, std::nullopt, {}, {}).value();
    EXPECT_TRUE(testkit::all_close(probs, c.expected, {.absolute = 1e-6}));
  }
}

TEST(SamplingDistribution, MaskAndNaN) {
  SamplingParams params;
  params.temperature = 1;
  // A 1 allows the id and a 0 bars it. The barred ids hold the larger logits, so ignoring the mask
  // would move nearly all the mass to them.
  const std::vector<uint8_t> mask = {0, 1, 0, 1};
  auto probs = sampling_distribution(logits_of({5, 0, 5, 0}), params, TokenMask(mask), {}, {}).value();
  EXPECT_EQ(probs, (std::vector<float>{0, 0.5f, 0, 0.5f}));

  // With every id barred there is no mass to normalise. The result is all zeros rather than NaN
  // from dividing by zero, and the draw then returns its fallback index 0.
  const std::vector<uint8_t> none = {0, 0, 0, 0};
  probs = sampling_distribution(logits_of({5, 0, 5, 0}), params, TokenMask(none), {}, {}).value();
  EXPECT_EQ(probs, (std::vector<float>(4, 0.0f)));
  auto rng = Pcg32::seeded(1);
  EXPECT_EQ(sample_index(probs, rng), 0u);

  // A NaN logit poisons the normaliser: the vector is left as is and the draw falls to 0.
  probs = sampling_distribution(logits_of({1, kNaN, 2}), params, std::nullopt, {}, {}).value();
  EXPECT_TRUE(std::isnan(probs[1]));
  EXPECT_EQ(sample_index(probs, rng), 0u);
}

TEST(SampleIndex, WalkAndEdgeCases) {
  const std::vector<float> probs = {0.1f, 0.2f, 0.3f, 0.4f};
  // u = 0.181, 0.064, 0.330, 0.082, 0.611 for the default seed.
  auto rng = Pcg32::seeded(std::nullopt);
  // The walk returns the first index whose running sum exceeds u. The sums are 0.1, 0.3, 0.6 and
  // 1.0, so 0.181 gives 1, 0.064 gives 0, 0.330 gives 2, 0.082 gives 0 and 0.611 gives 3.
  std::vector<uint32_t> drawn;
  for (int i = 0; i < 5; ++i) drawn.push_back(sample_index(probs, rng));
  EXPECT_EQ(drawn, (std::vector<uint32_t>{1, 0, 2, 0, 3}));

  // Two generators with one seed: a is advanced by sample_index and b by hand, so equal states
  // prove exactly one draw.
  auto a = Pcg32::seeded(3), b = Pcg32::seeded(3);
  EXPECT_EQ(sample_index({}, a), 0u);
  b.next_u32();
  EXPECT_EQ(a.state, b.state) << "an empty vector still advances the generator";
  EXPECT_EQ(sample_index(std::vector<float>{0, -1}, a), 0u);
  // A target never exceeded (mass below the total through rounding) gives the last positive.
  EXPECT_EQ(sample_index(std::vector<float>{0.5f, 0.5f, 0.0f}, a) <= 1u, true);
}

TEST(SampleTokenArray, SameSeedSameTokens) {
  SamplingParams params;
  params.temperature = 1;
  const auto logits = logits_of(log_of({0.1f, 0.2f, 0.3f, 0.4f}));
  auto rng = Pcg32::seeded(std::nullopt);
  std::vector<uint32_t> drawn;
  for (int i = 0; i < 5; ++i) {
    const auto ids = sample_token_array(logits, params, std::nullopt, {}, {}, rng).value();
    EXPECT_EQ(ids.dtype(), mlx::Dtype::I32);
    EXPECT_EQ(ids.shape(), (std::vector<int32_t>{1}));
    drawn.push_back(token_of(ids));
  }
  // The same ids as in the SampleIndex walk: each token costs one draw, and the softmax of the
  // logs restores the probabilities closely enough not to move a choice.
  EXPECT_EQ(drawn, (std::vector<uint32_t>{1, 0, 2, 0, 3}));

  // A failure before the draw leaves the generator unchanged.
  const auto before = rng.state;
  // One mask byte for a vocabulary of 4. The length is checked while the distribution is built,
  // which is why the message names sampling_distribution.
  const std::vector<uint8_t> short_mask = {1};
  auto failed = sample_token_array(logits, params, TokenMask(short_mask), {}, {}, rng);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "other: sampling_distribution: mask len 1 != vocab 4");
  // A caller can correct the mask and retry, and still get the token this seed would have given
  // without the failure.
  EXPECT_EQ(rng.state, before);
}

TEST(ArgmaxWithPenalties, TiesNaNAndMask) {
  PenaltyParams bias;
  // Id 9 lies outside the vocabulary of 4, so the bias makes the params active without changing a
  // logit.
  bias.logit_bias = {{9, 1.0f}};
  // Ids 1 and 2 tie at 3 and the later one wins, unlike full_vocab_argmax, which is documented to
  // take the lowest id.
  EXPECT_EQ(token_of(argmax_with_penalties(logits_of({1, 3, 3, 2}), std::nullopt, bias, {}).value()), 2u);
  // The result is id 2 although id 0 holds the larger number. A left-to-right scan gives this when
  // a NaN counts as equal and the later of equals wins: from 1 to the NaN, then to 0.5.
  EXPECT_EQ(token_of(argmax_with_penalties(logits_of({1, kNaN, 0.5f}), std::nullopt, {}, {}).value()), 2u);
  const std::vector<uint8_t> mask = {1, 1, 0, 1};
  EXPECT_EQ(token_of(argmax_with_penalties(logits_of({1, 3, 9, 2}), TokenMask(mask), {}, {}).value()), 1u);
  // Repetition penalty over the history moves the choice.
  PenaltyParams rep;
  // Id 1 is in the history, so its 3 becomes 3 / 4 = 0.75 and falls below the 2 of id 0.
  rep.repetition_penalty = 4.0f;
  const std::vector<uint32_t> history = {1};
  EXPECT_EQ(token_of(argmax_with_penalties(logits_of({2, 3}), std::nullopt, rep, history).value()), 0u);
}

TEST(ApplyMaskArgmax, DeviceArgmaxUnderMask) {
  // Bars id 0, which holds the largest logit, so the best remaining one is 3 at id 2.
  const std::vector<uint8_t> mask = {0, 1, 1};
  auto best = apply_mask_argmax(logits_of({5, 1, 3}), mask, mlx::Device::Cpu).value();
  EXPECT_EQ(token_of(best), 2u);
  // BF16 logits: 1.0, 4.0, 2.0.
  const std::vector<uint8_t> bf16 = {0x80, 0x3F, 0x80, 0x40, 0x00, 0x40};
  auto half = mlx::Array::from_bytes(bf16, {1, 3}, mlx::Dtype::Bf16).value();
  EXPECT_EQ(token_of(apply_mask_argmax(half, std::vector<uint8_t>{1, 0, 1}, mlx::Device::Cpu).value()), 2u);
  EXPECT_EQ(logits_to_host_f32(half, 3).value(), (std::vector<float>{1, 4, 2}));
  // Three mask entries against two logits: the mismatch surfaces as a failed add, not as a length
  // message of its own.
  auto bad = apply_mask_argmax(logits_of({1, 2}), mask, mlx::Device::Cpu);
  ASSERT_FALSE(bad.ok());
  // rfind from position 0 tests for a prefix; the rest of the text comes from the failed add and
  // is not pinned.
  EXPECT_EQ(bad.error().display().rfind("other: apply_mask_argmax: add failed: ", 0), 0u);
}

TEST(Sampler, ErrorMessages) {
  const std::vector<uint8_t> f16 = {0, 0x3C, 0, 0x40};
  auto half = mlx::Array::from_bytes(f16, {1, 2}, mlx::Dtype::F16).value();
  ASSERT_ERROR_AND_MOVE(failure1, logits_to_host_f32(half, 2));
  EXPECT_EQ(failure1.display(), "other: sample_token: unsupported logit dtype F16; expected F32 or BF16");
  ASSERT_ERROR_AND_MOVE(failure2, apply_mask_argmax(half, std::vector<uint8_t>{1, 1}, mlx::Device::Cpu));
  EXPECT_EQ(failure2.display(), "other: apply_mask_argmax: unsupported logit dtype F16; expected F32 or BF16");
  // Two F32 values hold 8 bytes, while a vocabulary of 3 needs 12.
  ASSERT_ERROR_AND_MOVE(failure3, logits_to_host_f32(logits_of({1, 2}), 3));
  EXPECT_EQ(failure3.display(), "other: sample_token: F32 logit buffer too small (8 < 12)");
  const std::vector<uint8_t> none;
  auto empty = mlx::Array::from_bytes(none, {1, 0}, mlx::Dtype::F32).value();
  SamplingParams params;
  params.temperature = 1;
  auto rng = Pcg32::seeded(1);
  ASSERT_ERROR_AND_MOVE(failure4, sampling_distribution(empty, params, std::nullopt, {}, {}));
  EXPECT_EQ(failure4.display(), "other: sampling_distribution: logits_flat must be [1, vocab] with vocab > 0");
  // The message carries the sample_token prefix, so an empty vocabulary is caught before
  // sampling_distribution would report it under its own name.
  ASSERT_ERROR_AND_MOVE(failure5, sample_token_array(empty, params, std::nullopt, {}, {}, rng));
  EXPECT_EQ(failure5.display(), "other: sample_token: logits_flat must be [1, vocab] with vocab > 0");
  ASSERT_ERROR_AND_MOVE(failure6, argmax_with_penalties(empty, std::nullopt, {}, {}));
  EXPECT_EQ(failure6.display(), "other: argmax_with_penalties: logits_flat must be [1, vocab]");
  ASSERT_ERROR_AND_MOVE(failure7, argmax_with_penalties(logits_of({1, 2}), TokenMask(std::vector<uint8_t>{1}), {}, {}));
  EXPECT_EQ(failure7.display(), "other: argmax_with_penalties: mask len 1 != vocab 2");
}

TEST(StochasticAccept, DrawCountsAndReplacement) {
  // The twin is advanced by hand by the number of draws each call should take, so it stays in step
  // only if the counts are right. The first argument is p, the second q; nullopt means the token
  // was accepted, a value is its replacement.
  auto rng = Pcg32::seeded(5), twin = Pcg32::seeded(5);
  // q[token] = 0: accepted with certainty after one draw.
  EXPECT_EQ(stochastic_accept(std::vector<float>{0.5f, 0.5f}, std::vector<float>{0, 1}, 0, rng).value(), std::nullopt);
  twin.next_u32();
  EXPECT_EQ(rng.state, twin.state);
  // p[token] = 0: rejected; the residual puts all mass on id 1; two draws.
  EXPECT_EQ(stochastic_accept(std::vector<float>{0, 1}, std::vector<float>{1, 0}, 0, rng).value(),
            std::optional<uint32_t>(1));
  twin.next_u32();
  twin.next_u32();
  EXPECT_EQ(rng.state, twin.state);
  // No residual mass (p == q is impossible to reject, so force it with p[token] = 0 and q > p
  // everywhere): the replacement is drawn from p.
  EXPECT_EQ(stochastic_accept(std::vector<float>{0, 0.2f}, std::vector<float>{0.5f, 0.5f}, 0, rng).value(),
            std::optional<uint32_t>(1));
  // Token 0 is in range for both vectors, so it is the length mismatch that triggers the error;
  // both conditions share one message.
  ASSERT_ERROR_AND_MOVE(failure8, stochastic_accept(std::vector<float>{1}, std::vector<float>{1, 0}, 0, rng));
  EXPECT_EQ(failure8.display(), "other: stochastic_accept: token id 0 out of range or p/q length mismatch (1 vs 2)");
}

}  // namespace
}  // namespace tessel::models
