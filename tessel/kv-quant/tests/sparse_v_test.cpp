// The sparse value product against the quantized product it replaces.

#include "tessel/kv-quant/sparse_v.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kv_test_util.h"
#include "tessel/mlx/ops.h"

namespace {

using namespace tessel::kv_quant;
using namespace kvtest;
namespace ops = tessel::mlx::ops;

using Values = MixedTuple;

Values quantized_values(int32_t n_kv, int32_t positions, int32_t d, int32_t group, int32_t bits, uint32_t seed) {
  return affine_tuple(random_array({1, n_kv, positions, d}, seed, Dtype::F32), group, bits);
}

// Probabilities [1, n_kv, n_rep, 1, T] from the given values per position (the same row for
// every head).
Array probs_of(const std::vector<float>& row, int32_t n_kv, int32_t n_rep) {
  std::vector<float> all;
  for (int32_t i = 0; i < n_kv * n_rep; ++i) all.insert(all.end(), row.begin(), row.end());
  return from_floats(all, {1, n_kv, n_rep, 1, static_cast<int32_t>(row.size())});
}

std::vector<float> dense_product(const Array& probs, const Values& v, int32_t group, int32_t bits) {
  auto codes = ops::arith::expand_dims(v.codes, -3, Device::Cpu);
  auto scales = ops::arith::expand_dims(v.scales, -3, Device::Cpu);
  auto biases = ops::arith::expand_dims(v.biases, -3, Device::Cpu);
  auto out = ops::matmul::quantized_matmul(probs, *codes, *scales, &*biases, group, bits, "affine", false, Device::Cpu);
  EXPECT_TRUE(out) << out.error().display();
  return host(*out);
}

TEST(SparseV, RefusalsInOrder) {
  const Values v = quantized_values(1, 4, 64, 64, 4, 1);
  const Array p = probs_of({0.25f, 0.25f, 0.25f, 0.25f}, 1, 1);
  struct Case {
    int32_t head_dim, group, bits;
    const char* text;
  };
  const Case cases[] = {
      {96, 64, 6, "quant: sparse_v_weighted_sum: v_bits=6 not supported (only 3, 4 or 8)"},
      {100, 64, 4, "quant: sparse_v_weighted_sum: head_dim=100 not a multiple of 32"},
      {96, 64, 8, "quant: sparse_v_weighted_sum: head_dim=96 not divisible by group_size=64"},
      {96, 32, 3, "quant: sparse_v_weighted_sum: positions=4 outside the tuples' 3 rows"},
  };
  for (const Case& c : cases) {
    const int32_t rows = c.bits == 3 ? 3 : 4;
    auto out = sparse_v_weighted_sum(p, v.codes, v.scales, v.biases, 1, 1, 1, 4, c.head_dim, c.group, c.bits,
                                     Dtype::F32, Device::Gpu, rows);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), c.text);
  }
}

// 3-bit codes sum in another order than the quantized product's: it is met within rounding.
TEST(SparseV, EqualsTheQuantizedProductWithTheSmallProbabilitiesDropped) {
  const int32_t n_kv = 2, n_rep = 4, d = 128, t = 300;
  for (int32_t bits : {3, 4, 8}) {
    SCOPED_TRACE(bits);
    const Values v = quantized_values(n_kv, t, d, 64, bits, 3 + bits);
    std::vector<float> row(t);
    for (int32_t i = 0; i < t; ++i) row[i] = i % 3 == 0 ? 0.01f * float(i % 7) : 5e-7f;
    row[4] = 1e-6f;  // exactly the threshold: kept
    std::vector<float> kept = row;
    for (float& p : kept)
      if (p < 1e-6f) p = 0.0f;
    auto out = sparse_v_weighted_sum(probs_of(row, n_kv, n_rep), v.codes, v.scales, v.biases, 1, n_kv, n_rep, t, d, 64,
                                     bits, Dtype::F32, Device::Gpu);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->shape(), (std::vector<int32_t>{1, n_kv, n_rep, 1, d}));
    expect_close(host(*out), dense_product(probs_of(kept, n_kv, n_rep), v, 64, bits), 1e-5f, "sparse vs dense");
    // The kept threshold value counts: without it the sums differ.
    std::vector<float> without = kept;
    without[4] = 0.0f;
    const auto other = dense_product(probs_of(without, n_kv, n_rep), v, 64, bits);
    const auto got = host(*out);
    ASSERT_EQ(got.size(), other.size());
    bool differs = false;  // false on NaN too
    for (size_t i = 0; i < got.size(); ++i) differs |= std::abs(got[i] - other[i]) > 1e-7f;
    EXPECT_TRUE(differs);
  }
}

