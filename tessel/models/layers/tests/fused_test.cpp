// The compiled elementwise blocks, the rotation kernel of rotation-quantized layers and the
// expert-bank product, each against a direct host computation.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "common/half.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/layers/experts.h"
#include "tessel/models/layers/fused.h"
#include "tessel/models/layers/linear.h"
#include "tessel/models/layers/paroquant.h"
#include "tessel/models/load_util/paro_parts.h"
#include "testkit/all_close.h"

namespace {

using namespace tessel;
using namespace tessel::models;
using namespace tessel::models::layers;
using mlx::Array;
using mlx::Device;
using mlx::Dtype;

constexpr auto kCpu = Device::Cpu;

// Widening to F32 first lets half-precision results be read the same way, at four bytes per
// element.
std::vector<float> floats_of(const Array& a) {
  auto bytes = a.astype(Dtype::F32, kCpu).value().to_bytes().value();
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// Values go in as F32 and are cast only when another type is asked for, so a Bf16 test works on
// rounded inputs.
Array f32_array(const std::vector<float>& v, const std::vector<int32_t>& shape, Dtype as = Dtype::F32) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4);
  Array a = Array::from_bytes(bytes, shape, Dtype::F32).value();
  return as == Dtype::F32 ? std::move(a) : a.astype(as, kCpu).value();
}

// T must be as wide as dtype, since only raw bytes are passed on: half-precision bits come as
// uint16_t under F16, and packed pairs as uint32_t under I32.
template <class T>
Array array_of(const std::vector<T>& v, const std::vector<int32_t>& shape, Dtype dtype) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(T));
  return Array::from_bytes(bytes, shape, dtype).value();
}

std::vector<float> random_values(size_t n, uint32_t seed) {
  // A fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

// One rotation: `krot` steps over a hidden size of `hidden` in groups of `group`.
struct Rotation {
  std::vector<uint16_t> pairs;   // [krot, hidden], in-group positions
  std::vector<float> angles;     // [krot, hidden / 2]
  std::vector<float> scales;     // [hidden]
  // group must be even and divide hidden, because the loops below use group / 2 and hidden / group
  // without checking.
  uint32_t krot, hidden, group;

  // Each step pairs the channels of every group in a shuffled order.
  static Rotation random(uint32_t krot, uint32_t hidden, uint32_t group, uint32_t seed) {
    std::mt19937 gen(seed);
    // Neighbouring seeds keep the angles, the scales and the pair order from sharing one random
    // sequence.
    Rotation r{{}, random_values(krot * hidden / 2, seed + 1), random_values(hidden, seed + 2), krot, hidden, group};
    // Moves the scales from [-1, 1) to [0.75, 1.25): far enough from one for a missed scaling to
    // show, without growing the values much.
    for (auto& s : r.scales) s = 1.0f + 0.25f * s;
    for (uint32_t k = 0; k < krot; ++k) {
      for (uint32_t g = 0; g < hidden / group; ++g) {
        std::vector<uint16_t> order(group);
        for (uint32_t i = 0; i < group; ++i) order[i] = static_cast<uint16_t>(i);
        // A shuffled list holds each position once, so the pairs of one step never share a
        // channel. The kernel relies on this, as its threads update their pairs at the same time.
        std::shuffle(order.begin(), order.end(), gen);
        r.pairs.insert(r.pairs.end(), order.begin(), order.end());
      }
    }
    return r;
  }

  ParoRotation arrays() const {
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(pairs.data()), pairs.size() * 2);
    // The packed form has one word per pair, so krot * hidden positions become krot * hidden / 2
    // words, matching the shape used for the cosines and sines.
    auto words = pack_pairs_cpu(bytes, krot, hidden, group).value();
    std::vector<uint16_t> c, s, sc;
    for (float a : angles) {
      // The angle is rounded to half precision before its cosine and sine are taken, and apply
      // does the same. Without this the two sides would turn by slightly different angles.
      const float stored = common::f16_to_f32(common::f32_to_f16(a));
      c.push_back(common::f32_to_f16(std::cos(stored)));
      s.push_back(common::f32_to_f16(std::sin(stored)));
    }
    for (float v : scales) sc.push_back(common::f32_to_f16(v));
    const std::vector<int32_t> shape = {static_cast<int32_t>(krot), static_cast<int32_t>(hidden / 2)};
    // The scales are given as [1, hidden], which sends paro_rotate through its flattening branch.
    return {array_of(words, shape, Dtype::I32), array_of(c, shape, Dtype::F16), array_of(s, shape, Dtype::F16),
            array_of(sc, {1, static_cast<int32_t>(hidden)}, Dtype::F16), krot, group};
  }

  // The rotation of rows x [rows, hidden] on the host.
  std::vector<float> apply(std::vector<float> x, size_t rows) const {
    // Works on x, its own copy of the input, and in plain nested loops over whole rows, so it
    // shares neither tiles nor packed words with the code under test.
    const uint32_t half = group / 2;
    for (size_t r = 0; r < rows; ++r) {
      float* row = x.data() + r * hidden;
      // Scaling comes before the first step, with the scales rounded to half precision as in
      // arrays().
      for (uint32_t i = 0; i < hidden; ++i) row[i] *= common::f16_to_f32(common::f32_to_f16(scales[i]));
      for (uint32_t k = 0; k < krot; ++k) {
        for (uint32_t g = 0; g < hidden / group; ++g) {
          for (uint32_t m = 0; m < half; ++m) {
            // Neighbouring entries form a pair, and g * group turns a position in the group into a
            // channel of the row. With hidden 16 and group 8, step 1, group 1, pair 2 reads
            // entries 28 and 29.
            const uint32_t i = g * group + pairs[k * hidden + g * group + 2 * m];
            const uint32_t j = g * group + pairs[k * hidden + g * group + 2 * m + 1];
            // There is one angle per pair, so the index runs at half the rate of the positions:
            // the same pair uses angle 8 + 4 + 2 = 14.
            const float angle = common::f16_to_f32(common::f32_to_f16(angles[k * hidden / 2 + g * half + m]));
            const float c = common::f16_to_f32(common::f32_to_f16(std::cos(angle)));
            const float s = common::f16_to_f32(common::f32_to_f16(std::sin(angle)));
            const float a = row[i], b = row[j];
            row[i] = a * c + b * s;
            row[j] = b * c - a * s;
          }
        }
      }
    }
    return x;
  }
};

