/*
 * Checks the attention mask builders by turning each mask into the key positions every query may
 * attend to and comparing them with hand-written rows. allowed() does that conversion and also
 * fails the test when the shape, the element type or a blocked value is off. Prefill masks have
 * one row per new token and offset + length columns, while the decode mask is a single row over
 * the keys.
 */
#include "tessel/models/layers/mask.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

using namespace tessel;
using namespace tessel::models::layers;
using mlx::Device;
using mlx::Dtype;

// The mask as rows of allowed key positions, after checking its shape and element type.
std::vector<std::vector<int>> allowed(const mlx::Array& mask, int32_t queries, int32_t keys) {
  EXPECT_EQ(mask.shape(), (std::vector<int32_t>{1, 1, queries, keys}));
  EXPECT_EQ(mask.dtype(), Dtype::Bf16);
  auto f = mask.astype(Dtype::F32, Device::Cpu).value().to_bytes().value();
  std::vector<float> v(f.size() / 4);
  // A mask with zero queries has no bytes, and the data pointers of empty vectors may be null,
  // which memcpy must not receive.
  if (!f.empty()) std::memcpy(v.data(), f.data(), f.size());
  std::vector<std::vector<int>> rows(queries);
  for (int32_t i = 0; i < queries; ++i) {
    for (int32_t j = 0; j < keys; ++j) {
      float x = v[static_cast<size_t>(i) * keys + j];
      if (x == 0.0f) rows[i].push_back(j);
      else EXPECT_LT(x, -9.9e29f);  // -1e30 as the nearest bf16
    }
  }
  return rows;
}

using Rows = std::vector<std::vector<int>>;

TEST(Masks, ChunkedPrefill) {
  struct Case {
    int32_t offset, length;
    Rows rows;
  };
  // Row i allows keys 0 to offset + i, so offset 4 with length 2 gives 0..4, then 0..5.
  const Case cases[] = {
      {0, 3, {{0}, {0, 1}, {0, 1, 2}}},
      {4, 2, {{0, 1, 2, 3, 4}, {0, 1, 2, 3, 4, 5}}},
      {3, 0, {}},
  };
  for (const auto& c : cases) {
    for (Device d : {Device::Cpu, Device::Gpu}) {
      auto m = build_chunked_prefill_mask(c.offset, c.length, d);
      ASSERT_TRUE(m.ok()) << m.error().text();
      EXPECT_EQ(allowed(*m, c.length, c.offset + c.length), c.rows) << c.offset << "," << c.length;
    }
  }
  EXPECT_FALSE(build_chunked_prefill_mask(-1, 2, Device::Cpu).ok());
}

TEST(Masks, SlidingWindowPrefill) {
  auto m = build_swa_prefill_mask(0, 5, 2, Device::Cpu);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(allowed(*m, 5, 5), (Rows{{0}, {0, 1}, {1, 2}, {2, 3}, {3, 4}}));
  // The window counts the query's own position: the first query sits at 3, so a window of 3 allows
  // keys 1 to 3.
  auto shifted = build_swa_prefill_mask(3, 2, 3, Device::Cpu);
  EXPECT_EQ(allowed(*shifted, 2, 5), (Rows{{1, 2, 3}, {2, 3, 4}}));
  auto none = build_swa_prefill_mask(0, 3, 0, Device::Cpu);
  EXPECT_EQ(allowed(*none, 3, 3), (Rows{{}, {}, {}}));
  // Cut to its low 32 bits, 2^40 would be 0 and block every key.
  auto wide = build_swa_prefill_mask(2, 2, int64_t(1) << 40, Device::Cpu);
  EXPECT_EQ(allowed(*wide, 2, 4), (Rows{{0, 1, 2}, {0, 1, 2, 3}}));
}

TEST(Masks, SlidingWindowDecode) {
  // A window covering all 8 keys blocks nothing, so the call succeeds without a mask.
  EXPECT_FALSE(build_swa_decode_mask(8, 8, Device::Cpu).value().has_value());
  EXPECT_FALSE(build_swa_decode_mask(8, 9, Device::Cpu).value().has_value());
  struct Case {
    int32_t window;
    std::vector<int> keys;
  };
  // INT32_MIN guards the arithmetic: 8 - INT32_MIN does not fit in 32 bits.
  const Case cases[] = {{3, {5, 6, 7}}, {1, {7}}, {0, {}}, {-4, {}}, {INT32_MIN, {}}};
  for (const auto& c : cases) {
    auto m = build_swa_decode_mask(8, c.window, Device::Gpu);
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(m->has_value());
    EXPECT_EQ(allowed(**m, 1, 8), Rows{c.keys}) << c.window;
  }
}

}  // namespace
