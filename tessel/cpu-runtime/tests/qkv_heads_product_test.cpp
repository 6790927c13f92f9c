// A stacked q/k/v product whose job writes the heads must give the bits of the product followed
// by qkv_heads: each head normed, rotated and laid out from the product's rounded output, written
// by whichever piece finishes its rows. The cases mix heads smaller and larger than a piece, several
// positions and batch entries, and the two-step fallback.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "tcr-dtype.h"
#include "tcr-kernels.h"
#include "tcr-quant.h"
#include "tcr-tensor.h"
#include "tensor_bits.h"

namespace tessel::tcr::detail {
namespace {

using tensor_bits::random_tensor;

TEST(StackedQkvHeadsProduct, GivesTheBitsOfTheProductThenQkvHeads) {
  struct Case {
    int64_t q_heads, kv_heads, head_dim, K;
    int group;
    Shape x_lead;  // x is [x_lead..., K]: batch, positions
    DT xtype;
    bool norm_weights, with_freqs;
    int bits = 4;
  };
  const Case cases[] = {
      {16, 8, 128, 1024, 64, {1, 1}, DT::BF16, true, false},  // a decode step's shape
      {4, 1, 256, 1152, 64, {1, 1}, DT::BF16, true, false},   // Gemma 3 1B's: one KV head, heads of 256
      {4, 2, 64, 256, 128, {1, 3}, DT::F16, true, true},      // several positions, rotation by frequencies
      {6, 2, 8, 128, 64, {2, 1}, DT::BF16, false, false},     // heads smaller than a piece, two batch entries
      {3, 1, 48, 192, 64, {1, 1}, DT::BF16, true, false},     // heads that end inside a piece
      {4, 2, 32, 128, 64, {1, 13}, DT::BF16, true, false},    // more rows: product then qkv_heads
      {4, 2, 32, 128, 64, {1, 1}, DT::F32, true, false},      // f32 x: product then qkv_heads
      {32, 32, 64, 2048, 32, {1, 1}, DT::BF16, true, false},  // SmolLM2-1.7B's, groups of 32
      {8, 4, 64, 512, 64, {1, 2}, DT::F16, true, false, 8},   // 8-bit codes
  };
  std::mt19937 rng(43);
  for (const Case& c : cases) {
    const int64_t D = c.head_dim, N = (c.q_heads + 2 * c.kv_heads) * D, groups = c.K / c.group;
    Tensor w = new_tensor(DT::U32, {N, c.K * c.bits / 32});
    for (int64_t i = 0; i < w.size(); ++i) w.ptr<uint32_t>()[i] = uint32_t(rng());
    Tensor scales = random_tensor(DT::BF16, {N, groups}, rng, 0.01f, 0.03f);
    Tensor biases = random_tensor(DT::BF16, {N, groups}, rng, -0.2f, 0.0f);
    Shape xs = c.x_lead;
    xs.push_back(c.K);
    Tensor x = random_tensor(c.xtype, xs, rng, -1.0f, 1.0f);
    Tensor wq = random_tensor(DT::BF16, {D}, rng, 0.5f, 1.5f), wk = random_tensor(DT::BF16, {D}, rng, 0.5f, 1.5f);
    Tensor freqs = random_tensor(DT::F32, {D / 2}, rng, 1.0f, 1000.0f);
    const Tensor* q_weight = c.norm_weights ? &wq : nullptr;
    const Tensor* k_weight = c.norm_weights ? &wk : nullptr;
    const Tensor* f = c.with_freqs ? &freqs : nullptr;
    const std::optional<float> base = c.with_freqs ? std::nullopt : std::optional<float>(10000.0f);
    const QFormat fmt{QKind::Affine, c.bits, c.group};
    const int offset = 37;
    const auto want = qkv_heads(quantized_matmul(x, w, scales, &biases, true, fmt), c.q_heads, c.kv_heads, D,
                                q_weight, k_weight, 1e-6f, int(D), false, base, 1.0f, offset, f);
    for (int round = 0; round < 4; ++round) {
      const auto got = quantized_qkv_heads(x, w, scales, &biases, fmt, c.q_heads, c.kv_heads, D, q_weight, k_weight,
                                           1e-6f, int(D), false, base, 1.0f, offset, f);
      for (int part = 0; part < 3; ++part) {
        const std::string what = std::to_string(c.bits) + "-bit group " + std::to_string(c.group) + " heads " +
                                 std::to_string(c.q_heads) + "/" + std::to_string(c.kv_heads) + "x" +
                                 std::to_string(D) + " x " + shape_text(xs) + " part " + std::to_string(part) +
                                 " round " + std::to_string(round);
        ASSERT_EQ(got[part].dtype, want[part].dtype) << what;
        ASSERT_EQ(got[part].shape, want[part].shape) << what;
        EXPECT_EQ(std::memcmp(got[part].bytes(), want[part].bytes(), size_t(want[part].nbytes())), 0) << what;
      }
    }
  }
}

}  // namespace
}  // namespace tessel::tcr::detail