void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tol) {
  EXPECT_TRUE(testkit::all_close(got, want, {.absolute = tol}));
}

}  // namespace

// Checks the values of the soft cap, the element type of its result, and how many closures its
// cache gains.
TEST(Fused, SoftcapBoundsAndKeepsTheCapsElementType) {
  Array x = f32_array({0.0f, 1000.0f, -1000.0f, 3.0f}, {4}, Dtype::Bf16);
  Array cap = mlx::ops::arith::scalar_f32(30.0f);
  auto y = softcap_fused(x, cap, kCpu);
  ASSERT_TRUE(y.ok()) << y.error().display();
  // x is Bf16 and the cap F32, so the F32 result shows that the type follows the cap.
  EXPECT_EQ(y->dtype(), Dtype::F32);
  const auto v = floats_of(*y);
  EXPECT_EQ(v[0], 0.0f);
  // 1000 / 30 is far into the flat part of tanh, so the output reaches the cap itself; the
  // negative input mirrors it.
  EXPECT_NEAR(v[1], 30.0f, 1e-4f);
  EXPECT_NEAR(v[2], -30.0f, 1e-4f);
  // 3 / 30 is 0.1, where tanh is nearly linear: the result is about 2.99, just under the input.
  EXPECT_NEAR(v[3], 30.0f * std::tanh(0.1f), 1e-5f);
  // A cap in the logits' own type keeps that type, with the same closure count per key.
  const size_t compiled = softcap_cache_size();
  Array bf16_cap = cap.astype(Dtype::Bf16, kCpu).value();
  auto same = softcap_fused(x, bf16_cap, kCpu);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->dtype(), Dtype::Bf16);
  ASSERT_TRUE(softcap_fused(x, cap, kCpu).ok());
  // The Bf16 cap adds one entry, and the repeated F32 call reuses the entry from the start of the
  // test.
  EXPECT_EQ(softcap_cache_size(), compiled + 1);
}

