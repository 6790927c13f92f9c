// conv1d and conv_transpose1d against plain loops: grouped, dilated, depthwise and pointwise
// shapes, bf16 operands, and lengths that take several im2col blocks.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tcr-dtype.h"
#include "tcr-kernels.h"
#include "tcr-tensor.h"
#include "tensor_bits.h"

namespace tessel::tcr::detail {
namespace {

using tensor_bits::random_tensor;

std::vector<float> widened(const Tensor& t) {
  std::vector<float> out(size_t(t.size()));
  Tensor c = make_contiguous(t);
  convert(c.dtype, c.bytes(), 1, DT::F32, out.data(), c.size());
  return out;
}

// x [N, L, Cin], w [Cout, K, Cin / groups] -> [N, Lout, Cout]
std::vector<double> reference_conv(const std::vector<float>& x, const std::vector<float>& w, int64_t N, int64_t L,
                                   int64_t Cin, int64_t Cout, int64_t K, int stride, int pad, int dil, int groups,
                                   int64_t Lout) {
  const int64_t cig = Cin / groups, cog = Cout / groups;
  std::vector<double> y(size_t(N * Lout * Cout), 0.0);
  for (int64_t n = 0; n < N; ++n)
    for (int64_t t = 0; t < Lout; ++t)
      for (int64_t co = 0; co < Cout; ++co) {
        const int64_t g = co / cog;
        double acc = 0;
        for (int64_t k = 0; k < K; ++k) {
          const int64_t l = t * stride + k * dil - pad;
          if (l < 0 || l >= L) continue;
          for (int64_t ci = 0; ci < cig; ++ci)
            acc += double(x[size_t((n * L + l) * Cin + g * cig + ci)]) * w[size_t((co * K + k) * cig + ci)];
        }
        y[size_t((n * Lout + t) * Cout + co)] = acc;
      }
  return y;
}

// Each input frame l spreads w[:, k, :] x[l] to output l * stride + k * dil - pad.
std::vector<double> reference_conv_t(const std::vector<float>& x, const std::vector<float>& w, int64_t N, int64_t L,
                                     int64_t Cin, int64_t Cout, int64_t K, int stride, int pad, int dil, int groups,
                                     int64_t Lout) {
  const int64_t cig = Cin / groups, cog = Cout / groups;
  std::vector<double> y(size_t(N * Lout * Cout), 0.0);
  for (int64_t n = 0; n < N; ++n)
    for (int64_t l = 0; l < L; ++l)
      for (int64_t k = 0; k < K; ++k) {
        const int64_t t = l * stride + k * dil - pad;
        if (t < 0 || t >= Lout) continue;
        for (int64_t co = 0; co < Cout; ++co) {
          const int64_t g = co / cog;
          double acc = 0;
          for (int64_t ci = 0; ci < cig; ++ci)
            acc += double(x[size_t((n * L + l) * Cin + g * cig + ci)]) * w[size_t((co * K + k) * cig + ci)];
          y[size_t((n * Lout + t) * Cout + co)] += acc;
        }
      }
  return y;
}

void expect_close(const Tensor& got, const std::vector<double>& want, double tolerance) {
  const std::vector<float> g = widened(got);
  ASSERT_EQ(g.size(), want.size());
  for (size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(g[i], want[i], tolerance * (1.0 + std::abs(want[i]))) << "at " << i;
}

struct Case {
  const char* name;
  int64_t N, L, Cin, Cout, K;
  int stride, pad, dil, groups;
  DT type;
};

TEST(ConvTest, Conv1dMatchesThePlainLoop) {
  const Case cases[] = {
      {"causal kernel 7", 1, 40, 6, 5, 7, 1, 6, 1, 1, DT::F32},
      {"dilation 9, padding 54", 1, 90, 4, 3, 7, 1, 54, 9, 1, DT::F32},
      {"stride 2 with padding", 2, 33, 4, 6, 3, 2, 1, 1, 1, DT::F32},
      {"two groups", 1, 20, 8, 6, 3, 1, 2, 1, 2, DT::F32},
      {"depthwise", 2, 30, 12, 12, 7, 1, 6, 1, 12, DT::F32},
      {"depthwise dilated", 1, 30, 5, 5, 3, 1, 4, 2, 5, DT::F32},
      {"pointwise", 2, 50, 16, 24, 1, 1, 0, 1, 1, DT::F32},
      {"pointwise, two groups", 1, 50, 16, 8, 1, 1, 0, 1, 2, DT::F32},
      {"bf16 operands", 1, 25, 8, 8, 7, 1, 6, 3, 1, DT::BF16},
      {"several im2col blocks", 1, 1300, 512, 2, 7, 1, 6, 1, 1, DT::F32},
      {"input shorter than the kernel span", 1, 2, 3, 3, 7, 1, 0, 1, 1, DT::F32},
      // Wide enough for the blocked product: partial row and column tiles, two depth blocks
      // per tap, more rows than one task.
      {"wide, dilation 3, two batches", 2, 37, 200, 40, 7, 1, 18, 3, 1, DT::F32},
      {"wide pointwise", 1, 29, 16, 33, 1, 1, 0, 1, 1, DT::F32},
      {"wide, many rows", 1, 250, 8, 64, 3, 1, 2, 1, 1, DT::F32},
      {"wide, bf16 operands", 1, 20, 24, 32, 7, 1, 6, 1, 1, DT::BF16},
  };
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tensor x = random_tensor(c.type, {c.N, c.L, c.Cin}, rng, -1.0f, 1.0f);
    const Tensor w = random_tensor(c.type, {c.Cout, c.K, c.Cin / c.groups}, rng, -0.5f, 0.5f);
    const int64_t span = int64_t(c.dil) * (c.K - 1) + 1;
    const int64_t Lout = c.L + 2 * c.pad < span ? 0 : (c.L + 2 * c.pad - span) / c.stride + 1;
    const Tensor y = conv1d(x, w, c.stride, c.pad, c.dil, c.groups);
    EXPECT_EQ(y.dtype, c.type);
    ASSERT_EQ(y.shape, (Shape{c.N, Lout, c.Cout}));
    const double tolerance = c.type == DT::BF16 ? 1e-2 : 1e-4;
    expect_close(y, reference_conv(widened(x), widened(w), c.N, c.L, c.Cin, c.Cout, c.K, c.stride, c.pad, c.dil,
                                   c.groups, Lout),
                 tolerance);
  }
}

TEST(ConvTest, ConvTranspose1dMatchesThePlainLoop) {
  const Case cases[] = {
      {"kernel 4, stride 2", 1, 9, 6, 4, 4, 2, 0, 1, 1, DT::F32},
      {"kernel 16, stride 8", 2, 5, 8, 4, 16, 8, 0, 1, 1, DT::F32},
      {"kernel 6, stride 3, padding 1", 1, 7, 4, 5, 6, 3, 1, 1, 1, DT::F32},
      {"dilation 2", 1, 6, 3, 3, 3, 2, 0, 2, 1, DT::F32},
      {"two groups", 1, 6, 4, 6, 4, 2, 0, 1, 2, DT::F32},
      {"bf16 operands", 1, 8, 8, 4, 10, 5, 0, 1, 1, DT::BF16},
      {"several blocks", 1, 600, 2, 512, 16, 8, 0, 1, 1, DT::F32},
      {"wide, kernel 10, stride 5, two batches", 2, 23, 200, 7, 10, 5, 0, 1, 1, DT::F32},
      {"wide, kernel 6, stride 3, many rows", 1, 250, 5, 16, 6, 3, 0, 1, 1, DT::F32},
      {"wide, kernel equal to the stride", 1, 9, 6, 8, 4, 4, 0, 1, 1, DT::F32},
  };
  std::mt19937 rng(6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tensor x = random_tensor(c.type, {c.N, c.L, c.Cin}, rng, -1.0f, 1.0f);
    const Tensor w = random_tensor(c.type, {c.Cout, c.K, c.Cin / c.groups}, rng, -0.5f, 0.5f);
    const int64_t Lout = (c.L - 1) * c.stride - 2 * c.pad + int64_t(c.dil) * (c.K - 1) + 1;
    const Tensor y = conv_transpose1d(x, w, c.stride, c.pad, c.dil, 0, c.groups);
    EXPECT_EQ(y.dtype, c.type);
    ASSERT_EQ(y.shape, (Shape{c.N, Lout, c.Cout}));
    const double tolerance = c.type == DT::BF16 ? 1e-2 : 1e-4;
    expect_close(y, reference_conv_t(widened(x), widened(w), c.N, c.L, c.Cin, c.Cout, c.K, c.stride, c.pad, c.dil,
                                     c.groups, Lout),
                 tolerance);
  }
}

}  // namespace
}  // namespace tessel::tcr::detail
