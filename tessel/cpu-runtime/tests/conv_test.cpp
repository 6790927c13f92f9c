// conv1d and conv_transpose1d against plain loops: grouped, dilated, depthwise and pointwise
// shapes, bf16 operands, and lengths that take several im2col blocks; the waveform decoder's
// fused causal convolutions and its periodic activation; the blocked products' bits against one
// in-order chain of fused multiply-adds per output, the same at every vector width, and the
// minimal-filtering products (7-tap convolutions, transposed ones of twice the stride) near the
// exact sum with bits that no thread count moves.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tcr-causal-conv.h"
#include "tcr-conv-blocked.h"
#include "tcr-dtype.h"
#include "tcr-kernels.h"
#include "tcr-packed-weights.h"
#include "tcr-shared-prefix.h"
#include "tcr-sin-lanes.h"
#include "tcr-tensor.h"
#include "tcr-thread-pool.h"
#include "tensor_bits.h"
#include "testkit/all_close.h"

namespace tessel::tcr::detail {
namespace {

using tensor_bits::random_tensor;

// The tensor is made contiguous first, because the conversion reads c.size() elements from a
// single base pointer. Results and operands of any dtype then meet the references as plain floats
// in row-major order.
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
  // Input and output channels per group. With Cin 8, Cout 6 and 2 groups, cig is 4 and cog is 3,
  // so output channel 4 falls in group 4 / 3 = 1 and reads input channels 4 to 7. The weight's
  // last axis holds cig entries, not Cin.
  const int64_t cig = Cin / groups, cog = Cout / groups;
  std::vector<double> y(size_t(N * Lout * Cout), 0.0);
  for (int64_t n = 0; n < N; ++n)
    for (int64_t t = 0; t < Lout; ++t)
      for (int64_t co = 0; co < Cout; ++co) {
        const int64_t g = co / cog;
        // Accumulated in double, so the reference's own rounding is negligible beside the
        // tolerances the tests allow.
        double acc = 0;
        for (int64_t k = 0; k < K; ++k) {
          // Frames outside the input count as zero padding and are skipped. With kernel 7, padding
          // 6 and dilation 1, output 0 maps taps 0 to 5 to frames -6 to -1 and only tap 6 reads
          // frame 0.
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
        // Padding trims both ends of the output here instead of extending the input. With kernel
        // 6, stride 3, padding 1 and 7 frames, Lout is 22: frame 0 at tap 0 lands on -1 and frame
        // 6 at tap 5 lands on 22, and both are dropped.
        const int64_t t = l * stride + k * dil - pad;
        if (t < 0 || t >= Lout) continue;
        for (int64_t co = 0; co < Cout; ++co) {
          const int64_t g = co / cog;
          double acc = 0;
          for (int64_t ci = 0; ci < cig; ++ci)
            acc += double(x[size_t((n * L + l) * Cin + g * cig + ci)]) * w[size_t((co * K + k) * cig + ci)];
          // Added rather than assigned, because the kernels of neighbouring frames overlap when
          // the kernel is longer than the stride. With kernel 4 and stride 2, output 2 gets frame
          // 0 at tap 2 and frame 1 at tap 0. This is why y has to start at zero.
          y[size_t((n * Lout + t) * Cout + co)] += acc;
        }
      }
  return y;
}

// A failed ASSERT leaves only this helper, so the calling test goes on to its next case. The
// helper has to return void for ASSERT to compile.
void expect_close(const Tensor& got, const std::vector<double>& want, double tolerance) {
  const std::vector<float> g = widened(got);
  ASSERT_TRUE(testkit::all_close(g, want, {.absolute = tolerance, .relative = tolerance}));
}

// Filled by position in the tables below, so the order of the fields is part of every row: the
// four ints are stride, padding, dilation and groups. Both plain-loop tests share it, and type
// applies to the input as well as the weight.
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
      // The 8-lane tile (4 rows, 24 columns, depth blocks of 192): a partial column tile
      // alone, three depth blocks per tap, rows past one task.
      {"blocked at 8 lanes only", 1, 23, 10, 19, 3, 1, 2, 1, 1, DT::F32},
      {"wide, deeper than two blocks", 1, 41, 530, 19, 3, 1, 2, 1, 1, DT::F32},
      {"wide, rows past one task", 2, 101, 7, 24, 5, 1, 8, 2, 1, DT::F32},
  };
  // One generator feeds all the cases in turn, so adding, removing or resizing a case changes the
  // random operands of those after it.
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tensor x = random_tensor(c.type, {c.N, c.L, c.Cin}, rng, -1.0f, 1.0f);
    const Tensor w = random_tensor(c.type, {c.Cout, c.K, c.Cin / c.groups}, rng, -0.5f, 0.5f);
    // Input frames from the first tap to the last, both included: 7 taps at dilation 9 span 9 * 6
    // + 1 = 55 frames.
    const int64_t span = int64_t(c.dil) * (c.K - 1) + 1;
    // The padded input must hold at least one span, or the output is empty. Two frames under 7
    // taps without padding give 0, where the plain formula would give -4. With 33 frames, stride
    // 2, padding 1 and 3 taps it is (35 - 3) / 2 + 1 = 17.
    const int64_t Lout = c.L + 2 * c.pad < span ? 0 : (c.L + 2 * c.pad - span) / c.stride + 1;
    const Tensor y = conv1d(x, w, c.stride, c.pad, c.dil, c.groups);
    EXPECT_EQ(y.dtype, c.type);
    ASSERT_EQ(y.shape, (Shape{c.N, Lout, c.Cout}));
    // The bf16 result is itself rounded to 8 significant bits, which alone can move a value by
    // about 0.4 percent, so the float bound would be too tight for it.
    const double tolerance = c.type == DT::BF16 ? 1e-2 : 1e-4;
    // The reference takes the widened operands, that is, the values after any rounding to bf16.
    // The comparison therefore measures the convolution and not the loss in storing its inputs.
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
      {"blocked at 8 lanes only, kernel 4, stride 2", 1, 11, 9, 10, 4, 2, 0, 1, 1, DT::F32},
      {"wide, kernel 8, stride 4, deep", 1, 19, 300, 5, 8, 4, 0, 1, 1, DT::F32},
  };
  std::mt19937 rng(6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tensor x = random_tensor(c.type, {c.N, c.L, c.Cin}, rng, -1.0f, 1.0f);
    const Tensor w = random_tensor(c.type, {c.Cout, c.K, c.Cin / c.groups}, rng, -0.5f, 0.5f);
    // One past the last position a kernel reaches, less the padding cut from both ends. Nine
    // frames with kernel 4 and stride 2 give 8 * 2 + 3 + 1 = 20 output frames.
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

// The first `rows` frames of each batch of full [N, Lfull, C], plus bias and residual.
std::vector<double> first_rows_plus(const std::vector<double>& full, int64_t N, int64_t Lfull, int64_t rows,
                                    int64_t C, const std::vector<float>& bias, const std::vector<float>& residual) {
  std::vector<double> y;
  for (int64_t n = 0; n < N; ++n)
    for (int64_t t = 0; t < rows; ++t)
      for (int64_t c = 0; c < C; ++c) {
        // The two buffers have different batch strides: full advances by Lfull frames per batch,
        // the residual and the result by rows. With 9 frames, 3 taps and dilation 2, Lfull is 13,
        // so batch 1 starts at frame 13 of full but at frame 9 of the residual.
        double v = full[size_t((n * Lfull + t) * C + c)];
        // An empty vector stands for an absent term, so callers pass {} where the convolution
        // itself gets a null pointer.
        if (!bias.empty()) v += bias[size_t(c)];
        if (!residual.empty()) v += residual[size_t((n * rows + t) * C + c)];
        y.push_back(v);
      }
  return y;
}

// One row type for both causal tests. dil_or_stride is the dilation for the convolution and the
// stride for the transposed one, which reads neither residual nor snake. The type is that of the
// input alone; weights, bias and residual are always F32 here.
struct CausalCase {
  const char* name;
  int64_t N, L, Cin, Cout, K;
  int dil_or_stride;
  bool bias, residual, snake;
  DT type;
};

// x + inv_beta sin^2(alpha x) per channel, in place over rows of C.
void reference_snake(std::vector<double>& y, const std::vector<float>& alpha, const std::vector<float>& inv_beta) {
  const size_t C = alpha.size();
  for (size_t i = 0; i < y.size(); ++i) {
    // The phase is multiplied in float and only then widened, as the float code under test sees
    // it. A product in double would charge the rounding of the argument to the sine.
    const double s = std::sin(double(float(y[i]) * alpha[i % C]));
    // The index modulo C picks the channel, which holds only while channels are the last axis. The
    // line above must read y[i] before this one changes it, since the sine is taken of the value
    // without the activation.
    y[i] += s * s * inv_beta[i % C];
  }
}

TEST(ConvTest, CausalConv1dKeepsTheLengthAndAddsBiasAndResidual) {
  // Besides the ordinary shapes there are two degenerate ones. With no input channels the sum is
  // empty, and bias, residual and activation still have to be applied. With 2 frames under 7 taps
  // at dilation 9, only the last tap ever lands inside the input.
  const CausalCase cases[] = {
      {"narrow, kernel 7", 1, 12, 5, 3, 7, 1, true, false, false, DT::F32},
      {"narrow, residual only", 2, 9, 4, 6, 3, 2, false, true, false, DT::F32},
      {"narrow, then the activation", 1, 12, 5, 3, 7, 1, true, false, true, DT::F32},
      {"one output channel, dilated, two batches", 2, 30, 37, 1, 7, 3, true, true, false, DT::F32},
      {"wide, dilation 3, two batches", 2, 37, 200, 40, 7, 3, true, true, false, DT::F32},
      {"wide, dilation 3, then the activation", 2, 37, 200, 40, 7, 3, true, false, true, DT::F32},
      {"wide pointwise", 1, 130, 16, 48, 1, 1, true, true, false, DT::F32},
      {"wide, shorter than the span", 1, 2, 8, 32, 7, 9, true, false, false, DT::F32},
      {"wide, bf16 input", 1, 20, 24, 32, 7, 1, true, true, false, DT::BF16},
      {"wide, no input channels", 1, 5, 0, 32, 3, 1, true, true, true, DT::F32},
      {"wide, 7 taps, dilation 9, rows past one task", 1, 250, 200, 30, 7, 9, true, true, false, DT::F32},
      {"wide, 7 taps, no input channels", 1, 5, 0, 32, 7, 3, true, true, false, DT::F32},
  };
  std::mt19937 rng(8);
  for (const CausalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Tensor x = random_tensor(c.type, {c.N, c.L, c.Cin}, rng, -1.0f, 1.0f);
    const Tensor w = random_tensor(DT::F32, {c.Cout, c.K, c.Cin}, rng, -0.5f, 0.5f);
    const Tensor b = random_tensor(DT::F32, {c.Cout}, rng, -1.0f, 1.0f);
    const Tensor r = random_tensor(DT::F32, {c.N, c.L, c.Cout}, rng, -1.0f, 1.0f);
    const Tensor alpha = random_tensor(DT::F32, {c.Cout}, rng, 0.5f, 2.0f);
    const Tensor inv_beta = random_tensor(DT::F32, {c.Cout}, rng, 0.1f, 3.0f);
    // A default SnakeAfter asks for no activation. Otherwise it borrows the two tensors by
    // address, so both have to outlive the call.
    const SnakeAfter after = c.snake ? SnakeAfter{&alpha, &inv_beta} : SnakeAfter{};
    const Tensor y = causal_conv1d(x, w, c.bias ? &b : nullptr, c.residual ? &r : nullptr, c.dil_or_stride, after);
    // The result is F32 even for a bf16 input, unlike conv1d above, which returns the type of its
    // operands.
    EXPECT_EQ(y.dtype, DT::F32);
    ASSERT_EQ(y.shape, (Shape{c.N, c.L, c.Cout}));
    // The reference pads both ends by the full reach of the kernel, so its first L frames are the
    // causal ones: frame t sees t - pad to t and nothing later. With 12 frames, 7 taps and
    // dilation 1, pad is 6 and Lfull is 18, of which the first 12 are kept.
    const int pad = int(c.K - 1) * c.dil_or_stride;
    const int64_t Lfull = c.L + pad;
    const std::vector<double> full =
        reference_conv(widened(x), widened(w), c.N, c.L, c.Cin, c.Cout, c.K, 1, pad, c.dil_or_stride, 1, Lfull);
    std::vector<double> want = first_rows_plus(full, c.N, Lfull, c.L, c.Cout, c.bias ? widened(b) : std::vector<float>{},
                                               c.residual ? widened(r) : std::vector<float>{});
    // The activation comes last, over the sum that already holds the bias and the residual.
    // Applied any earlier it would give other values, as it is not linear.
    if (c.snake) reference_snake(want, widened(alpha), widened(inv_beta));
    expect_close(y, want, 1e-4);
  }
}

TEST(ConvTest, CausalConvTranspose1dKeepsStrideTimesTheFrames) {
  const CausalCase cases[] = {
      {"narrow, kernel 4, stride 2", 1, 9, 6, 4, 4, 2, true, false, false, DT::F32},
      {"wide, kernel 10, stride 5, two batches", 2, 23, 200, 16, 10, 5, true, false, false, DT::F32},
      {"wide, kernel 16, stride 8, no bias", 1, 130, 12, 8, 16, 8, false, false, false, DT::F32},
      {"wide, kernel equal to the stride", 1, 9, 6, 8, 4, 4, true, false, false, DT::F32},
  };
  std::mt19937 rng(9);
  for (const CausalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int stride = c.dil_or_stride;
    const Tensor x = random_tensor(c.type, {c.N, c.L, c.Cin}, rng, -1.0f, 1.0f);
    const Tensor w = random_tensor(DT::F32, {c.Cout, c.K, c.Cin}, rng, -0.5f, 0.5f);
    const Tensor b = random_tensor(DT::F32, {c.Cout}, rng, -1.0f, 1.0f);
    const Tensor y = causal_conv_transpose1d(x, w, c.bias ? &b : nullptr, stride);
    ASSERT_EQ(y.shape, (Shape{c.N, c.L * stride, c.Cout}));
    // The full transposed output, of which the first L * stride frames are kept and the last K -
    // stride dropped. Nine frames with kernel 4 and stride 2 make 20, and 18 remain; with the
    // kernel equal to the stride nothing is dropped.
    const int64_t Lfull = (c.L - 1) * stride + c.K;
    const std::vector<double> full =
        reference_conv_t(widened(x), widened(w), c.N, c.L, c.Cin, c.Cout, c.K, stride, 0, 1, 1, Lfull);
    expect_close(y, first_rows_plus(full, c.N, Lfull, c.L * stride, c.Cout,
                                    c.bias ? widened(b) : std::vector<float>{}, {}),
                 1e-4);
  }
}

// Each call breaks one rule against an input of 5 frames by 4 channels and a weight of 3 outputs,
// 6 taps and 4 inputs. The wrong residual is one frame short, and the wrong bias has 4 entries for
// 3 output channels.
TEST(ConvTest, CausalConvolutionsRefuseShapesTheyCannotTake) {
  std::mt19937 rng(10);
  const Tensor x = random_tensor(DT::F32, {1, 5, 4}, rng, -1.0f, 1.0f);
  const Tensor w = random_tensor(DT::F32, {3, 6, 4}, rng, -1.0f, 1.0f);
  const Tensor wrong_residual = random_tensor(DT::F32, {1, 4, 3}, rng, -1.0f, 1.0f);
  const Tensor wrong_bias = random_tensor(DT::F32, {4}, rng, -1.0f, 1.0f);
  EXPECT_ANY_THROW(causal_conv1d(x, w, nullptr, &wrong_residual, 1));
  EXPECT_ANY_THROW(causal_conv1d(x, w, &wrong_bias, nullptr, 1));
  EXPECT_ANY_THROW(causal_conv1d(x, w, nullptr, nullptr, 0));
  const Tensor alpha = random_tensor(DT::F32, {3}, rng, 0.0f, 1.0f);
  // The two activation tensors go together: alpha without inv_beta is refused, and so, on the next
  // line, is an alpha whose length is not the number of output channels.
  EXPECT_ANY_THROW(causal_conv1d(x, w, nullptr, nullptr, 1, {&alpha, nullptr}));
  EXPECT_ANY_THROW(causal_conv1d(x, w, nullptr, nullptr, 1, {&wrong_bias, &alpha}));
  EXPECT_ANY_THROW(causal_conv_transpose1d(x, w, nullptr, 4));  // 6 is not a multiple of 4
  EXPECT_ANY_THROW(causal_conv_transpose1d(x, w, nullptr, 0));
}

TEST(ConvTest, SnakeAddsTheScaledSquaredSinePerChannel) {
  // 37 channels: two full vectors of lanes and a tail at every width; the values include
  // products past the lanes' range of the sine, and a NaN.
  const int64_t rows = 3, C = 37;
  std::mt19937 rng(11);
  Tensor x = random_tensor(DT::F32, {rows, C}, rng, -4.0f, 4.0f);
  // Placed at channel 5 of row 0, inside the full vectors. With alpha between 0.5 and 2 the phase
  // lies between 15000 and 60000.
  x.ptr<float>()[5] = 30000.0f;
  // Row 1, channel 36: the last channel, which falls in the tail with 8 lanes as well as with 16,
  // since 37 leaves 5 over either way.
  x.ptr<float>()[C + 36] = std::numeric_limits<float>::quiet_NaN();
  const Tensor alpha = random_tensor(DT::F32, {C}, rng, 0.5f, 2.0f);
  const Tensor inv_beta = random_tensor(DT::F32, {C}, rng, 0.1f, 3.0f);
  const Tensor y = snake(x, alpha, inv_beta);
  ASSERT_EQ(y.shape, x.shape);
  const float* xv = x.ptr<float>();
  for (int64_t i = 0; i < rows * C; ++i) {
    const float a = alpha.ptr<float>()[i % C], ib = inv_beta.ptr<float>()[i % C];
    const double s = std::sin(double(xv[i] * a));
    const double want = double(xv[i]) + s * s * ib;
    // A NaN has to come out as NaN, and it is checked apart because EXPECT_NEAR fails on any
    // comparison with one. The other entries go through the bound below, so a NaN that spread to
    // its neighbours would show there.
    if (std::isnan(xv[i])) {
      EXPECT_TRUE(std::isnan(y.ptr<float>()[i])) << "at " << i;
      continue;
    }
    // The bound grows with the value. Near 30000 neighbouring floats are about 0.002 apart, so a
    // fixed 1e-5 could not be met; here it becomes about 0.3, while small values keep a tight one.
    EXPECT_NEAR(y.ptr<float>()[i], want, 1e-5 * (1.0 + std::abs(want))) << "at " << i;
  }
  const Tensor half = snake(astype(x, DT::BF16), alpha, inv_beta);
  EXPECT_EQ(half.dtype, DT::BF16);
  EXPECT_ANY_THROW(snake(x, random_tensor(DT::F32, {C - 1}, rng, 0.0f, 1.0f), inv_beta));
}

// Output (n, t, co) of conv1d_blocked as the documented sum: from +0, one fused multiply-add
// per (tap, input channel) in that order over the frames inside the input, then the epilogue.
std::vector<float> in_order_conv(const std::vector<float>& x, const std::vector<float>& w, int64_t N, int64_t L,
                                 int64_t Cin, int64_t Cout, int64_t K, int64_t left, int64_t dilation, int64_t rows,
                                 const ConvEpilogue& e) {
  std::vector<float> y(size_t(N * rows * Cout));
  for (int64_t n = 0; n < N; ++n)
    for (int64_t t = 0; t < rows; ++t) {
      float* row = y.data() + (n * rows + t) * Cout;
      for (int64_t co = 0; co < Cout; ++co) {
        float acc = 0.0f;
        for (int64_t j = 0; j < K; ++j) {
          // left is how many frames before t the first tap reaches: (K - 1) * dilation makes the
          // convolution causal, half of that centres it. In the centred case with 5 taps, left 2
          // and 60 frames, rows 62 and 63 lie wholly past the input and hold the bias alone.
          const int64_t l = t + j * dilation - left;
          if (l < 0 || l >= L) continue;
          for (int64_t ci = 0; ci < Cin; ++ci)
            acc = std::fma(x[size_t((n * L + l) * Cin + ci)], w[size_t((co * K + j) * Cin + ci)], acc);
        }
        // The bias is added after the whole chain and the residual after the bias, each with its
        // own rounding. Float addition is not associative, so folding either into the start of the
        // chain could change the last bits.
        if (e.bias) acc += e.bias[co];
        if (e.residual) acc = e.residual[(n * rows + t) * Cout + co] + acc;
        row[co] = acc;
      }
      // The runtime's own row function is used, in place and on a whole row, because the result is
      // compared bit for bit. What is tested here is where and when the activation is applied; its
      // accuracy is checked against std::sin elsewhere.
      if (e.snake_alpha) snake_row(row, row, e.snake_alpha, e.snake_inv_beta, Cout);
    }
  return y;
}

// The first rows x stride frames of the transposed convolution: frame q x stride + r sums, in
// order of the input frames q - (K / stride - 1) ... q, kernel position r + (K / stride - 1 - j)
// x stride over the input channels in order, then adds the bias.
std::vector<float> in_order_conv_t(const std::vector<float>& x, const std::vector<float>& w, int64_t N, int64_t L,
                                   int64_t Cin, int64_t Cout, int64_t K, int64_t stride, int64_t rows,
                                   const float* bias) {
  // Assumes K is a multiple of stride. Each output frame then sums exactly this many input frames,
  // fewer at the ends.
  const int64_t taps = K / stride;
  std::vector<float> y(size_t(N * rows * stride * Cout));
  for (int64_t n = 0; n < N; ++n)
    for (int64_t q = 0; q < rows; ++q)
      for (int64_t r = 0; r < stride; ++r)
        for (int64_t co = 0; co < Cout; ++co) {
          float acc = 0.0f;
          for (int64_t j = 0; j < taps; ++j) {
            // As the input frame goes up the kernel position goes down, so that l * stride + k
            // stays at the output frame. With kernel 8 and stride 4, q 3 and r 1 take frame 2 at
            // position 5 and then frame 3 at position 1, both landing on 13.
            const int64_t l = q - (taps - 1) + j, k = r + (taps - 1 - j) * stride;
            // With rows one more than L, as in a two-tap case that keeps every frame, the last q
            // reads only the final input frame, just as q 0 reads only the first.
            if (l < 0 || l >= L) continue;
            for (int64_t ci = 0; ci < Cin; ++ci)
              acc = std::fma(x[size_t((n * L + l) * Cin + ci)], w[size_t((co * K + k) * Cin + ci)], acc);
          }
          if (bias) acc += bias[co];
          y[size_t(((n * rows + q) * stride + r) * Cout + co)] = acc;
        }
  return y;
}

// Compares bit patterns, not values: +0 and -0 differ, and a NaN matches only the same NaN. The
// copies through memcpy read the bits without breaking the aliasing rules. It stops at the first
// difference, but only this helper returns.
void expect_same_floats(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    uint32_t g, w;
    std::memcpy(&g, &got[i], 4);
    std::memcpy(&w, &want[i], 4);
    ASSERT_EQ(g, w) << "at " << i << ": " << got[i] << " against " << want[i];
  }
}

