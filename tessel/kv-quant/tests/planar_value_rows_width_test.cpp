// The store flash kernel's planar value rows at this program's width against plain double sums
// over the planar codec's decoded rows: both widths, every head size, one to five query heads
// per KV head, an odd count of positions and positions whose weights are all 0.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "attention/planar_value_rows.h"
#include "planar_tables.h"
#include "tessel/kv-quant/planarquant.h"
#include "testkit/all_close.h"

#ifndef KV_WIDTH_SUITE
#define KV_WIDTH_SUITE KvWidth
#endif

namespace {

using namespace tessel::kv_quant;

TEST(KV_WIDTH_SUITE, PlanarValueRowsMatchPlainSums) {
  constexpr int32_t kPositions = 7, kHeads = 3;
  for (uint8_t bits : {uint8_t{3}, uint8_t{4}})
    for (int32_t d : {64, 128, 256})
      for (int32_t rep : {1, 2, 3, 4, 5}) {
        SCOPED_TRACE(::testing::Message() << int(bits) << " bits, d " << d << ", " << rep << " per KV head");
        std::mt19937 rng(bits * 1000 + d + rep);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::vector<float> x(size_t(kPositions) * kHeads * d);
        for (float& v : x) v = normal(rng);
        auto blocks = planar_quantize(x, bits, {1, kPositions, kHeads, d});
        ASSERT_TRUE(blocks) << blocks.error().display();
        auto values = planar_dequantize(*blocks);
        ASSERT_TRUE(values) << values.error().display();
        std::vector<uint32_t> codes(blocks->codes.size() / 4), rotations(blocks->rotations.size() / 4);
        std::memcpy(codes.data(), blocks->codes.data(), blocks->codes.size());
        std::memcpy(rotations.data(), blocks->rotations.data(), blocks->rotations.size());

        // Weights per query head and position, position 3 at 0 for every query head of KV head 1,
        // whose row there is not a number: it must add nothing.
        blocks->scales[(size_t(3) * kHeads + 1) * d / 2] = std::numeric_limits<float>::quiet_NaN();
        const int32_t queries = kHeads * rep, w_stride = kPositions + 2;
        std::vector<float> w(size_t(queries) * w_stride);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        for (float& v : w) v = unit(rng);
        for (int32_t r = 0; r < rep; ++r) w[size_t(rep + r) * w_stride + 3] = 0.0f;
        std::vector<float> sums(size_t(queries) * d);
        for (size_t i = 0; i < sums.size(); ++i) sums[i] = 0.25f * float(i % 7);

        std::vector<float> want(sums.size());
        for (int32_t q = 0; q < queries; ++q)
          for (int32_t i = 0; i < d; ++i) {
            double sum = sums[size_t(q) * d + i];
            for (int32_t t = 0; t < kPositions; ++t)
              if (w[size_t(q) * w_stride + t] != 0.0f)
                sum += double(w[size_t(q) * w_stride + t]) * (*values)[(size_t(t) * kHeads + q / rep) * d + i];
            want[size_t(q) * d + i] = float(sum);
          }
        const store_rows::PlanarRows rows{codes.data(), blocks->scales.data(), rotations.data(),
                                          int64_t(kHeads) * d, kHeads};
        store_rows::add_planar_block(kPositions, rep, rows, planar_tables(bits), w.data(), w_stride, sums.data(), d);
        EXPECT_TRUE(testkit::all_close(sums, want, {.absolute = 1e-5, .relative = 1e-5}));
      }
}

}  // namespace