TEST(SparseV, AllNegligibleGivesZerosAndBf16OutputIsCast) {
  const Values v = quantized_values(2, 64, 64, 32, 8, 9);
  auto zeros = sparse_v_weighted_sum(probs_of(std::vector<float>(64, 9e-7f), 2, 1), v.codes, v.scales, v.biases, 1, 2,
                                     1, 64, 64, 32, 8, Dtype::Bf16, Device::Gpu);
  ASSERT_TRUE(zeros) << zeros.error().display();
  EXPECT_EQ(zeros->dtype(), Dtype::Bf16);
  for (float x : host(*zeros)) ASSERT_EQ(x, 0.0f);
}

TEST(SparseV, Bf16InputsGiveTheSumsOfTheirF32Values) {
  // bf16 probabilities, scales and biases are widened by the kernel itself; the sums are those
  // of the same values converted first, bit for bit, over more positions than one piece of work.
  const int32_t n_kv = 2, n_rep = 2, d = 128, t = 2100;
  for (int32_t bits : {3, 4, 8}) {
    SCOPED_TRACE(bits);
    const Values v = quantized_values(n_kv, t, d, 64, bits, 11 + bits);
    std::vector<float> row(t);
    for (int32_t i = 0; i < t; ++i) row[i] = i % 5 == 0 ? 5e-7f : 1.0f / float(1 + i % 11);
    const auto narrow = [](const Array& a) { return *a.astype(Dtype::Bf16, Device::Cpu); };
    const auto widen = [](const Array& a) { return *a.astype(Dtype::F32, Device::Cpu); };
    const Array p16 = narrow(probs_of(row, n_kv, n_rep)), s16 = narrow(v.scales), b16 = narrow(v.biases);
    auto from_bf16 = sparse_v_weighted_sum(p16, v.codes, s16, b16, 1, n_kv, n_rep, t, d, 64, bits, Dtype::F32,
                                           Device::Gpu);
    auto from_f32 = sparse_v_weighted_sum(widen(p16), v.codes, widen(s16), widen(b16), 1, n_kv, n_rep, t, d,
                                          64, bits, Dtype::F32, Device::Gpu);
    ASSERT_TRUE(from_bf16) << from_bf16.error().display();
    ASSERT_TRUE(from_f32) << from_f32.error().display();
    const auto a = host(*from_bf16), b = host(*from_f32);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
  }
}

// Tuples with more rows than positions: only the first rows are read (the rest hold NaN scales
// and biases here), and the sums are those over the tuples cut to the positions, bit for bit,
// at head sizes of two, three and four tiles.
TEST(SparseV, ReadsOnlyThePositionsOfLongerTuples) {
  const int32_t n_kv = 2, n_rep = 2, positions = 2100, rows = 2200;
  for (int32_t bits : {3, 4, 8}) {
    for (int32_t d : {64, 96, 128}) {
      SCOPED_TRACE(bits * 1000 + d);
      const int32_t group = 32;
      const Values v = quantized_values(n_kv, rows, d, group, bits, 21 + bits);
      const auto cut = [&](const Array& a) {
        const auto s = a.shape();
        return *a.slice({0, 0, 0, 0}, {s[0], s[1], positions, s[3]}, {1, 1, 1, 1}, Device::Cpu)->contiguous();
      };
      const auto spoiled = [&](const Array& a) {
        std::vector<float> x = host(a);
        const int64_t per_head = int64_t(rows) * (d / group);
        for (int32_t h = 0; h < n_kv; ++h)
          for (int64_t i = int64_t(positions) * (d / group); i < per_head; ++i) x[h * per_head + i] = NAN;
        return from_floats(x, a.shape());
      };
      std::vector<float> row(positions);
      for (int32_t i = 0; i < positions; ++i) row[i] = 1.0f / float(1 + i % 13);
      const Array p = probs_of(row, n_kv, n_rep);
      auto whole = sparse_v_weighted_sum(p, v.codes, spoiled(v.scales), spoiled(v.biases), 1, n_kv, n_rep, positions,
                                         d, group, bits, Dtype::F32, Device::Gpu, rows);
      auto alone = sparse_v_weighted_sum(p, cut(v.codes), cut(v.scales), cut(v.biases), 1, n_kv, n_rep, positions, d,
                                         group, bits, Dtype::F32, Device::Gpu);
      ASSERT_TRUE(whole) << whole.error().display();
      ASSERT_TRUE(alone) << alone.error().display();
      const auto a = host(*whole), b = host(*alone);
      ASSERT_EQ(a.size(), b.size());
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
      // And they are the quantized product's within rounding (not NaN).
      auto dense = dense_product(p, Values{cut(v.codes), cut(v.scales), cut(v.biases)}, group, bits);
      expect_close(a, dense, 1e-4f, "longer tuples vs dense");
    }
  }
}

}  // namespace
