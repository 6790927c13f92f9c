// TurboFlash over flash buffers against an attention reference over the decoded buffers, and its
// switches.

#include "tessel/kv-quant/turbo_flash.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/log.h"
#include "kv_test_util.h"
#include "tessel/kv-quant/q8.h"
#include "tessel/kv-quant/turboquant_gpu.h"

namespace {

using namespace tessel::kv_quant;
using namespace kvtest;

// Flash buffers of `stride` rows per head holding random keys and values, and their decoded
// f32 contents [1, H, stride, D].
struct Buffers {
  Array k_codes, k_scales, v_codes, v_scales;
  // Row t of head h starts at (h * stride + t) * d in both vectors, so stepping to the next head
  // skips `stride` rows even when fewer are active.
  std::vector<float> k, v;
};

// Keys are encoded with q8 and values with the v4 turbo codec, then both are decoded again.
// Comparing against the decoded floats puts the quantization loss on both sides, so a mismatch
// points at the attention arithmetic and not at the codecs.
Buffers make_buffers(int32_t heads, int32_t stride, int32_t d, uint32_t seed) {
  const Array keys = random_array({1, heads, stride, d}, seed, Dtype::F32);
  const Array values = random_array({1, heads, stride, d}, seed + 1, Dtype::F32);
  auto [kc, ks] = *q8_quantize_gpu(keys);
  auto [vc, vs] = *turbo_quantize_v4_gpu(values);
  const std::array<int32_t, 4> shape = {1, heads, stride, d};
  Buffers b;
  b.k = host(*q8_dequantize_gpu(kc, ks, shape, Dtype::F32));
  b.v = host(*turbo_dequantize_v4_gpu(vc, vs, shape, Dtype::F32));
  // The moves come last because the decodes above still read these arrays.
  b.k_codes = std::move(kc);
  b.k_scales = std::move(ks);
  b.v_codes = std::move(vc);
  b.v_scales = std::move(vs);
  return b;
}

// softmax(q·k + mask) v over the first `active` rows, in double; a mask value of -1e9 or below
// leaves its position out.
std::vector<float> reference(const std::vector<float>& q, const Buffers& b, int32_t hq, int32_t hkv, int32_t stride,
                             int32_t active, int32_t d, const std::vector<float>* mask) {
  std::vector<float> out(size_t(hq) * d, 0.0f);
  for (int32_t h = 0; h < hq; ++h) {
    // Query heads share key/value heads in consecutive groups, so hq must be a multiple of hkv:
    // with 4 and 2, heads 0 and 1 read kv head 0, heads 2 and 3 read kv head 1.
    const int32_t kv = h / (hq / hkv);
    std::vector<double> s(active, -INFINITY);
    double top = -INFINITY;
    for (int32_t t = 0; t < active; ++t) {
      // The mask is packed by active rows, unlike the buffers, which are packed by stride.
      const double m = mask ? (*mask)[size_t(h) * active + t] : 0.0;
      if (m <= -1e9) continue;
      double dot = 0;
      for (int32_t i = 0; i < d; ++i) dot += double(q[h * d + i]) * b.k[(size_t(kv) * stride + t) * d + i];
      s[t] = dot + m;
      top = std::max(top, s[t]);
    }
    // With every position left out, the row stays at zero; going on would divide 0 by 0 and fill
    // it with NaN.
    if (std::isinf(top)) continue;
    double total = 0;
    // Subtracting the top score makes the largest exponent 0, so exp cannot overflow. The inner
    // assignment replaces each score by its weight while the sum builds the divisor, and a
    // left-out position, still at -INFINITY, gets weight 0.
    for (double& x : s) total += (x = std::isinf(x) ? 0.0 : std::exp(x - top));
    for (int32_t t = 0; t < active; ++t)
      for (int32_t i = 0; i < d; ++i) out[h * d + i] += float(s[t] / total * b.v[(size_t(kv) * stride + t) * d + i]);
  }
  return out;
}

TEST(TurboFlash, MatchesTheDecodedBuffers) {
  struct Case {
    int32_t hq, hkv, d, stride, active;
  };
  // 4097 positions: 65 blocks, the last holding one; a stride past the active rows is never read.
  const Case cases[] = {{4, 2, 128, 4097, 4097}, {2, 1, 256, 8192, 5000}, {2, 2, 128, 70, 64}};
  // The second case ends in a partial block of 8 rows (5000 = 78 × 64 + 8); the third fills
  // exactly one block, with 6 unused rows behind it and one kv head per query head.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.active);
    const Buffers b = make_buffers(c.hkv, c.stride, c.d, 20 + c.active);
    const Array q = random_array({1, c.hq, 1, c.d}, 5, Dtype::F32);
    auto out = turbo_flash_sdpa(q, b.k_codes, b.k_scales, b.v_codes, b.v_scales, nullptr, 1, c.hq, c.hkv, c.active,
                                c.stride, c.d);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->shape(), (std::vector<int32_t>{1, c.hq, 1, c.d}));
    expect_close(host(*out), reference(host(q), b, c.hq, c.hkv, c.stride, c.active, c.d, nullptr), 1e-5f, "flash");
  }
}

