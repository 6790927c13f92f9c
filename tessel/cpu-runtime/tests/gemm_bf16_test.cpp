// The bf16 dot-product prefill product: close to an exact reference (only its sums round, pair by
// pair), on shapes that are not multiples of its tiles and odd depths; a row's bits do not depend
// on the other rows, the columns around it or the thread count; and the packed product hands bf16
// rows with bf16 weights to it only while its switch is on.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tcr-dtype.h"
#include "tcr-gemm-bf16.h"
#include "tcr-gemm.h"
#include "tcr-thread-pool.h"
#include "tensor_bits.h"

namespace tessel::tcr::detail {
namespace {

std::vector<uint16_t> random_bf16(int64_t count, std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<uint16_t> out(static_cast<size_t>(count));
  for (auto& v : out) v = f32_to_bf16_bits(normal(rng));
  return out;
}

float bf16_value(uint16_t bits) {
  float f;
  convert(DT::BF16, &bits, 1, DT::F32, &f, 1);
  return f;
}

struct Shape3 {
  int64_t M, N, K;
};

TEST(GemmBf16, StaysWithinRoundingOfTheExactProduct) {
  if (!gemm_bf16_built()) GTEST_SKIP() << "this build has no AVX-512 BF16";
  const Shape3 shapes[] = {{1, 1, 1}, {9, 33, 33}, {70, 300, 1024}, {17, 40, 3072}};
  std::mt19937 rng(31);
  for (const Shape3& s : shapes) {
    SCOPED_TRACE("M " + std::to_string(s.M) + " N " + std::to_string(s.N) + " K " + std::to_string(s.K));
    const int64_t lda = s.K + 3, ldw = s.K + 1, ldc = s.N + 2;
    const auto a = random_bf16(s.M * lda, rng), w = random_bf16(s.N * ldw, rng);
    std::vector<float> c(size_t(s.M * ldc), -7.0f);
    gemm_bf16(s.M, s.N, s.K, a.data(), lda, w.data(), ldw, DT::F32, c.data(), ldc);
    for (int64_t m = 0; m < s.M; ++m)
      for (int64_t n = 0; n < ldc; ++n) {
        if (n >= s.N) {
          ASSERT_EQ(c[size_t(m * ldc + n)], -7.0f) << "wrote past N";
          continue;
        }
        double exact = 0.0, magnitude = 0.0;
        for (int64_t k = 0; k < s.K; ++k) {
          const double p = double(bf16_value(a[size_t(m * lda + k)])) * bf16_value(w[size_t(n * ldw + k)]);
          exact += p;
          magnitude += std::fabs(p);
        }
        // Each of the K/2 sums rounds once, by at most half an f32 step of the running total.
        ASSERT_NEAR(c[size_t(m * ldc + n)], exact, magnitude * double(s.K) * 6e-8 + 1e-30) << m << ", " << n;
      }
  }
}

TEST(GemmBf16, RowBitsDoNotDependOnNeighboursOrThreads) {
  if (!gemm_bf16_built()) GTEST_SKIP() << "this build has no AVX-512 BF16";
  std::mt19937 rng(32);
  const int64_t M = 45, N = 700, K = 515;
  const auto a = random_bf16(M * K, rng), w = random_bf16(N * K, rng);
  std::vector<uint16_t> whole(size_t(M * N));
  gemm_bf16(M, N, K, a.data(), K, w.data(), K, DT::BF16, whole.data(), N);
  struct Part {
    int64_t m0, rows, n0, cols;
    int threads;
  };
  const Part parts[] = {{0, 1, 0, N, 1}, {13, 20, 40, 33, 3}, {44, 1, 699, 1, 2}, {3, 40, 0, N, 1}};
  for (const Part& p : parts) {
    SCOPED_TRACE("rows from " + std::to_string(p.m0) + " columns from " + std::to_string(p.n0) + " threads " +
                 std::to_string(p.threads));
    ScopedThreadBudget budget(p.threads);
    std::vector<uint16_t> part(size_t(p.rows * p.cols));
    gemm_bf16(p.rows, p.cols, K, a.data() + p.m0 * K, K, w.data() + p.n0 * K, K, DT::BF16, part.data(), p.cols);
    for (int64_t m = 0; m < p.rows; ++m)
      for (int64_t n = 0; n < p.cols; ++n)
        ASSERT_EQ(part[size_t(m * p.cols + n)], whole[size_t((p.m0 + m) * N + p.n0 + n)]) << m << ", " << n;
  }
}

// The packed product takes the dot products for bf16 rows with a bf16 weight while the switch is
// on, and its float product otherwise (and always for other row types).
TEST(GemmBf16, PackedProductTakesItOnlyWhileSwitchedOn) {
  if (!gemm_bf16_built()) GTEST_SKIP() << "this build has no AVX-512 BF16";
  if (!gemm_packed_fits(64, 64, 64)) GTEST_SKIP() << "the packed product needs AVX2 with FMA";
  std::mt19937 rng(33);
  const int64_t M = 40, N = 72, K = 256;
  const auto a = random_bf16(M * K, rng), w = random_bf16(N * K, rng);
  const auto view = gemm_weight(DT::BF16, w.data(), K);
  ASSERT_TRUE(view.has_value());
  std::vector<float> dots(size_t(M * N)), on(dots.size()), off(dots.size()), floats(dots.size());
  gemm_bf16(M, N, K, a.data(), K, w.data(), K, DT::F32, dots.data(), N);
  std::vector<float> wide(a.size());
  convert(DT::BF16, a.data(), 1, DT::F32, wide.data(), int64_t(a.size()));
  const bool before = set_bf16_prefill_enabled(true);
  gemm_packed(M, N, K, DT::BF16, a.data(), K, *view, DT::F32, on.data(), N);
  gemm_packed(M, N, K, DT::F32, wide.data(), K, *view, DT::F32, floats.data(), N);
  set_bf16_prefill_enabled(false);
  gemm_packed(M, N, K, DT::BF16, a.data(), K, *view, DT::F32, off.data(), N);
  set_bf16_prefill_enabled(before);
  EXPECT_EQ(on, dots);
  EXPECT_EQ(off, floats) << "switched off, bf16 rows must give the float product's bits";
  EXPECT_NE(on, off);
}

}  // namespace
}  // namespace tessel::tcr::detail