std::vector<float> random_floats(int64_t n, std::mt19937& rng, float lo, float hi) {
  std::uniform_real_distribution<float> unit(lo, hi);
  std::vector<float> v(static_cast<size_t>(n));
  for (float& e : v) e = unit(rng);
  return v;
}

// Shapes chosen against both tiles (14 x 32 at 16 lanes, 4 x 24 at 8, both with depth blocks of
// 192): partial row and column tiles, several depth blocks per tap, more rows than one task, rows
// 4 KiB apart (gathered, not read in place), tiles that reach past either end of the input.
TEST(ConvTest, BlockedProductsAddEachTermInOrderAtEveryTilingAndThreadCount) {
  // Without the blocked convolution in the build there is nothing to compare, so the test reports
  // itself as skipped instead of passing.
  if (!conv_blocked_built()) GTEST_SKIP() << "this build has no blocked convolution";
  struct BlockedCase {
    const char* name;
    int64_t N, L, Cin, Cout, K, left, dilation, rows;
    bool bias, residual, snake;
  };
  // left and rows are free of each other and of L. The first case is causal, as 2 * 2 = 4; the
  // last has left 0, so each row looks only forward, t to t + 18, and stops at row 19. 1024
  // channels of 4 bytes make the rows 4 KiB apart.
  const BlockedCase cases[] = {
      {"causal, dilated, deep, two batches", 2, 131, 300, 50, 3, 4, 2, 131, true, true, false},
      {"centred, rows past the input", 1, 60, 33, 17, 5, 2, 1, 64, true, false, false},
      {"pointwise with the activation", 1, 45, 24, 40, 1, 0, 1, 45, true, false, true},
      {"rows 4 KiB apart", 1, 20, 1024, 16, 2, 1, 1, 20, false, true, false},
      {"fewer rows than the input", 1, 50, 9, 33, 7, 0, 3, 20, false, false, false},
  };
  std::mt19937 rng(12);
  for (const BlockedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> x = random_floats(c.N * c.L * c.Cin, rng, -1.0f, 1.0f);
    const std::vector<float> w = random_floats(c.Cout * c.K * c.Cin, rng, -0.5f, 0.5f);
    const std::vector<float> b = random_floats(c.Cout, rng, -1.0f, 1.0f);
    const std::vector<float> r = random_floats(c.N * c.rows * c.Cout, rng, -1.0f, 1.0f);
    const std::vector<float> alpha = random_floats(c.Cout, rng, 0.5f, 2.0f);
    const std::vector<float> inv_beta = random_floats(c.Cout, rng, 0.1f, 3.0f);
    // A null member leaves that step out, both in the product and in in_order_conv, so one
    // epilogue drives the two. It only borrows the vectors above, which live to the end of the
    // case.
    const ConvEpilogue e{c.bias ? b.data() : nullptr, c.residual ? r.data() : nullptr,
                         c.snake ? alpha.data() : nullptr, c.snake ? inv_beta.data() : nullptr};
    const std::vector<float> want = in_order_conv(x, w, c.N, c.L, c.Cin, c.Cout, c.K, c.left, c.dilation, c.rows, e);
    // The expected bits are computed once, outside this loop, so both thread counts are held to
    // the same chain and hence to each other. In a pool of one thread the two passes are the same
    // run.
    for (int threads : {1, pool_threads()}) {
      SCOPED_TRACE(threads);
      ScopedThreadBudget budget(threads);
      // A new buffer for each pass, so rows a threaded run failed to write cannot hold the right
      // values left by the run before.
      std::vector<float> y(want.size());
      conv1d_blocked(x.data(), c.N, c.L, c.Cin, w.data(), c.Cout, c.K, c.left, c.dilation, c.rows, y.data(), e);
      expect_same_floats(y, want);
    }
  }
  struct TransposedCase {
    const char* name;
    int64_t N, L, Cin, Cout, K, stride, rows;
    bool bias;
  };
  // The first case asks for rows = L + 1, which with two taps is the whole output: 39 * 4 + 8 =
  // 164 = 41 * 4 frames. The second has a single tap, so no input frames overlap, and the third
  // keeps only the causal frames.
  const TransposedCase transposed[] = {
      {"kernel 8, stride 4, every frame, two batches", 2, 40, 70, 6, 8, 4, 41, true},
      {"kernel equal to the stride, deep", 1, 25, 290, 7, 3, 3, 25, false},
      {"kernel 10, stride 5, the causal frames", 1, 130, 12, 9, 10, 5, 130, true},
  };
  for (const TransposedCase& c : transposed) {
    SCOPED_TRACE(c.name);
    const std::vector<float> x = random_floats(c.N * c.L * c.Cin, rng, -1.0f, 1.0f);
    const std::vector<float> w = random_floats(c.Cout * c.K * c.Cin, rng, -0.5f, 0.5f);
    const std::vector<float> b = random_floats(c.Cout, rng, -1.0f, 1.0f);
    const float* bias = c.bias ? b.data() : nullptr;
    const std::vector<float> want = in_order_conv_t(x, w, c.N, c.L, c.Cin, c.Cout, c.K, c.stride, c.rows, bias);
    for (int threads : {1, pool_threads()}) {
      SCOPED_TRACE(threads);
      ScopedThreadBudget budget(threads);
      std::vector<float> y(want.size());
      conv_transpose1d_blocked(x.data(), c.N, c.L, c.Cin, w.data(), c.Cout, c.K, c.stride, c.rows, y.data(), bias);
      expect_same_floats(y, want);
    }
  }
}

