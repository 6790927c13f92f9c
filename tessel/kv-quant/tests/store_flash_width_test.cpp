// The store flash kernel's row loops at this program's width against plain double sums: every
// count of key or value rows and query rows, every head size, two rows of 64 sharing a scale; the
// turbo key rows and the rotor value rows as the codecs encode them, against their decoders'
// values.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <cmath>
#include <limits>

#include "attention/store_flash_rows.h"
#include "tessel/kv-quant/clifford.h"
#include "tessel/kv-quant/rotorquant.h"
#include "tessel/kv-quant/turboquant.h"
#include "testkit/all_close.h"

#ifndef KV_WIDTH_SUITE
#define KV_WIDTH_SUITE KvWidth
#endif

namespace {

using namespace tessel::kv_quant;

struct Rows {
  std::vector<int8_t> codes;  // four rows of d
  std::vector<float> scales;  // a scale per 128 values of the flattened rows (at least one per row)
  std::vector<float> q;       // four query rows of d
};

Rows rows_of(int32_t d, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> code(-127, 127);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  Rows r;
  for (int32_t i = 0; i < 4 * d; ++i) r.codes.push_back(static_cast<int8_t>(code(rng)));
  for (int32_t i = 0; i < 4 * std::max(1, d / 128); ++i) r.scales.push_back(0.01f + 0.02f * std::abs(unit(rng)));
  for (int32_t i = 0; i < 4 * d; ++i) r.q.push_back(unit(rng));
  return r;
}

// Row j's value i decoded: groups of 128 over the flattened rows.
double value(const Rows& r, int32_t d, int32_t j, int32_t i) {
  return double(r.codes[size_t(j) * d + i]) * r.scales[(size_t(j) * d + i) / 128];
}

TEST(KV_WIDTH_SUITE, StoreFlashRowsMatchPlainSums) {
  for (int32_t d : {64, 128, 256}) {
    const Rows r = rows_of(d, 7 + d);
    const int8_t* codes[4];
    const float* scales[4];
    const float* qs[4];
    for (int j = 0; j < 4; ++j) {
      codes[j] = r.codes.data() + size_t(j) * d;
      scales[j] = r.scales.data() + size_t(j) * d / 128;
      qs[j] = r.q.data() + size_t(j) * d;
    }
    for (int32_t rows = 1; rows <= 4; ++rows)
      for (int32_t count = 1; count <= (rows == 4 ? 2 : 4); ++count) {
        SCOPED_TRACE(::testing::Message() << "d " << d << " rows " << rows << " count " << count);
        float dots[4][4] = {};
        store_rows::q8_dots(rows, count, qs, codes, scales, d, dots);
        std::vector<float> got, want;
        for (int32_t j = 0; j < rows; ++j)
          for (int32_t c = 0; c < count; ++c) {
            double sum = 0.0;
            for (int32_t i = 0; i < d; ++i) sum += double(qs[c][i]) * value(r, d, j, i);
            got.push_back(dots[j][c]);
            want.push_back(float(sum));
          }
        EXPECT_TRUE(testkit::all_close(got, want, {.absolute = 1e-4, .relative = 1e-5})) << "dots";

        const float w[4][4] = {{0.5f, -0.25f, 1.0f, 0.125f}, {2.0f, 0.75f, -1.0f, 0.0f},
                               {-0.5f, 1.5f, 0.25f, 3.0f}, {1.0f, -2.0f, 0.5f, -0.75f}};
        std::vector<float> acc(size_t(count) * d, 0.5f);
        float* outs[4];
        for (int32_t c = 0; c < count; ++c) outs[c] = acc.data() + size_t(c) * d;
        // Each row's weight times its scale, per group of 128 (rows of 64: one group).
        const int32_t groups = std::max(1, d / 128);
        std::vector<float> mult(size_t(groups * count * rows));
        for (int32_t g = 0; g < groups; ++g)
          for (int32_t c = 0; c < count; ++c)
            for (int32_t j = 0; j < rows; ++j) mult[size_t((g * count + c) * rows + j)] = w[j][c] * scales[j][g];
        store_rows::add_q8_block(rows, count, r.codes.data(), d, mult.data(), rows, outs, d);
        std::vector<float> sums;
        for (int32_t c = 0; c < count; ++c)
          for (int32_t i = 0; i < d; ++i) {
            double sum = 0.5;
            for (int32_t j = 0; j < rows; ++j) sum += double(w[j][c]) * value(r, d, j, i);
            sums.push_back(float(sum));
          }
        EXPECT_TRUE(testkit::all_close(acc, sums, {.absolute = 1e-5, .relative = 1e-5})) << "sums";
      }
  }
}

TEST(KV_WIDTH_SUITE, TurboKeyRowsMatchTheDecodedRows) {
  for (int32_t bits : {3, 4})
    for (int32_t d : {64, 128, 256}) {
      // Four key rows of d values, with a few large values so that groups take different scales,
      // encoded by the codec; the reference is its decoder's rows.
      std::mt19937 rng(uint32_t(11 * bits + d));
      std::normal_distribution<float> normal(0.0f, 1.0f);
      std::vector<float> keys(size_t(4) * d), q(size_t(4) * d);
      for (size_t i = 0; i < keys.size(); ++i) keys[i] = normal(rng) * (i % 37 == 5 ? 8.0f : 1.0f);
      for (float& x : q) x = normal(rng);
      auto blocks = turbo_quantize_v_with_codebook(keys, uint8_t(bits), {1, 4, 1, d}, std::nullopt);
      ASSERT_TRUE(blocks) << blocks.error().display();
      auto decoded = turbo_dequantize_with_codebook(*blocks, std::nullopt);
      ASSERT_TRUE(decoded) << decoded.error().display();
      const uint8_t* codes[4];
      const float* scales[4];
      const float* qs[4];
      for (int j = 0; j < 4; ++j) {
        codes[j] = blocks->codes.data() + size_t(j) * d * bits / 8;
        scales[j] = blocks->scales.data() + size_t(j) * d / 32;
        qs[j] = q.data() + size_t(j) * d;
      }
      for (int32_t rows = 1; rows <= 4; ++rows)
        for (int32_t count = 1; count <= 4; ++count) {
          SCOPED_TRACE(::testing::Message() << bits << " bits, d " << d << " rows " << rows << " count " << count);
          float dots[4][4] = {};
          store_rows::turbo_key_dots(bits, rows, count, qs, codes, scales, turbo_codebook(uint8_t(bits)).data(), d,
                                     dots);
          std::vector<float> got, want;
          for (int32_t j = 0; j < rows; ++j)
            for (int32_t c = 0; c < count; ++c) {
              double sum = 0.0;
              for (int32_t i = 0; i < d; ++i) sum += double(qs[c][i]) * (*decoded)[size_t(j) * d + i];
              got.push_back(dots[j][c]);
              want.push_back(float(sum));
            }
          EXPECT_TRUE(testkit::all_close(got, want, {.absolute = 1e-4, .relative = 1e-5}));
        }
    }
}

// Rotor value rows of a block of two KV heads, summed turned and turned back, against the
// weighted sum of the decoder's rows: both widths, every head size (each with a partial last group
// of three), one to five query heads per KV head (five: a group of four and one of one); a
// position whose weights are all 0 for KV head 1 and whose scale there is not a number adds
// nothing, and an odd count of positions leaves a last one alone.
TEST(KV_WIDTH_SUITE, RotorValueRowsMatchTheDecodedRows) {
  constexpr int32_t kPositions = 9, kHeads = 2, kSkippedHead = 1, kSkipped = 4;
  for (uint8_t bits : {uint8_t{3}, uint8_t{4}})
    for (int32_t d : {64, 128, 256}) {
      std::mt19937 rng(uint32_t(bits * 1000 + d));
      std::normal_distribution<float> normal(0.0f, 1.0f);
      std::vector<float> x(size_t(kPositions) * kHeads * d);  // position-major rows, as a store's ring holds them
      for (size_t i = 0; i < x.size(); ++i) x[i] = normal(rng) * (i % 29 == 3 ? 6.0f : 1.0f);
      const int32_t groups = static_cast<int32_t>(rotor_n_groups(size_t(d)));
      const std::vector<float> rotors = make_rotor_table(7, 0, size_t(groups));
      auto encoded = rotor_encode(x, rotors, size_t(d), bits);
      ASSERT_TRUE(encoded) << encoded.error().display();
      auto decoded = rotor_decode(encoded->codes_packed, encoded->scales, encoded->norms, rotors, size_t(d), bits);
      ASSERT_TRUE(decoded) << decoded.error().display();
      encoded->scales[size_t(kSkipped * kHeads + kSkippedHead) * groups + 2] = std::numeric_limits<float>::quiet_NaN();
      const store_rows::RotorRows rows{encoded->codes_packed.data(), encoded->scales.data(), encoded->norms.data(),
                                       kHeads, groups, kHeads};
      for (int32_t rep = 1; rep <= 5; ++rep) {
        SCOPED_TRACE(::testing::Message() << int(bits) << " bits, d " << d << ", " << rep << " per KV head");
        const int32_t queries = kHeads * rep;
        const int64_t w_stride = kPositions + 3;
        std::vector<float> w(size_t(queries) * w_stride);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        for (float& v : w) v = unit(rng);
        for (int32_t r = 0; r < rep; ++r) w[size_t(kSkippedHead * rep + r) * w_stride + kSkipped] = 0.0f;
        const int32_t width = 3 * store_rows::rotor_turned_stride(groups), turned_stride = width + 5;
        std::vector<float> turned(size_t(queries) * turned_stride, 0.0f);
        store_rows::add_rotor_block(bits, rep, kPositions, rows, turbo_codebook(bits).data(), w.data(), w_stride,
                                    turned.data(), turned_stride);
        std::vector<float> got, want;
        for (int32_t q = 0; q < queries; ++q) {
          std::vector<float> values(size_t(d), std::numeric_limits<float>::quiet_NaN());
          store_rows::unturn_rotor_sums(turned.data() + size_t(q) * turned_stride, rotors.data(), d, values.data());
          got.insert(got.end(), values.begin(), values.end());
          const int32_t head = q / rep;
          for (int32_t i = 0; i < d; ++i) {
            double sum = 0.0;
            for (int32_t t = 0; t < kPositions; ++t)
              if (w[size_t(q) * w_stride + t] != 0.0f)
                sum += double(w[size_t(q) * w_stride + t]) * (*decoded)[(size_t(t) * kHeads + head) * d + i];
            want.push_back(float(sum));
          }
        }
        EXPECT_TRUE(testkit::all_close(got, want, {.absolute = 1e-4, .relative = 1e-5}));
      }
    }
}

}  // namespace
