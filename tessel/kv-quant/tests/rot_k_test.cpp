// The Walsh-Hadamard key rotation: the matrix, the fast-transform kernel against it, and the
// fused rotate-and-quantize kernel's layout.

#include "tessel/kv-quant/rot_k.h"

#include <gtest/gtest.h>

#include <cmath>

#include "kv_test_util.h"
#include "tessel/mlx/ops.h"

namespace {

using namespace tessel::kv_quant;
using namespace kvtest;

TEST(Hadamard, SmallMatricesAndRefusals) {
  // Exact comparison is deliberate: the 1 x 1 matrix is the lone value 1, and for size 2 each
  // entry must be the very float that 1 / sqrt(2) gives below.
  EXPECT_EQ(host(*hadamard_rotation(1)), std::vector<float>{1.0f});
  const float a = 1.0f / std::sqrt(2.0f);
  EXPECT_EQ(host(*hadamard_rotation(2)), (std::vector<float>{a, a, a, -a}));
  // 96 and 3 have more than one bit set. 0 is listed because a bare n & (n - 1) == 0 test would
  // let it through.
  for (int32_t n : {96, 0, 3}) {
    auto m = hadamard_rotation(n);
    ASSERT_FALSE(m) << n;
    EXPECT_EQ(m.error().display(),
              "mlx: rot_k: head_dim=" + std::to_string(n) +
                  " is not a power of two; the Walsh-Hadamard rotation requires a power-of-two dimension. Use an "
                  "affine K codec (--ctk q8_g128) for this head_dim.");
  }
}

// The matrix is symmetric and its rows have unit length, so applying it twice gives the input
// back. The product on the CPU serves as the reference for the kernel.
TEST(Hadamard, KernelEqualsMatrixFormAndIsItsOwnInverse) {
  for (int32_t d : {32, 64, 128, 256, 512}) {
    SCOPED_TRACE(d);
    const Array rotation = *hadamard_rotation(d);
    for (Dtype t : {Dtype::F32, Dtype::Bf16}) {
      // Six rows under two leading axes show that only the last axis is transformed.
      const Array x = random_array({2, 3, d}, 7 + d, t);
      auto fast = rot_k_fwht_rotate_gpu(x, Device::Gpu);
      ASSERT_TRUE(fast) << fast.error().display();
      EXPECT_EQ(fast->dtype(), t);
      EXPECT_EQ(fast->shape(), x.shape());
      auto slow = rotate_last_axis(x, rotation, Device::Cpu);
      ASSERT_TRUE(slow) << slow.error().display();
      EXPECT_EQ(slow->dtype(), t);
      // Bf16 results agree to one bf16 rounding of values of order 1.
      expect_close(host(*fast), host(*slow), t == Dtype::F32 ? 1e-5f : 2e-2f, "kernel vs matrix");
      // Bf16 stops here: its first pass is already rounded far more coarsely than the 1e-5 that
      // the round trips allow.
      if (t != Dtype::F32) continue;
      expect_close(host(*rot_k_fwht_rotate_gpu(*fast, Device::Gpu)), host(x), 1e-5f, "kernel twice");
      expect_close(host(*rotate_last_axis(*slow, rotation, Device::Cpu)), host(x), 1e-5f, "matrix twice");
    }
    // A unit vector picks out the first row of the matrix, whose entries are all +1 / sqrt(d), for
    // example 0.125 at d = 64. This pins sign and scale without relying on the matrix form.
    std::vector<float> e0(d, 0.0f);
    e0[0] = 1.0f;
    const auto row = host(*rot_k_fwht_rotate_gpu(from_floats(e0, {1, d}), Device::Gpu));
    for (float v : row) ASSERT_NEAR(v, 1.0f / std::sqrt(float(d)), 1e-7f);
  }
}

TEST(Hadamard, KernelDimensionsOutsideTheSetAreRefused) {
  // 16 and 1024 are powers of two but lie outside the kernel's sizes, so being a power of two is
  // not enough.
  for (int32_t d : {16, 1024, 96}) {
    auto r = rot_k_fwht_rotate_gpu(random_array({1, d}, 1, Dtype::F32), Device::Gpu);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "mlx: rot_k_fwht_rotate_gpu: D=" + std::to_string(d) + " not in supported set");
  }
  struct Case {
    int32_t d;
    const char* text;
  };
  // 32 can be rotated but is half a group of 64, so only quantizing refuses it. 96 fails both
  // conditions, and its text shows that the size set is checked before divisibility.
  const Case cases[] = {
      {32, "mlx: rot_k_fwht_quantize_gpu: D=32 not divisible by group_size=64"},
      {96, "mlx: rot_k_fwht_quantize_gpu: D=96 not in supported set [32, 64, 128, 256, 512]"},
  };
  for (const Case& c : cases) {
    auto q = rot_k_fwht_quantize_gpu(random_array({1, c.d}, 1, Dtype::F32));
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().display(), c.text);
  }
  // The lookup has its own wording, with the whole groups counted by integer division: 96 / 64 =
  // 1, remainder 32.
  EXPECT_EQ(quant_kernel_for_d(96).error().display(),
            "quant: rot_k FWHT quantize: head_dim 96 must be a positive multiple of the affine group size 64 (1 whole "
            "groups per row)");
  EXPECT_EQ(rotate_kernel_for_d(1024).error().display(),
            "quant: rot_k FWHT rotate: no kernel specialization for head_dim 1024");
}