// gelu_tanh(gate) * up in f32, returned in the gate's type; one closure per type and device
// whatever the shape.
TEST(Fused, GegluCastsBackAndSharesClosures) {
  const auto g = random_values(12, 1), u = random_values(12, 2);
  std::vector<float> want(12);
  for (size_t i = 0; i < 12; ++i) {
    // The reference is computed in double, so its own rounding stays far below the 1e-5 allowed
    // for the F32 result.
    const double x = g[i];
    want[i] = static_cast<float>(0.5 * x * (1 + std::tanh(0.7978846 * (x + 0.044715 * x * x * x))) * u[i]);
  }
  auto f32 = geglu_fused(f32_array(g, {1, 3, 4}), f32_array(u, {1, 3, 4}), kCpu);
  ASSERT_TRUE(f32.ok()) << f32.error().display();
  EXPECT_EQ(f32->dtype(), Dtype::F32);
  expect_close(floats_of(*f32), want, 1e-5f);
  const size_t before_bf16 = geglu_cache_size();
  auto bf16 = geglu_fused(f32_array(g, {3, 4}, Dtype::Bf16), f32_array(u, {3, 4}, Dtype::Bf16), kCpu);
  ASSERT_TRUE(bf16.ok());
  EXPECT_EQ(bf16->dtype(), Dtype::Bf16);
  // Bf16 keeps 8 significant bits, so one rounding can be off by about 0.4 percent, and here both
  // inputs and the result are rounded. Hence the wider tolerance.
  expect_close(floats_of(*bf16), want, 2e-2f);
  // One closure per element type (an earlier test in this process may have made the bf16 one),
  // shared by every shape.
  const size_t compiled = geglu_cache_size();
  // An upper bound and not an equality, since the closure may have been there before this test.
  EXPECT_LE(compiled, before_bf16 + 1);
  // The same twelve values as a flat array: a new shape with the same type must not add a closure.
  ASSERT_TRUE(geglu_fused(f32_array(g, {12}, Dtype::Bf16), f32_array(u, {12}, Dtype::Bf16), kCpu).ok());
  EXPECT_EQ(geglu_cache_size(), compiled);
}

TEST(Paro, PackPairsIsLocalToEachGroup) {
  const auto pack = [](std::vector<uint16_t> pairs, uint32_t krot, uint32_t hidden, uint32_t group) {
    return pack_pairs_cpu(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pairs.data()), pairs.size() * 2),
                          krot, hidden, group);
  };
  // The first position goes in the low half and the second in the high half, so the pair (2, 3)
  // becomes 0x00030002.
  EXPECT_EQ(pack({0, 1, 2, 3}, 1, 4, 4).value(), (std::vector<uint32_t>{0x00010000u, 0x00030002u}));
  // Two groups of two channels: the second group's positions are again 0 and 1, and packing must
  // not shift them to 2 and 3.
  EXPECT_EQ(pack({1, 0, 0, 1}, 1, 4, 2).value(), (std::vector<uint32_t>{0x00000001u, 0x00010000u}));
  struct Case {
    std::vector<uint16_t> pairs;
    uint32_t hidden, group;
    const char* error;
  };
  // Each case breaks just one rule. The last has two 16-bit positions, 4 bytes, where hidden 4
  // needs four of them, 8 bytes.
  const Case refusals[] = {
      {{0, 1, 2}, 3, 3, "quant: pack_pairs_cpu: group_size=3 must be even and nonzero"},
      {{0, 1, 2, 3, 0, 1}, 6, 4, "quant: pack_pairs_cpu: hidden=6 not divisible by group_size=4"},
      {{0, 1}, 4, 4, "loader: pack_pairs_cpu: expected 8 bytes for [krot=1, hidden=4] I16, got 4"},
  };
  for (const auto& c : refusals) {
    auto got = pack(c.pairs, 1, c.hidden, c.group);
    // ASSERT stops the test here, because the error can only be read from a failed result.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), c.error);
  }
}