TEST(TurboFlash, MaskSkipsAtMinusOneBillionAndAddsAboveIt) {
  const int32_t hq = 2, hkv = 1, d = 128, n = 200;
  const Buffers b = make_buffers(hkv, n, d, 40);
  const Array q = random_array({1, hq, 1, d}, 6, Dtype::F32);
  const auto hq_values = host(q);
  std::vector<float> mask(size_t(hq) * n, 0.0f);
  for (int32_t t = 0; t < 64; ++t) mask[t] = -1e9f;       // head 0: the whole first block skipped
  for (int32_t t = 64; t < n; t += 3) mask[t] = -9.9e8f;  // added, so these weigh nothing
  // Offset n selects head 1, whose mask differs from head 0's: one position drops out of a block
  // that is otherwise used, and its neighbour's weight grows by e^0.5 before normalizing.
  mask[n + 5] = -1e9f;
  mask[n + 6] = 0.5f;
  auto out = turbo_flash_sdpa(q, b.k_codes, b.k_scales, b.v_codes, b.v_scales,
                              &static_cast<const Array&>(from_floats(mask, {1, hq, 1, n})), 1, hq, hkv, n, n, d);
  ASSERT_TRUE(out) << out.error().display();
  expect_close(host(*out), reference(hq_values, b, hq, hkv, n, n, d, &mask), 1e-5f, "masked");

  // Skipping every position leaves nothing to attend.
  const Array gone = from_floats(std::vector<float>(size_t(hq) * n, -1e9f), {1, hq, 1, n});
  // Exact comparison also catches NaN, which equals nothing.
  for (float x : host(*turbo_flash_sdpa(q, b.k_codes, b.k_scales, b.v_codes, b.v_scales, &gone, 1, hq, hkv, n, n, d)))
    ASSERT_EQ(x, 0.0f);
}

TEST(TurboFlash, RefusesShapesItDoesNotServe) {
  const Buffers b = make_buffers(1, 64, 128, 50);
  const Array q = random_array({1, 1, 1, 128}, 7, Dtype::F32);
  struct Case {
    int32_t d, active, stride;
    const char* text;
  };
  // Each row gets past the checks of the rows before it: 100 leaves remainder 4 by 32, 96 is 3 ×
  // 32 but not a wired size, and 128 is accepted, leaving only the stride to refuse.
  const Case cases[] = {
      {100, 64, 64, "quant: turbo_flash_sdpa: head_dim=100 not divisible by 32"},
      {96, 64, 64,
       "quant: turbo_flash_sdpa: head_dim=96 not supported (only 128 and 256 are wired). Fallback to "
       "mixed_quantized_sdpa."},
      {128, 64, 32, "quant: turbo_flash_sdpa: t_stride=32 < t_active=64"},
  };
  for (const Case& c : cases) {
    auto out = turbo_flash_sdpa(q, b.k_codes, b.k_scales, b.v_codes, b.v_scales, nullptr, 1, 1, 1, c.active, c.stride,
                                c.d);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), c.text);
  }
}

}  // namespace
