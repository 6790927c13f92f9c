/*
 * Checks the perplexity run against a fake model whose logits do not depend on the input, so the
 * expected totals have a closed form. The fake records each window it receives, which lets the
 * tests check window layout as well as the scores. The remaining tests cover rejected
 * configurations, targets outside the vocabulary and a failing forward pass, mostly through the
 * exact error text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "common/log.h"
#include "tessel/models/ppl/ppl.h"

namespace tessel::models {
namespace {

// The generated corpora use ids 0 to 9 at most, below this size, so none of their targets is
// skipped as out of range.
constexpr int32_t kVocab = 16;

// Every position gets the same logits row r[i] = 0.1 i, so the NLL of target j is lse − 0.1 j
// and the scored targets can be recovered from the totals.
class FakeModel final : public PplModel {
 public:
  FakeModel(PplFamily family, std::string arch) : family_(family), arch_(std::move(arch)) {}
  std::string arch_name() const override { return arch_; }
  PplFamily ppl_family() const override { return family_; }
  Result<mlx::Array> forward_seq_logits_all(const mlx::Array& ids, mlx::Device) override {
    const auto bytes = ids.to_bytes().value();
    std::vector<int32_t> input(bytes.size() / 4);
    std::memcpy(input.data(), bytes.data(), bytes.size());
    // Windows are kept in call order, so front() is the first input, including any leading token
    // the run added.
    windows.push_back(std::move(input));
    const int32_t len = ids.shape()[1];
    std::vector<float> logits;
    for (int32_t t = 0; t < len; ++t) {
      for (int32_t i = 0; i < kVocab; ++i) logits.push_back(0.1f * static_cast<float>(i));
    }
    const std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(logits.data()), logits.size() * 4);
    return mlx::Array::from_bytes(out, {1, len, kVocab}, mlx::Dtype::F32);
  }
  std::vector<std::vector<int32_t>> windows;

 private:
  PplFamily family_;
  std::string arch_;
};

// Log of the summed exponentials of the fake row, the normalizer shared by each position. It is
// computed in double, while the logits are float, hence the tolerance in the comparison.
double lse() {
  double s = 0;
  for (int i = 0; i < kVocab; ++i) s += std::exp(0.1 * i);
  return std::log(s);
}

std::vector<uint32_t> corpus(uint32_t n) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < n; ++i) out.push_back(i);
  return out;
}

// Count and id sum together show which targets were scored. Ten tokens give the Qwen3 layout 9
// targets, ids 1 to 9, and the Gemma 4 layout 10, ids 0 to 9. Both sum to 45 because id 0 adds
// nothing, so only the count reveals whether token 0 was scored.
TEST(ComputePpl, WindowsScoreEveryTargetExactlyOnce) {
  struct Case {
    const char* name;
    PplFamily family;
    uint32_t n, ctx, stride;
    uint64_t windows;
    uint64_t scored;
    double target_sum;  // sum of the ids scored
    std::vector<int32_t> first_window;
  };
  const std::vector<Case> cases = {
      {"qwen3 overlapping", PplFamily::Qwen3, 10, 4, 2, 4, 9, 45, {0, 1, 2, 3}},
      {"qwen3 stride 1", PplFamily::Qwen3, 10, 4, 1, 7, 9, 45, {0, 1, 2, 3}},
      {"qwen3 one window", PplFamily::Qwen3, 3, 8, 4, 1, 2, 3, {0, 1, 2}},
      {"gemma4 overlapping", PplFamily::Gemma4, 10, 4, 2, 5, 10, 45, {2, 0, 1, 2}},
      {"gemma4 stride 1", PplFamily::Gemma4, 7, 3, 1, 7, 7, 21, {2, 0, 1}},
      // A window holds ctx - 1 corpus tokens, so a stride of ctx resumes at the next unscored one.
      {"gemma4 stride = window", PplFamily::Gemma4, 10, 4, 4, 4, 10, 45, {2, 0, 1, 2}},
      {"gemma4 stride = window - 1", PplFamily::Gemma4, 10, 4, 3, 4, 10, 45, {2, 0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModel model(c.family, "m");
    const auto tokens = corpus(c.n);
    const auto report = compute_ppl(model, tokens, c.ctx, c.stride, mlx::Device::Cpu);
    ASSERT_TRUE(report.ok()) << report.error().display();
    EXPECT_EQ(report->windows, c.windows);
    EXPECT_EQ(report->scored_tokens, c.scored);
    const double sum_nll = report->mean_nll * static_cast<double>(report->scored_tokens);
    // The summed NLL is scored * lse - 0.1 * target_sum, solved here for target_sum. For 9 targets
    // summing to 45 it is 9 * lse - 4.5. Scoring id 5 twice would add one to the count and 5 to
    // the sum.
    EXPECT_NEAR((static_cast<double>(c.scored) * lse() - sum_nll) / 0.1, c.target_sum, 1e-3);
    EXPECT_NEAR(report->ppl, std::exp(report->mean_nll), 1e-9);
    EXPECT_EQ(model.windows.front(), c.first_window);
  }
}

// The first three rows and the unsupported family are rejected before the model runs. The
// one-token corpus passes those checks, but its only window has no target, so it fails on the
// empty tally instead.
TEST(ComputePpl, ConfigErrors) {
  struct Case {
    PplFamily family;
    uint32_t n, ctx, stride;
    const char* message;
  };
  const std::vector<Case> cases = {
      {PplFamily::Qwen3, 10, 1, 1, "ppl: invalid window config: ctx_window must be >= 2, got 1"},
      {PplFamily::Gemma4, 10, 4, 0, "ppl: invalid window config: stride must be in 1..=4, got 0"},
      {PplFamily::Qwen3, 10, 4, 5, "ppl: invalid window config: stride must be in 1..=4, got 5"},
      {PplFamily::Qwen3, 1, 4, 2, "ppl: invalid window config: no scored positions -- corpus shorter than ctx_window?"},
      {PplFamily::Unsupported, 10, 4, 2,
       "ppl: architecture 'Qwen2ForCausalLM' is not supported (supported: Qwen3, Gemma4)"},
  };
  for (const auto& c : cases) {
    FakeModel model(c.family, "Qwen2ForCausalLM");
    const auto tokens = corpus(c.n);
    const auto report = compute_ppl(model, tokens, c.ctx, c.stride, mlx::Device::Cpu);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().display(), c.message);
  }
}

TEST(ComputePpl, OutOfVocabTargetsAreSkipped) {
  common::LogCapture logs;
  FakeModel model(PplFamily::Qwen3, "Qwen3ForCausalLM");
  // One window holds all four tokens, giving the targets 2, 99 and 3. With a vocabulary of 16, 99
  // is skipped and two scores remain; 99 still reaches the model as an input.
  const std::vector<uint32_t> tokens = {1, 2, 99, 3};
  const auto report = compute_ppl(model, tokens, 8, 4, mlx::Device::Cpu).value();
  EXPECT_EQ(report.scored_tokens, 2u);
  EXPECT_TRUE(logs.contains(common::LogLevel::Warn, "ppl: token id out of vocab range -- skipping position"));
}

// An error in the first window ends the run without a partial report.
TEST(ComputePpl, ForwardFailureIsReported) {
  class Failing final : public PplModel {
   public:
    std::string arch_name() const override { return "Gemma4ForConditionalGeneration"; }
    PplFamily ppl_family() const override { return PplFamily::Gemma4; }
    Result<mlx::Array> forward_seq_logits_all(const mlx::Array&, mlx::Device) override {
      return common::fail(Error::other("layer 3 failed"));
    }
  } model;
  const auto tokens = corpus(5);
  const auto report = compute_ppl(model, tokens, 4, 2, mlx::Device::Cpu);
  ASSERT_FALSE(report.ok());
  // The text nests: the run's own prefix comes first, then the display form of the model's error
  // with its kind, "other".
  EXPECT_EQ(report.error().display(), "ppl: forward failed: other: layer 3 failed");
}

}  // namespace
}  // namespace tessel::models