// One row (the one-row kernel) and five rows (tiles of four, the second holding one row), in f32
// and bf16, against the host rotation.
TEST(Paro, RotationMatchesHostForOneAndManyRows) {
  // Three steps over two groups of eight, so a wrong step offset or group offset would both show
  // in the result.
  const Rotation rot = Rotation::random(3, 16, 8, 7);
  const ParoRotation r = rot.arrays();
  for (int32_t rows : {1, 5}) {
    // Adding rows to the seed gives each batch size its own input.
    const auto x = random_values(rows * 16, 11 + rows);
    auto got = paro_rotate(f32_array(x, {rows, 16}), r.packed_pairs, r.cos_theta, r.sin_theta, r.channel_scales,
                           r.krot, r.group_size, kCpu);
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(got->shape(), (std::vector<int32_t>{rows, 16}));
    // Both sides use the same half-precision angles and scales and compute in float, so F32
    // results differ only by small rounding.
    expect_close(floats_of(*got), rot.apply(x, rows), 1e-5f);
    auto bf16 = paro_rotate(f32_array(x, {rows, 16}, Dtype::Bf16), r.packed_pairs, r.cos_theta, r.sin_theta,
                            r.channel_scales, r.krot, r.group_size, kCpu);
    ASSERT_TRUE(bf16.ok());
    EXPECT_EQ(bf16->dtype(), Dtype::Bf16);
    // The expected values come from the unrounded x, so this tolerance also has to cover the
    // rounding of the input to Bf16.
    expect_close(floats_of(*bf16), rot.apply(x, rows), 3e-2f);
  }
}

TEST(Paro, ZeroAnglesAreTheIdentityAndAQuarterTurnSwaps) {
  // One step over a single group of four, pairing channels 0 with 1 and 2 with 3, with scales of
  // one.
  Rotation rot{{0, 1, 2, 3}, {0.0f, 0.0f}, {1.0f, 1.0f, 1.0f, 1.0f}, 1, 4, 4};
  const std::vector<float> x = {1.0f, 2.0f, 3.0f, 4.0f, -1.0f, 0.5f, 7.0f, 8.0f};
  // The lambda holds rot by reference and rebuilds the arrays on each call, so the angles set
  // below take effect the second time.
  auto same = [&] {
    const ParoRotation r = rot.arrays();
    return paro_rotate(f32_array(x, {2, 4}), r.packed_pairs, r.cos_theta, r.sin_theta, r.channel_scales, 1, 4, kCpu);
  };
  // Exact equality works here: cos 0, sin 0 and a scale of one are stored in half precision
  // without error.
  EXPECT_EQ(floats_of(same().value()), x);
  // Only the first pair turns; the second keeps angle 0, so channel 2 can still be compared
  // exactly.
  rot.angles = {std::numbers::pi_v<float> / 2, 0.0f};
  const auto turned = floats_of(same().value());
  // Channels 0 and 1 become (x1, -x0), up to the half-precision cosine and sine.
  EXPECT_NEAR(turned[0], 2.0f, 5e-3f);
  EXPECT_NEAR(turned[1], -1.0f, 5e-3f);
  EXPECT_EQ(turned[2], 3.0f);
  // Index 4 starts the second row, where (-1, 0.5) becomes (0.5, 1). This shows that the same step
  // is applied to each row.
  EXPECT_NEAR(turned[4], 0.5f, 5e-3f);
  EXPECT_NEAR(turned[5], 1.0f, 5e-3f);
}

TEST(Paro, RotationBoundsAndShapesAreChecked) {
  const Rotation rot = Rotation::random(1, 8, 8, 3);
  const ParoRotation r = rot.arrays();
  Array x = f32_array(random_values(8, 5), {1, 8});
  struct Case {
    uint32_t krot, group;
    const char* error;
  };
  // A group of 512 would also fail the divisibility test on 8 channels, so its message shows that
  // the size limit is checked first. Likewise group 0 must be reported and not divided by.
  const Case cases[] = {
      {17, 8, "quant: paro_rotate_gpu: krot=17 exceeds MAX_KROT=16"},
      {1, 512, "quant: paro_rotate_gpu: group_size=512 exceeds MAX_GROUP_SIZE=256"},
      {1, 0, "quant: paro_rotate_gpu: hidden=8 not divisible by group_size=0"},
      {1, 6, "quant: paro_rotate_gpu: hidden=8 not divisible by group_size=6"},
  };
  for (const auto& c : cases) {
    auto got = paro_rotate(x, r.packed_pairs, r.cos_theta, r.sin_theta, r.channel_scales, c.krot, c.group, kCpu);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), c.error);
  }
  // Same values and a valid krot and group, but without the batch axis, so only the rank check can
  // refuse it.
  auto flat = paro_rotate(f32_array(random_values(8, 5), {8}), r.packed_pairs, r.cos_theta, r.sin_theta,
                          r.channel_scales, 1, 8, kCpu);
  ASSERT_FALSE(flat.ok());
  EXPECT_EQ(flat.error().display(), "quant: paro_rotate_gpu: x must be 2D [batch, hidden], got shape [8]");
}