TEST(Hadamard, FusedKernelQuantizesTheRotatedRows) {
  const int32_t d = 128;
  const Array keys = random_array({1, 2, 5, d}, 11, Dtype::Bf16);
  auto q = rot_k_fwht_quantize_gpu(keys);
  ASSERT_TRUE(q) << q.error().display();
  // Four 8-bit codes share one 32-bit word, so a row of 128 takes 32 words. Each group of 64 has
  // one scale, so a row has two.
  EXPECT_EQ(q->codes.shape(), (std::vector<int32_t>{1, 2, 5, d / 4}));
  EXPECT_EQ(q->scales.shape(), (std::vector<int32_t>{1, 2, 5, d / 64}));
  EXPECT_EQ(q->scales.dtype(), Dtype::F32);
  auto decoded = tessel::mlx::ops::matmul::dequantize(q->codes, q->scales, &q->biases, 64, 8, "affine", Device::Cpu);
  ASSERT_TRUE(decoded) << decoded.error().display();
  const auto rotated = host(*rotate_last_axis(keys, *hadamard_rotation(d), Device::Cpu));
  const auto got = host(*decoded);
  const auto scales = host(q->scales);
  ASSERT_EQ(got.size(), rotated.size());
  // The flat index finds its scale by i / 64 because each row is a whole number of groups: i = 200
  // is in row 1 and uses scale 3, that row's second.
  for (size_t i = 0; i < got.size(); ++i) {
    // Half a code step, plus the bf16 rounding of the matrix form's product.
    const float step = scales[i / 64];
    ASSERT_NEAR(got[i], rotated[i], 0.5f * step + 2e-2f) << i;
  }

  // A row whose rotation is constant over each group: all of its mass on e_0 rotates to 1/sqrt(D).
  std::vector<float> e0(d, 0.0f);
  e0[0] = 3.0f;
  auto flat = rot_k_fwht_quantize_gpu(from_floats(e0, {1, 1, 1, d}));
  ASSERT_TRUE(flat);
  // A constant group has no range, so its scale must be exactly 0 and its bias carries the value,
  // here 3 / sqrt(128), about 0.265. With all codes 0 as well, decoding returns the bias.
  for (float s : host(flat->scales)) EXPECT_EQ(s, 0.0f);
  for (float b : host(flat->biases)) EXPECT_FLOAT_EQ(b, 3.0f / std::sqrt(float(d)));
  auto words = flat->codes.to_bytes();
  ASSERT_TRUE(words);
  for (uint8_t byte : *words) EXPECT_EQ(byte, 0);
}

}  // namespace
