/*
 * Checks YaRN scaling from settings to array. The config tests cover which objects are accepted,
 * which are ignored silently and which give a warning. The period tests compare the host table
 * with hand-worked values and edge sizes, and the last test requires the array to hold that same
 * table byte for byte.
 */
#include "tessel/models/rope/rope.h"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "common/log.h"

namespace {

using Value = nlohmann::ordered_json;
using namespace tessel::models::rope;

TEST(YarnConfig, ReadsYarnObjectsOnly) {
  auto yarn = YarnConfig::from_extras(Value::parse(R"({"type": "yarn", "factor": 4, "original_max_position_embeddings": 32768})"));
  ASSERT_TRUE(yarn);
  EXPECT_EQ(yarn->factor, 4.0f);
  EXPECT_EQ(yarn->original_max_position_embeddings, 32768.0f);
  EXPECT_EQ(yarn->beta_fast, 32.0f);
  EXPECT_EQ(yarn->beta_slow, 1.0f);

  // The capture collects events from here on, so the silent cases must run first, while it is
  // still expected to be empty.
  common::LogCapture capture;
  const char* silent[] = {
      R"({"type": "yarn", "rope_type": "linear", "factor": 4, "original_max_position_embeddings": 32768})",
      R"({"rope_type": "YARN", "factor": 4, "original_max_position_embeddings": 32768})",
      R"({"factor": 4})",
  };
  for (const char* text : silent) EXPECT_FALSE(YarnConfig::from_extras(Value::parse(text))) << text;
  EXPECT_TRUE(capture.events().empty());

  EXPECT_FALSE(YarnConfig::from_extras(Value::parse(R"({"rope_type": "yarn", "factor": "4"})")));
  EXPECT_TRUE(capture.contains(common::LogLevel::Warn, "'factor' is missing or not a number"));
  // This object lacks both usable settings, but reading stops at the factor. The check has to come
  // before the next object, which does log the other message.
  EXPECT_FALSE(capture.contains(common::LogLevel::Warn, "'original_max_position_embeddings'"));
  EXPECT_FALSE(YarnConfig::from_extras(Value::parse(R"({"rope_type": "yarn", "factor": 4})")));
  EXPECT_TRUE(capture.contains(common::LogLevel::Warn, "'original_max_position_embeddings' is missing or not a number"));

  // An unusable beta falls back to its default without disabling YaRN, unlike the two required
  // settings.
  auto beta = YarnConfig::from_extras(Value::parse(
      R"({"rope_type": "yarn", "factor": 2.5, "original_max_position_embeddings": 4096, "beta_fast": "x", "beta_slow": 2})"));
  ASSERT_TRUE(beta);
  EXPECT_EQ(beta->beta_fast, 32.0f);
  EXPECT_EQ(beta->beta_slow, 2.0f);
  EXPECT_EQ(beta->factor, 2.5f);
}

TEST(YarnPeriods, WorkedValues) {
  // These settings put the blend between pair 23 and pair 40, a span of 17 pairs.
  YarnConfig config{4.0f, 32768.0f, 32.0f, 1.0f};
  auto table = compute_yarn_periods(128, config, 1000000.0f);
  ASSERT_EQ(table.periods.size(), 64u);
  auto t = [](int i) { return std::pow(1000000.0, 2.0 * i / 128.0); };
  EXPECT_FLOAT_EQ(table.periods[0], 1.0f);
  EXPECT_FLOAT_EQ(table.periods[23], static_cast<float>(t(23)));  // low = 23: plain period
  EXPECT_NEAR(table.periods[23], 143.30f, 0.01f);
  // One step into the blend, keep is 16/17: the plain period 177.83 becomes 4 × 177.83 / (4 ×
  // 16/17 + 1/17) = 186.04.
  EXPECT_NEAR(table.periods[24], 186.04f, 0.01f);
  EXPECT_FLOAT_EQ(table.periods[40], static_cast<float>(4.0 * t(40)));  // high = 40: fully stretched
  EXPECT_NEAR(table.periods[40], 22493.65f, 0.05f);
  EXPECT_NEAR(table.periods[63], 3223368.75f, 1.0f);
  EXPECT_NEAR(table.mscale, 1.1386294f, 1e-6f);
  // The last blended pair has ramp (39 − 23) / 17 = 16/17, so keep is only 1/17.
  EXPECT_FLOAT_EQ(table.periods[39], static_cast<float>(t(39) * 4.0 / (4.0 * (1.0 / 17.0) + 16.0 / 17.0)));
}

TEST(YarnPeriods, UnitFactorAndDegenerateSizes) {
  // With factor 1 the plain and stretched periods are equal, so the blend must not change any
  // pair.
  auto plain = compute_yarn_periods(64, YarnConfig{1.0f, 4096.0f, 32.0f, 1.0f}, 10000.0f);
  for (size_t i = 0; i < plain.periods.size(); ++i)
    EXPECT_FLOAT_EQ(plain.periods[i], static_cast<float>(std::pow(10000.0, 2.0 * i / 64.0)));
  EXPECT_EQ(plain.mscale, 1.0f);
  EXPECT_EQ(yarn_mscale(0.5f), 1.0f);

  // No pairs exist at these sizes, but the magnitude factor depends on the scaling factor alone
  // and must still be filled in.
  for (size_t dims : {0u, 1u}) {
    auto empty = compute_yarn_periods(dims, YarnConfig{4.0f, 32768.0f, 32.0f, 1.0f}, 10000.0f);
    EXPECT_TRUE(empty.periods.empty());
    EXPECT_NEAR(empty.mscale, 1.1386294f, 1e-6f);
  }
}

TEST(YarnFreqs, ArrayHoldsThePeriodTable) {
  const YarnConfig config{4.0f, 32768.0f, 32.0f, 1.0f};
  // Size 0 checks that an empty table still becomes an F32 array, with shape [0].
  for (size_t dims : {128u, 0u}) {
    auto freqs = compute_yarn_freqs(dims, config, 1000000.0f);
    ASSERT_TRUE(freqs.ok()) << freqs.error().text();
    EXPECT_EQ(freqs->freqs.dtype(), tessel::mlx::Dtype::F32);
    EXPECT_EQ(freqs->freqs.shape(), std::vector<int32_t>{static_cast<int32_t>(dims / 2)});
    auto table = compute_yarn_periods(dims, config, 1000000.0f);
    auto bytes = freqs->freqs.to_bytes().value();
    ASSERT_EQ(bytes.size(), table.periods.size() * 4);
    // An empty buffer may have a null data pointer, which memcmp must not be given.
    if (!bytes.empty()) {
      EXPECT_EQ(std::memcmp(bytes.data(), table.periods.data(), bytes.size()), 0);
    }
    EXPECT_EQ(freqs->mscale, table.mscale);
  }
}

}  // namespace
