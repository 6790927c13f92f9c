/*
 * Pins the arithmetic of the logit penalties on small hand-computed rows, and the rule for when
 * penalty settings count as active. Each row copies its logits, has apply_penalties edit the copy
 * in place and compares exactly.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tessel/models/sampler/sampler.h"

namespace tessel::models {
namespace {

TEST(ApplyPenalties, Table) {
  struct Case {
    const char* name;
    std::vector<float> logits;
    std::vector<uint32_t> history;
    std::vector<std::pair<uint32_t, float>> bias;
    float repetition, presence, frequency;
    std::vector<float> expected;
  };
  // Row two: id 1 occurs three times, so it loses 0.25 once and 0.5 three times: 0 - 0.25 - 1.5 =
  // -1.75. Row three: 3 / 2 - 1 - 1 = -0.5.
  const std::vector<Case> cases = {
      {"repetition divides positives, multiplies negatives", {4, -4, 1}, {0, 1}, {}, 2, 0, 0, {2, -8, 1}},
      {"frequency counts repeats, presence once", {0, 0, 0}, {1, 1, 1, 2}, {}, 1, 0.25f, 0.5f, {0, -1.75f, -0.75f}},
      {"order: repetition, presence, frequency", {3}, {0}, {}, 2, 1, 1, {-0.5f}},
      {"empty history: only the bias", {1, 1}, {}, {{1, 2.0f}}, 2, 1, 1, {1, 3}},
      {"bias ids beyond vocab ignored, repeats add up", {0, 0}, {}, {{5, 9.0f}, {0, 1.0f}, {0, 1.0f}}, 1, 0, 0, {2, 0}},
      {"history ids beyond vocab skipped", {1, 1}, {7, 7}, {}, 2, 1, 1, {1, 1}},
      {"neutral settings leave history alone", {1, 2}, {0, 1}, {}, 1, 0, 0, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto values = c.logits;
    apply_penalties(values, c.history, c.bias, c.repetition, c.presence, c.frequency);
    EXPECT_EQ(values, c.expected);
  }
}

TEST(PenaltyParams, ActiveWhenAnySettingDiffers) {
  PenaltyParams p;
  EXPECT_FALSE(p.active());
  // The entry alone makes the params active, even with a bias of 0.
  p.logit_bias = {{0, 0.0f}};
  EXPECT_TRUE(p.active());
  PenaltyParams q;
  q.frequency_penalty = 0.1f;
  EXPECT_TRUE(q.active());
}

}  // namespace
}  // namespace tessel::models
