// The key score kernel over 3-bit affine codes against the quantized product it replaces.

#include "tessel/kv-quant/affine_scores.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kv_test_util.h"
#include "tessel/mlx/ops.h"

namespace {

using namespace tessel::kv_quant;
using namespace kvtest;
namespace ops = tessel::mlx::ops;

using Keys = MixedTuple;

Keys quantized_keys(int32_t n_kv, int32_t rows, int32_t d, int32_t group, Dtype dtype, uint32_t seed) {
  return affine_tuple(random_array({1, n_kv, rows, d}, seed, dtype), group, 3);
}

// The quantized product's scores [1, n_kv, n_rep, 1, positions], formed in f32 from the same
// values (bf16 ones widened exactly).
std::vector<float> product_scores(const Array& q, const Keys& k, int32_t group, int32_t positions) {
  const auto over = [](const Array& a) { return *ops::arith::expand_dims(a, -3, Device::Cpu); };
  const auto wide = [](const Array& a) { return *a.astype(Dtype::F32, Device::Cpu); };
  const Array biases = over(wide(k.biases));
  auto s = ops::matmul::quantized_matmul(wide(q), over(k.codes), over(wide(k.scales)), &biases, group, 3, "affine",
                                         true, Device::Cpu);
  EXPECT_TRUE(s) << s.error().display();
  const auto sh = s->shape();
  auto cut = s->slice({0, 0, 0, 0, 0}, {sh[0], sh[1], sh[2], sh[3], positions}, {1, 1, 1, 1, 1}, Device::Cpu);
  return host(*cut->astype(Dtype::F32, Device::Cpu));
}

std::vector<float> kernel_scores(const Array& q, const Keys& k, int32_t n_kv, int32_t n_rep, int32_t positions,
                                 int32_t rows, int32_t d, int32_t group) {
  auto s = affine_key_scores(q, k.codes, k.scales, k.biases, 1, n_kv, n_rep, positions, rows, d, group, 3);
  EXPECT_TRUE(s) << s.error().display();
  if (!s) return {};
  EXPECT_EQ(s->shape(), (std::vector<int32_t>{1, n_kv, n_rep, 1, positions}));
  return host(*s);
}

// The sums run in another order than the quantized product's: they meet within rounding.
TEST(AffineKeyScores, MeetTheQuantizedProduct) {
  struct Case {
    int32_t n_kv, n_rep, d, group, positions, rows;
    Dtype dtype;
  };
  const Case cases[] = {
      {2, 2, 128, 64, 300, 320, Dtype::Bf16},  // the decode shape, a tail of four keys
      {1, 5, 64, 32, 1030, 1030, Dtype::F32},  // five query rows (four and one), two pieces of work
      {2, 1, 96, 32, 7, 9, Dtype::F32},        // fewer keys than one form takes
      {1, 3, 256, 128, 64, 64, Dtype::Bf16},   // the widest rows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d * 10000 + c.positions);
    const Keys k = quantized_keys(c.n_kv, c.rows, c.d, c.group, c.dtype, 5);
    const Array q = random_array({1, c.n_kv, c.n_rep, 1, c.d}, 6, c.dtype);
    expect_close(kernel_scores(q, k, c.n_kv, c.n_rep, c.positions, c.rows, c.d, c.group),
                 product_scores(q, k, c.group, c.positions), 1e-4f, "kernel vs product");
  }
}

// A key's score does not depend on how many positions are held (where the last few keys fall).
TEST(AffineKeyScores, AKeysScoreDoesNotDependOnTheHeldPositions) {
  const int32_t n_kv = 2, n_rep = 2, d = 128, rows = 40;
  const Keys k = quantized_keys(n_kv, rows, d, 64, Dtype::F32, 7);
  const Array q = random_array({1, n_kv, n_rep, 1, d}, 8, Dtype::F32);
  const auto all = kernel_scores(q, k, n_kv, n_rep, rows, rows, d, 64);
  for (int32_t held : {37, 32, 5}) {
    SCOPED_TRACE(held);
    const auto some = kernel_scores(q, k, n_kv, n_rep, held, rows, d, 64);
    ASSERT_EQ(some.size(), size_t(n_kv * n_rep * held));
    for (int32_t row = 0; row < n_kv * n_rep; ++row)
      EXPECT_EQ(std::memcmp(some.data() + row * held, all.data() + row * rows, size_t(held) * sizeof(float)), 0);
  }
}

TEST(AffineKeyScores, RefusesWhatTheKernelDoesNotTake) {
  const Keys k = quantized_keys(1, 8, 64, 64, Dtype::F32, 9);
  const Array q = random_array({1, 1, 1, 1, 64}, 10, Dtype::F32);
  EXPECT_FALSE(affine_key_scores_fit(4, 64, 64));
  EXPECT_FALSE(affine_key_scores_fit(3, 80, 16));
  EXPECT_TRUE(affine_key_scores_fit(3, 64, 64));
  auto bits = affine_key_scores(q, k.codes, k.scales, k.biases, 1, 1, 1, 8, 8, 64, 64, 4);
  ASSERT_FALSE(bits);
  EXPECT_EQ(bits.error().display(),
            "quant: affine_key_scores: bits=4, head_dim=64, group_size=64 is not a layout of the kernel");
  auto past = affine_key_scores(q, k.codes, k.scales, k.biases, 1, 1, 1, 9, 8, 64, 64, 3);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display(), "quant: affine_key_scores: positions=9 outside the tuples' 8 rows");
}

}  // namespace