// The expert bank's product: per index, the input row times that expert's matrix, the same for
// a dense bank and a quantized one holding the dequantized values, and for both input layouts.
TEST(ExpertBank, GatherForwardPicksEachIndexsExpert) {
  constexpr int32_t kExperts = 3, kOut = 4, kIn = 32;
  const auto w = random_values(kExperts * kOut * kIn, 21);
  Array bank = f32_array(w, {kExperts, kOut, kIn});
  // With 32 inputs and a group size of 32, each matrix row is one quantization group with a single
  // scale and bias.
  auto q = mlx::ops::matmul::quantize(bank, 32, 8, kCpu).value();
  QuantizedMatrix m;
  m.group_size = 32;
  m.bits = 8;
  m.weight = std::move(q.codes);
  m.scales = std::move(q.scales);
  m.biases = std::move(q.biases);
  // The reference uses the dequantized weights and not w. Quantization error then drops out, and
  // both banks must give the same answer. It has to be read before m is moved below.
  const auto deq = floats_of(mlx::ops::matmul::dequantize(m.weight, m.scales, &*m.biases, 32, 8, "affine", kCpu).value());
  const Linear dense = Linear::dense(f32_array(deq, {kExperts, kOut, kIn}));
  const Linear quantized = Linear::quantized(std::move(m));

  const auto x = random_values(2 * kIn, 22);
  const std::vector<int32_t> idx = {2, 0, 1, 2};  // two tokens, two experts each
  // Expert e's output o is the dot product of the input row with weight row e * kOut + o, summed
  // in double to keep the reference accurate.
  const auto want = [&](size_t row, int32_t e) {
    std::vector<float> y(kOut);
    for (int32_t o = 0; o < kOut; ++o) {
      double acc = 0;
      for (int32_t i = 0; i < kIn; ++i) acc += double(x[row * kIn + i]) * deq[(e * kOut + o) * kIn + i];
      y[o] = static_cast<float>(acc);
    }
    return y;
  };
  std::vector<float> expected;
  for (size_t p = 0; p < idx.size(); ++p) {
    // p / 2 is the token: entries 0 and 1 of idx use input row 0, entries 2 and 3 use row 1.
    const auto y = want(p / 2, idx[p]);
    expected.insert(expected.end(), y.begin(), y.end());
  }
  for (const Linear* bank_layer : {&dense, &quantized}) {
    // Each token's row is given once, and its axis of size one is shared by that token's two
    // experts, so the result has shape [2, 2, 1, 4].
    auto per_token = gather_forward(*bank_layer, f32_array(x, {2, 1, 1, kIn}), array_of(idx, {2, 2}, Dtype::I32), kCpu);
    ASSERT_TRUE(per_token.ok()) << per_token.error().display();
    EXPECT_EQ(per_token->shape(), (std::vector<int32_t>{2, 2, 1, kOut}));
    expect_close(floats_of(*per_token), expected, 1e-4f);
    std::vector<float> rows;  // one input row per pair
    // Repeats each token's row for both of its experts, giving rows 0, 0, 1, 1 in the order of
    // idx.
    for (size_t p = 0; p < idx.size(); ++p) rows.insert(rows.end(), x.begin() + (p / 2) * kIn, x.begin() + (p / 2 + 1) * kIn);
    auto per_pair = gather_forward(*bank_layer, f32_array(rows, {4, 1, kIn}), array_of(idx, {4}, Dtype::I32), kCpu, true);
    ASSERT_TRUE(per_pair.ok()) << per_pair.error().display();
    // The token axis is gone because idx is flat here, but the values come in the same order, so
    // one expected list serves both layouts.
    EXPECT_EQ(per_pair->shape(), (std::vector<int32_t>{4, 1, kOut}));
    expect_close(floats_of(*per_pair), expected, 1e-4f);
  }
}