// The minimal-filtering products against the exact sum, with a bound near the direct product's
// own error (weights scaled as a trained decoder's are, so outputs are of order one), and their
// bits at one thread and at all: tiles of outputs one dilation apart, blocks that end inside the
// rows, several depth blocks, more tiles than one task, inputs shorter than one block.
TEST(ConvTest, MinimalFilteringStaysNearTheExactSumWithBitsNoThreadCountMoves) {
  if (!conv_blocked_built()) GTEST_SKIP() << "this build has no blocked convolution";
  // Has no kernel length, because conv1d_winograd7 takes none: the 7 is fixed in the weight's size
  // and in the reference call below.
  struct WinogradCase {
    const char* name;
    int64_t N, L, Cin, Cout, left, dilation, rows;
    bool bias, residual, snake;
  };
  const WinogradCase cases[] = {
      {"causal, dilation 9, rows past one task, two batches", 2, 250, 200, 30, 54, 9, 250, true, true, false},
      {"causal, dilation 1, deep", 1, 97, 450, 24, 6, 1, 97, true, false, false},
      {"centred, dilation 3, then the activation", 1, 61, 40, 50, 9, 3, 61, false, false, true},
      {"shorter than one block", 1, 4, 24, 20, 18, 3, 4, true, false, false},
  };
  std::mt19937 rng(13);
  for (const WinogradCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps outputs of order one whatever Cin is. Inputs uniform in -1 to 1 have variance 1/3 and
    // weights spread^2 / 3, so the sum over 7 * Cin terms has variance 1.7^2 / 9 = 0.32, a
    // deviation near 0.57. The bound of 2e-5 is chosen for that scale.
    const float spread = 1.7f / std::sqrt(float(7 * c.Cin));
    const std::vector<float> x = random_floats(c.N * c.L * c.Cin, rng, -1.0f, 1.0f);
    const std::vector<float> w = random_floats(c.Cout * 7 * c.Cin, rng, -spread, spread);
    const std::vector<float> b = random_floats(c.Cout, rng, -0.1f, 0.1f);
    const std::vector<float> r = random_floats(c.N * c.rows * c.Cout, rng, -1.0f, 1.0f);
    const std::vector<float> alpha = random_floats(c.Cout, rng, 0.5f, 1.0f);
    const std::vector<float> inv_beta = random_floats(c.Cout, rng, 0.1f, 1.0f);
    const ConvEpilogue e{c.bias ? b.data() : nullptr, c.residual ? r.data() : nullptr,
                         c.snake ? alpha.data() : nullptr, c.snake ? inv_beta.data() : nullptr};
    // The reference pads both ends by left, so its frame t reads from t - left just as the product
    // does. Lfull must be at least rows: the causal dilation 9 case gives 250 + 108 - 55 + 1 =
    // 304, the centred one exactly its 61 rows.
    const int64_t span = 6 * c.dilation + 1, Lfull = c.L + 2 * c.left - span + 1;
    // The exact sum in double, and not in_order_conv, because minimal filtering combines frames
    // before multiplying and so rounds differently from the chain of single terms.
    const std::vector<double> full =
        reference_conv(x, w, c.N, c.L, c.Cin, c.Cout, 7, 1, int(c.left), int(c.dilation), 1, Lfull);
    std::vector<double> want = first_rows_plus(full, c.N, Lfull, c.rows, c.Cout, c.bias ? b : std::vector<float>{},
                                               c.residual ? r : std::vector<float>{});
    if (c.snake) reference_snake(want, alpha, inv_beta);
    // Keeps the bits of the one-thread pass. The pass with all threads must repeat them exactly,
    // on top of staying near the exact sum, so a result that is close but depends on the split
    // still fails.
    std::vector<float> first;
    for (int threads : {1, pool_threads()}) {
      SCOPED_TRACE(threads);
      ScopedThreadBudget budget(threads);
      std::vector<float> y(want.size());
      conv1d_winograd7(x.data(), c.N, c.L, c.Cin, w.data(), c.Cout, c.left, c.dilation, c.rows, y.data(), e);
      ASSERT_TRUE(testkit::all_close(y, want, {.absolute = 2e-5, .relative = 2e-5}));
      if (first.empty()) first = y;
      else expect_same_floats(y, first);
    }
  }
  struct TransposedCase {
    const char* name;
    int64_t N, L, Cin, Cout, stride, rows;
    bool bias;
  };
  const TransposedCase transposed[] = {
      {"stride 8, rows past one task, two batches", 2, 301, 30, 6, 8, 301, true},
      {"stride 3, deep, the last tile cut", 1, 40, 400, 8, 3, 41, false},
      {"stride 5, one frame", 1, 1, 16, 5, 5, 1, true},
  };
  for (const TransposedCase& c : transposed) {
    SCOPED_TRACE(c.name);
    // conv_transpose1d_winograd2 takes no kernel length either, so the weight has to hold exactly
    // twice the stride in taps.
    const int64_t K = 2 * c.stride;
    // Each output frame sums two input frames over Cin channels, so 2 takes the place of the 7
    // above and the outputs keep the same scale.
    const float spread = 1.7f / std::sqrt(float(2 * c.Cin));
    const std::vector<float> x = random_floats(c.N * c.L * c.Cin, rng, -1.0f, 1.0f);
    const std::vector<float> w = random_floats(c.Cout * K * c.Cin, rng, -spread, spread);
    const std::vector<float> b = random_floats(c.Cout, rng, -0.1f, 0.1f);
    const int64_t Lfull = (c.L - 1) * c.stride + K;
    const std::vector<double> full =
        reference_conv_t(x, w, c.N, c.L, c.Cin, c.Cout, K, int(c.stride), 0, 1, 1, Lfull);
    const std::vector<double> want =
        first_rows_plus(full, c.N, Lfull, c.rows * c.stride, c.Cout, c.bias ? b : std::vector<float>{}, {});
    std::vector<float> first;
    for (int threads : {1, pool_threads()}) {
      SCOPED_TRACE(threads);
      ScopedThreadBudget budget(threads);
      std::vector<float> y(want.size());
      conv_transpose1d_winograd2(x.data(), c.N, c.L, c.Cin, w.data(), c.Cout, c.stride, c.rows, y.data(),
                                 c.bias ? b.data() : nullptr);
      ASSERT_TRUE(testkit::all_close(y, want, {.absolute = 2e-5, .relative = 2e-5}));
      if (first.empty()) first = y;
      else expect_same_floats(y, first);
    }
  }
}

