// The planar and planar3 decode steps of a cache without a bf16 mirror: attention straight over
// the q8 key codes and the planar value codes, and a several-row step with the bits of one-row
// steps.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kv_test_util.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/planar_store.h"
#include "tessel/kv-quant/sdpa.h"

namespace ks = tessel::kernel_switches;

namespace {

using namespace tessel::kv_quant;
using namespace kvtest;
using QK = KvQuant::Kind;

struct Shape {
  int32_t q_heads, kv_heads, dim, prompt;
};

std::string name_of(QK kind, const Shape& c) {
  return KvQuant(kind).fmt() + " " + std::to_string(c.q_heads) + "/" + std::to_string(c.kv_heads) + "x" +
         std::to_string(c.dim) + " over " + std::to_string(c.prompt);
}

struct Steps {
  Array q, k, v;  // [1, H, prompt + 4, D]
};

Steps steps_of(const Shape& c, uint32_t seed) {
  const int32_t total = c.prompt + 4;
  return {random_array({1, c.q_heads, total, c.dim}, seed), random_array({1, c.kv_heads, total, c.dim}, seed + 1),
          random_array({1, c.kv_heads, total, c.dim}, seed + 2)};
}

float scale_of(const Shape& c) { return 1.0f / std::sqrt(static_cast<float>(c.dim)); }

KvCache prefilled(QK kind, const Shape& c, const Steps& s) {
  return prefilled_cache(kind, s.q, s.k, s.v, c.prompt, static_cast<uint32_t>(c.prompt + 8), scale_of(c));
}

// Long blocks with a short last one, one to six query heads per KV head (more than four on a long
// cache too), heads of 64 in rows of 192 (three heads), 128 and 256.
const Shape kShapes[] = {{2, 1, 128, 8300}, {3, 3, 64, 300},  {6, 3, 64, 8300},  {8, 2, 128, 300},
                         {10, 2, 128, 130}, {4, 1, 256, 200}, {16, 8, 128, 520}, {12, 2, 128, 8300},
                         {6, 1, 256, 8300}};

TEST(KvCachePlanarCodes, EveryShapeMatchesTheDecodedStores) {
  const DecodeMirrorFor no_mirror(ks::DecodeMirror::Never);
  for (QK kind : {QK::Planar, QK::Planar3})
    for (const Shape& c : kShapes) {
      SCOPED_TRACE(name_of(kind, c));
      const Steps s = steps_of(c, 31);
      KvCache cache = prefilled(kind, c, s);
      const int32_t total = c.prompt + 1;
      auto out = update_and_sdpa(cache, rows(s.q, c.prompt, total), rows(s.k, c.prompt, total),
                                 rows(s.v, c.prompt, total), "", nullptr, scale_of(c), Device::Gpu);
      ASSERT_TRUE(out) << out.error().display();
      ASSERT_FALSE(cache.decode_fp16_k());
      ASSERT_FALSE(cache.decode_fp16_v());
      EXPECT_EQ(cache.offset(), total);
      const KvStorage& st = cache.storage();
      ASSERT_TRUE(st.k_store && st.v_store);
      EXPECT_EQ(cache.resident_bytes(), st.k_store->byte_size() + st.v_store->byte_size());
      const auto* planar = dynamic_cast<const QuantPlanarV*>(st.v_store.get());
      ASSERT_NE(planar, nullptr);
      EXPECT_EQ(planar->bits(), kind == QK::Planar ? 4 : 3);
      const auto shape = std::vector<int32_t>{1, c.kv_heads, total, c.dim};
      const Array keys = from_floats(decoded_store(*st.k_store), shape, tessel::mlx::Dtype::F32);
      const Array values = from_floats(decoded_store(*st.v_store), shape, tessel::mlx::Dtype::F32);
      const auto want = reference_attention(rows(s.q, c.prompt, total), keys, values, scale_of(c), c.prompt,
                                            [](int32_t, int32_t) { return true; });
      // The output is bf16; the rest differs only in the order of the sums.
      expect_close(host(*out), want, 1e-3f, "over the stores");
    }
}

TEST(KvCachePlanarCodes, SeveralRowsKeepTheBitsOfOneRowSteps) {
  const DecodeMirrorFor no_mirror(ks::DecodeMirror::Never);
  for (QK kind : {QK::Planar, QK::Planar3})
    for (const Shape& c : {Shape{4, 2, 128, 300}, Shape{6, 3, 64, 300}}) {
      SCOPED_TRACE(name_of(kind, c));
      const Steps s = steps_of(c, 20);
      KvCache one = prefilled(kind, c, s);
      auto copy = one.try_deep_clone();
      ASSERT_TRUE(copy) << copy.error().display();
      KvCache block = std::move(copy).value();
      std::vector<float> singles;
      for (int32_t at = c.prompt; at < c.prompt + 4; ++at) {
        auto out = update_and_sdpa(one, rows(s.q, at, at + 1), rows(s.k, at, at + 1), rows(s.v, at, at + 1), "",
                                   nullptr, scale_of(c), Device::Gpu);
        ASSERT_TRUE(out) << out.error().display();
        const auto h = host(*out);
        singles.insert(singles.end(), h.begin(), h.end());
      }
      ASSERT_FALSE(one.decode_fp16_k());
      auto several = update_and_sdpa(block, rows(s.q, c.prompt, c.prompt + 4), rows(s.k, c.prompt, c.prompt + 4),
                                     rows(s.v, c.prompt, c.prompt + 4), "causal", nullptr, scale_of(c), Device::Gpu);
      ASSERT_TRUE(several) << several.error().display();
      EXPECT_EQ(block.offset(), c.prompt + 4);
      ASSERT_FALSE(block.decode_fp16_k());
      // [1, Hq, 4, D] against four [1, Hq, 1, D] in step order: put the rows side by side.
      const auto got = host(*several);
      std::vector<float> by_step;
      for (int32_t r = 0; r < 4; ++r)
        for (int32_t h = 0; h < c.q_heads; ++h)
          for (int32_t d = 0; d < c.dim; ++d) by_step.push_back(got[(size_t(h) * 4 + r) * c.dim + d]);
      EXPECT_EQ(by_step, singles);
    }
}

}  // namespace
