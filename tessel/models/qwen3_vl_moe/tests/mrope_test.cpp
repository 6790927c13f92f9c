// The interleaved three-axis rotary tables: which axis each frequency slot reads, the ordinary
// rotary tables for text positions, and the refusals of a bad section list.

#include <gtest/gtest.h>

#include <cmath>

#include "tessel/models/qwen3_vl_moe/model.h"

namespace {

using namespace tessel;
using namespace tessel::models::qwen3_vl_moe;

double inv_freq(size_t j, size_t d, double base) { return std::pow(base, -2.0 * double(j) / double(d)); }

// One token at temporal 3, height 5, width 11: the axis a slot reads shows in its angle.
TEST(Qwen3VlMoeMrope, SlotAxes) {
  struct Case {
    std::vector<uint64_t> sections;
    // The axis of slot j (0 temporal, 1 height, 2 width), written as the expected pattern.
    int (*axis)(size_t j);
  };
  const Case cases[] = {
      {{24, 20, 20}, [](size_t j) { return j >= 60 ? 0 : int(j % 3); }},
      {{16, 24, 24}, [](size_t j) { return int(j % 3); }},  // 3 x 24 passes half: every slot interleaves
  };
  const double base = 5000000.0;
  const int64_t pos[3] = {3, 5, 11};
  for (const auto& c : cases) {
    RopeIndex3D index{{pos[0]}, {pos[1]}, {pos[2]}};
    auto tables = build_interleaved_mrope_tables(index, 128, c.sections, base);
    ASSERT_TRUE(tables.ok()) << tables.error().display();
    const auto& [cos, sin] = *tables;
    ASSERT_EQ(cos.size(), 128u);
    for (size_t j = 0; j < 64; ++j) {
      const double angle = inv_freq(j, 128, base) * double(pos[c.axis(j)]);
      EXPECT_FLOAT_EQ(cos[j], static_cast<float>(std::cos(angle))) << "slot " << j;
      EXPECT_FLOAT_EQ(sin[j], static_cast<float>(std::sin(angle))) << "slot " << j;
      EXPECT_EQ(cos[j + 64], cos[j]);
      EXPECT_EQ(sin[j + 64], sin[j]);
    }
  }
}

TEST(Qwen3VlMoeMrope, TextPositionsGiveOrdinaryRotaryTables) {
  const RopeIndex3D text = RopeIndex3D::text(7, 3);
  const double base = 10000.0;
  for (const std::vector<uint64_t>& sections : {std::vector<uint64_t>{4, 2, 2}, std::vector<uint64_t>{2, 3, 3}}) {
    auto tables = build_interleaved_mrope_tables(text, 16, sections, base);
    ASSERT_TRUE(tables.ok());
    for (size_t i = 0; i < 3; ++i) {
      for (size_t j = 0; j < 16; ++j) {
        const double angle = inv_freq(j % 8, 16, base) * double(7 + i);
        EXPECT_FLOAT_EQ(tables->first[i * 16 + j], static_cast<float>(std::cos(angle)));
        EXPECT_FLOAT_EQ(tables->second[i * 16 + j], static_cast<float>(std::sin(angle)));
      }
    }
  }
}

TEST(Qwen3VlMoeMrope, BadSectionsAreRefused) {
  const RopeIndex3D text = RopeIndex3D::text(0, 1);
  struct Case {
    std::vector<uint64_t> sections;
    const char* text;
  };
  const Case cases[] = {
      {{}, "model: qwen3_vl_moe: mrope_section must have 3 entries, got 0"},
      {{4, 4}, "model: qwen3_vl_moe: mrope_section must have 3 entries, got 2"},
      {{24, 20, 21}, "model: qwen3_vl_moe: mrope_section [24, 20, 21] sums to 65 != head_dim/2 64"},
  };
  for (const auto& c : cases) {
    auto tables = build_interleaved_mrope_tables(text, 128, c.sections, 10000.0);
    ASSERT_FALSE(tables.ok());
    EXPECT_EQ(tables.error().display(), c.text);
  }
}

}  // namespace