// Weights packed once and kept: a kept form serves only its own weight (another of the same
// shape gets its own), gives the bits of packing on every call, keeps its weight from being
// written in place, and goes once nothing else holds the weight.
TEST(ConvTest, KeptPackedWeightsServeOnlyTheirWeightAndGoWithIt) {
  if (!conv_blocked_built()) GTEST_SKIP() << "this build has no blocked convolution";
  struct KeptCase {
    const char* name;
    int64_t K, stride;  // stride 0: a causal convolution
  };
  // Seven taps and a kernel of twice the stride are the shapes the minimal-filtering products
  // accept; three taps and a kernel of three strides are not. Keeping is thus tried with shapes of
  // both kinds.
  const KeptCase cases[] = {{"7 taps", 7, 0}, {"3 taps", 3, 0}, {"transposed, twice the stride", 8, 4},
                            {"transposed, three times the stride", 9, 3}};
  std::mt19937 rng(21);
  for (const KeptCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what earlier tests or cases left behind before the baseline is read. Otherwise the
    // drop at the end could release those too and bring the count below before.
    drop_unheld_packed_weights();
    const size_t before = packed_weight_bytes();
    const Tensor x = random_tensor(DT::F32, {1, 40, 24}, rng, -1.0f, 1.0f);
    auto conv = [&](const Tensor& w) {
      return widened(c.stride ? causal_conv_transpose1d(x, w, nullptr, int(c.stride))
                              : causal_conv1d(x, w, nullptr, nullptr, 2));
    };
    {
      // Both weights live only in this inner scope. They have to be gone before the last drop,
      // which releases only packed forms whose weight nothing else holds.
      const Tensor w1 = random_tensor(DT::F32, {32, c.K, 24}, rng, -0.5f, 0.5f);
      const Tensor w2 = random_tensor(DT::F32, {32, c.K, 24}, rng, -0.5f, 0.5f);
      // The call returns the previous limit, which is put back below once the reference bits are
      // taken. The byte count must not move in between, which shows that want1 and want2 really
      // came from packing on each call.
      const size_t limit = set_packed_weight_limit(0);  // nothing kept: packed on every call
      const std::vector<float> want1 = conv(w1), want2 = conv(w2);
      EXPECT_EQ(packed_weight_bytes(), before);
      set_packed_weight_limit(limit);
      expect_same_floats(conv(w1), want1);
      EXPECT_GT(packed_weight_bytes(), before);
      // While a packed form is kept, overwriting its weight would leave the form stale and later
      // calls would use old values, so the weight must be refused as a target for writing in
      // place.
      EXPECT_FALSE(may_write_in_place(w1, -1));
      expect_same_floats(conv(w2), want2);
      // The first weight again, after the second of the same shape has been through. A form looked
      // up by shape alone would return the second one's bits here.
      expect_same_floats(conv(w1), want1);
    }
    drop_unheld_packed_weights();
    EXPECT_EQ(packed_weight_bytes(), before);
  }
}

// A convolution that also writes its activated rows gives the bits of the convolution without the
// activation and of the one with it, on every path: one dot product per output, im2col, the
// blocked product, minimal filtering, a bf16 input (rounded before the activation), two batches.
TEST(ConvTest, ConvolutionsWithTheirActivatedRowsGiveTheBitsOfBoth) {
  struct ActivatedCase {
    const char* name;
    int64_t N, L, Cin, Cout, K;
    int dilation;
    DT type;
  };
  const ActivatedCase cases[] = {
      {"narrow", 1, 12, 5, 3, 7, 1, DT::F32},
      {"im2col", 2, 20, 6, 10, 3, 2, DT::F32},
      {"pointwise, two batches", 2, 50, 24, 40, 1, 1, DT::F32},
      {"7 taps, dilation 9", 2, 120, 32, 30, 7, 9, DT::F32},
      {"3 taps", 1, 40, 24, 32, 3, 3, DT::F32},
      {"bf16 input", 1, 30, 24, 32, 7, 3, DT::BF16},
  };
  std::mt19937 rng(55);
  for (const ActivatedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Tensor x = random_tensor(c.type, {c.N, c.L, c.Cin}, rng, -1.0f, 1.0f);
    const Tensor w = random_tensor(DT::F32, {c.Cout, c.K, c.Cin}, rng, -0.3f, 0.3f);
    const Tensor b = random_tensor(DT::F32, {c.Cout}, rng, -0.1f, 0.1f);
    const Tensor r = random_tensor(DT::F32, {c.N, c.L, c.Cout}, rng, -1.0f, 1.0f);
    const Tensor alpha = random_tensor(DT::F32, {c.Cout}, rng, 0.5f, 2.0f);
    const Tensor inv_beta = random_tensor(DT::F32, {c.Cout}, rng, 0.1f, 3.0f);
    const std::vector<float> plain = widened(causal_conv1d(x, w, &b, &r, c.dilation));
    // The activation as a separate pass over the finished convolution, which is what the fused
    // call has to match bit for bit.
    const std::vector<float> with = widened(snake(causal_conv1d(x, w, &b, &r, c.dilation), alpha, inv_beta));
    Tensor activated;
    // Passing the last argument changes what is returned: y keeps the rows without the activation
    // and the activated ones go to the extra tensor. Without it, as in the causal test above, the
    // same pair of tensors activates y itself.
    const Tensor y = causal_conv1d(x, w, &b, &r, c.dilation, {&alpha, &inv_beta}, &activated);
    ASSERT_EQ(activated.shape, (Shape{c.N, c.L, c.Cout}));
    expect_same_floats(widened(y), plain);
    expect_same_floats(widened(activated), with);
  }
  const Tensor x = random_tensor(DT::F32, {1, 4, 8}, rng, -1.0f, 1.0f);
  const Tensor w = random_tensor(DT::F32, {24, 1, 8}, rng, -1.0f, 1.0f);
  Tensor activated;
  // Asking for activated rows without giving an activation is refused: there is no alpha or
  // inv_beta to form them from.
  EXPECT_ANY_THROW(causal_conv1d(x, w, nullptr, nullptr, 1, {}, &activated));
}

}  // namespace
}  // namespace tessel::tcr::detail
