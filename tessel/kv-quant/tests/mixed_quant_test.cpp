// The affine state's growth and quantization, and the attention over its tuples against a
// reference over the dequantized tuples.

#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/mixed_quant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "common/log.h"
#include "kv_test_util.h"
#include "tessel/kv-quant/rot_k.h"
#include "tessel/kv-quant/sparse_v.h"
#include "tessel/kv-quant/turboquant.h"
#include "tessel/kv-quant/turboquant_gpu.h"
#include "tessel/mlx/ops.h"
#include "tessel/mlx/profile.h"

namespace ks = tessel::kernel_switches;

namespace {

using namespace tessel::kv_quant;
using namespace kvtest;
namespace ops = tessel::mlx::ops;

std::vector<float> dequantized(const MixedTuple& t, int32_t group, int32_t bits) {
  auto d = ops::matmul::dequantize(t.codes, t.scales, &t.biases, group, bits, "affine", Device::Cpu);
  EXPECT_TRUE(d) << d.error().display();
  return host(*d);
}

// softmax(q k^T scale + mask) v with probabilities below 1e-6 dropped, over the dequantized
// tuples [1, Hkv, T, D]; q [1, Hq, L, D] already rotated when the keys are.
std::vector<float> reference(const std::vector<float>& q, const std::vector<float>& k, const std::vector<float>& v,
                             int32_t hq, int32_t hkv, int32_t l, int32_t t, int32_t d, float scale,
                             const std::vector<float>* mask = nullptr) {
  std::vector<float> out(size_t(hq) * l * d, 0.0f);
  for (int32_t h = 0; h < hq; ++h)
    for (int32_t i = 0; i < l; ++i) {
      const int32_t kv = h / (hq / hkv);
      std::vector<double> s(t);
      double top = -INFINITY;
      for (int32_t j = 0; j < t; ++j) {
        double dot = 0;
        for (int32_t e = 0; e < d; ++e) dot += double(q[(size_t(h) * l + i) * d + e]) * k[(size_t(kv) * t + j) * d + e];
        s[j] = dot * scale + (mask ? (*mask)[size_t(i) * t + j] : 0.0f);
        top = std::max(top, s[j]);
      }
      double total = 0;
      for (double& x : s) total += (x = std::exp(x - top));
      for (int32_t j = 0; j < t; ++j) {
        const double p = s[j] / total;
        if (p < 1e-6) continue;
        for (int32_t e = 0; e < d; ++e) out[(size_t(h) * l + i) * d + e] += float(p * v[(size_t(kv) * t + j) * d + e]);
      }
    }
  return out;
}

// The affine tuple of x [1, H, T, D] (rotated first when a rotation is given).
MixedTuple tuple_of(const Array& x, int32_t bits, const Array* rotation = nullptr) {
  const Array src = rotation ? *rotate_last_axis(x, *rotation, Device::Cpu) : *x.try_clone();
  auto q = ops::matmul::quantize(src, 64, bits, Device::Cpu);
  EXPECT_TRUE(q) << q.error().display();
  return MixedTuple{std::move(q->codes), std::move(q->scales), std::move(*q->biases)};
}

MixedKvState state_of(int32_t k_bits, int32_t v_bits, bool rotate = false) {
  return MixedKvState(k_bits, v_bits, 64, 64, rotate);
}

TEST(MixedState, CapacityGrowsInStepsOf256AndCutsStaleRows) {
  struct Case {
    int32_t bulk;  // positions of a bulk fill first (0: none)
    int32_t capacity;  // after a one-position step
  };
  // After a bulk fill of 100 the capacity is 100 and prev equals it: no cut, growth by 256.
  const Case cases[] = {{100, 356}, {0, 256}};
  for (const Case& c : cases) {
    MixedKvState s = state_of(8, 4);
    if (c.bulk > 0) {
      ASSERT_TRUE(s.bulk_init_from_fp16(random_array({1, 2, c.bulk, 64}, 1), random_array({1, 2, c.bulk, 64}, 2),
                                        Device::Cpu));
    }
    auto views = s.update_and_fetch(random_array({1, 2, 1, 64}, 5), random_array({1, 2, 1, 64}, 6), Device::Cpu);
    ASSERT_TRUE(views) << views.error().display();
    EXPECT_EQ(s.keys->capacity(), c.capacity);
    EXPECT_EQ(s.values->capacity(), c.capacity);
    EXPECT_EQ(s.offset, c.bulk + 1);
    EXPECT_EQ(views->first.capacity(), c.bulk + 1);
  }

  // 300 new positions at prev 300 with capacity 512: cut to 300, grown by 512 to 812, written at
  // [300, 600).
  MixedKvState s = state_of(8, 4);
  ASSERT_TRUE(s.update_and_fetch(random_array({1, 2, 512, 64}, 7, Dtype::F32), random_array({1, 2, 512, 64}, 8),
                                 Device::Cpu));
  s.truncate_to(300);
  const Array k = random_array({1, 2, 300, 64}, 9, Dtype::F32);
  auto views = s.update_and_fetch(k, random_array({1, 2, 300, 64}, 10), Device::Cpu);
  ASSERT_TRUE(views);
  EXPECT_EQ(s.keys->capacity(), 812);
  EXPECT_EQ(s.offset, 600);
  const MixedTuple written{*rows(s.keys->codes, 300, 600).try_clone(), *rows(s.keys->scales, 300, 600).try_clone(),
                           *rows(s.keys->biases, 300, 600).try_clone()};
  expect_close(dequantized(written, 64, 8), host(k), 0.01f, "rows 300..600");
}

TEST(MixedState, LayoutErrorsAndResetKeepTheRotation) {
  MixedKvState three = state_of(3, 4);
  auto refused = three.update_and_fetch(random_array({1, 1, 1, 128}, 1), random_array({1, 1, 1, 128}, 2), Device::Cpu);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "mlx: MixedKvState::init_quant: dim=128 not divisible by el_per_int=10 (bits=3)");
  EXPECT_EQ(three.offset, 0);
  EXPECT_EQ(MixedKvState::init_quant(1, 1, 4, 96, 64, 4, Dtype::Bf16, Device::Cpu).error().display(),
            "mlx: MixedKvState::init_quant: dim=96 not divisible by group_size=64");

  MixedKvState rot(8, 4, 64, 64, true);
  ASSERT_TRUE(rot.update_and_fetch(random_array({1, 1, 1, 64}, 3), random_array({1, 1, 1, 64}, 4), Device::Cpu));
  ASSERT_TRUE(rot.rotation);
  const void* matrix = rot.rotation->raw();
  rot.reset();
  EXPECT_EQ(rot.offset, 0);
  EXPECT_FALSE(rot.keys);
  ASSERT_TRUE(rot.update_and_fetch(random_array({1, 1, 1, 64}, 5), random_array({1, 1, 1, 64}, 6), Device::Cpu));
  EXPECT_EQ(rot.rotation->raw(), matrix) << "the rotation is built once";
}

TEST(MixedState, FusedSwitchChoosesTheKernelByHeadDimension) {
  ks::set(&ks::KernelSwitches::rot_k_fused, true);
  struct Case {
    int32_t d;
    bool warns;
    Dtype scales;  // of a successful quantization
  };
  const Case cases[] = {{128, false, Dtype::F32}, {32, true, Dtype::Bf16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d);
    common::LogCapture capture;
    MixedKvState s(8, 4, c.d == 32 ? 32 : 64, 64, true);
    auto q = s.rotate_k_and_quantize(random_array({1, 1, 3, c.d}, 1), Device::Cpu);
    ASSERT_TRUE(q) << q.error().display();
    EXPECT_EQ(q->scales.dtype(), c.scales);
    const auto warned = capture.find("rot_k_fwht_quantize_gpu failed; falling back to v1 matmul path");
    ASSERT_EQ(warned.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      ASSERT_NE(warned[0].field("reason"), nullptr);
      EXPECT_EQ(*warned[0].field("reason"), "rot_k_fwht_quantize_gpu: D=32 not divisible by group_size=64");
    }
  }
  // 96 is outside the kernel's set: no warning, and the matrix form refuses it.
  common::LogCapture capture;
  MixedKvState s(8, 4, 32, 64, true);
  auto q = s.rotate_k_and_quantize(random_array({1, 1, 3, 96}, 1), Device::Cpu);
  ASSERT_FALSE(q);
  EXPECT_NE(q.error().display().find("head_dim=96 is not a power of two"), std::string::npos);
  EXPECT_TRUE(capture.find("rot_k_fwht").empty());
  ks::set(&ks::KernelSwitches::rot_k_fused, false);
}

struct SdpaCase {
  int32_t hq, hkv, l, t, k_bits, v_bits;
  bool rotate;
};

TEST(MixedSdpa, MatchesTheReferenceOverTheDequantizedTuples) {
  const SdpaCase cases[] = {
      {8, 2, 1, 40, 8, 4, false},  // grouped query heads, 8 over 2
      {2, 2, 3, 17, 4, 8, false},  // equal head counts, three query positions
      {4, 2, 1, 33, 8, 4, true},   // rotated keys
      {4, 4, 1, 20, 8, 6, false},  // 6-bit values
      {4, 2, 1, 40, 3, 3, false},  // 3-bit keys and values (the sparse value kernel)
      {2, 2, 3, 17, 8, 3, false},  // 3-bit values, three query positions (the quantized product)
  };
  const int32_t d = 64;
  for (const SdpaCase& c : cases) {
    SCOPED_TRACE(c.hq * 1000 + c.t);
    const Array rotation = *hadamard_rotation(d);
    const std::optional<std::pair<MixedTuple, MixedTuple>> views = std::pair{
        tuple_of(random_array({1, c.hkv, c.t, d}, 1, Dtype::F32), c.k_bits, c.rotate ? &rotation : nullptr),
        tuple_of(random_array({1, c.hkv, c.t, d}, 2, Dtype::F32), c.v_bits)};
    const Array q = random_array({1, c.hq, c.l, d}, 3, Dtype::F32);
    std::vector<float> mask(size_t(c.l) * c.t, 0.0f);
    mask[1] = -INFINITY;
    const Array mask_array = from_floats(mask, {c.l, c.t});
    auto out = mixed_quantized_sdpa(q, views->first, views->second, &mask_array, 64, c.k_bits, 64, 0.3f, c.v_bits,
                                    c.rotate ? &rotation : nullptr, Device::Cpu);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->shape(), (std::vector<int32_t>{1, c.hq, c.l, d}));
    const auto hq_values = c.rotate ? host(*rotate_last_axis(q, rotation, Device::Cpu)) : host(q);
    expect_close(host(*out),
                 reference(hq_values, dequantized(views->first, 64, c.k_bits), dequantized(views->second, 64, c.v_bits),
                           c.hq, c.hkv, c.l, c.t, d, 0.3f, &mask),
                 1e-5f, "mixed");
  }
}

TEST(MixedSdpa, TinyProbabilitiesContributeNothing) {
  // Two positions: one with a score 15 below the other gets p of about 3e-7 and must not count.
  const int32_t d = 64;
  MixedKvState s(8, 8, 64, 64, false);
  std::vector<float> k(2 * d, 0.0f), v(2 * d, 0.0f);
  k[0] = 1.0f;
  for (int32_t i = 0; i < d; ++i) v[d + i] = 1e5f;  // weighs 0.03 if the tiny probability counted
  auto views = s.update_and_fetch(from_floats(k, {1, 1, 2, d}), from_floats(v, {1, 1, 2, d}), Device::Cpu);
  ASSERT_TRUE(views);
  std::vector<float> q(d, 0.0f);
  q[0] = 15.0f;
  auto out = mixed_quantized_sdpa(from_floats(q, {1, 1, 1, d}), views->first, views->second, nullptr, 64, 8, 64, 1.0f,
                                  8, nullptr, Device::Cpu);
  ASSERT_TRUE(out);
  for (float x : host(*out)) EXPECT_NEAR(x, 0.0f, 1e-3f);
}

// Quantized products of one decode step: the sparse kernel replaces the second one from 8192
// positions on for 4- and 8-bit values, at every length for 3-bit ones.
TEST(MixedSdpa, LongDecodesUseTheSparseValueKernel) {
  struct Case {
    int32_t t, v_bits;
    uint64_t products;
  };
  const Case cases[] = {{8191, 4, 2}, {8192, 4, 1}, {8192, 3, 1}, {40, 3, 1}, {8192, 6, 2}};
  const int32_t d = 64;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t * 10 + c.v_bits);
    const std::optional<std::pair<MixedTuple, MixedTuple>> views =
        std::pair{tuple_of(random_array({1, 1, c.t, d}, 1), 8), tuple_of(random_array({1, 1, c.t, d}, 2), c.v_bits)};
    const Array q = random_array({1, 2, 1, d}, 3);
    tessel::mlx::profile::set_enabled(true);
    tessel::mlx::profile::reset();
    auto out = mixed_quantized_sdpa(q, views->first, views->second, nullptr, 64, 8, 64, 0.125f, c.v_bits, nullptr,
                                    Device::Cpu);
    const auto figures = tessel::mlx::profile::read();
    tessel::mlx::profile::set_enabled(false);
    ASSERT_TRUE(out) << out.error().display();
    uint64_t products = 0;
    for (const auto& op : figures.ops)
      if (op.name == "quantized_matmul") products += op.calls;
    EXPECT_EQ(products, c.products);
    expect_close(host(*out),
                 reference(host(q), dequantized(views->first, 64, 8), dequantized(views->second, 64, c.v_bits), 2, 1,
                           1, c.t, d, 0.125f),
                 2e-2f, "bf16 queries");
  }
}

// From 8192 positions the floor is left to the sparse kernel's own threshold: the output has the
// bits of the chain that zeroes the probabilities below the floor first, with the queries scaled
// so that many of them fall near it.
TEST(MixedSdpa, SparseValueKernelAloneKeepsTheFloorsResult) {
  const int32_t d = 64, t = 8192;
  const MixedTuple keys = tuple_of(random_array({1, 1, t, d}, 1), 8), values = tuple_of(random_array({1, 1, t, d}, 2), 4);
  const Array q = random_array({1, 2, 1, d}, 3);
  const float scale = 0.9f;
  auto out = mixed_quantized_sdpa(q, keys, values, nullptr, 64, 8, 64, scale, 4, nullptr, Device::Cpu);
  ASSERT_TRUE(out) << out.error().display();

  const Array qs = *ops::arith::multiply(q, *ops::arith::scalar_f32(scale).astype(Dtype::Bf16, Device::Cpu), Device::Cpu);
  const Array scores = *ops::matmul::quantized_matmul(qs, keys.codes, keys.scales, &keys.biases, 64, 8, "affine", true,
                                                      Device::Cpu);
  Array probs = *ops::activation::softmax_precise(scores, Device::Cpu);
  ASSERT_EQ(probs.dtype(), Dtype::Bf16);
  const std::vector<float> p = host(probs);
  size_t near_floor = 0;
  for (float x : p) near_floor += x > 1e-7f && x < 1e-5f;
  EXPECT_GT(near_floor, p.size() / 20) << "the queries should put many probabilities near the floor";
  const Array floor = *ops::arith::scalar_f32(kMixedProbFloor).astype(Dtype::Bf16, Device::Cpu);
  const Array zero = *ops::arith::scalar_f32(0.0f).astype(Dtype::Bf16, Device::Cpu);
  probs = *ops::arith::where_cond(*ops::arith::greater_equal(probs, floor, Device::Cpu), probs, zero, Device::Cpu);
  auto want = sparse_v_weighted_sum(probs, values.codes, values.scales, values.biases, 1, 1, 2, t, d, 64, 4, Dtype::Bf16,
                                    Device::Cpu);
  ASSERT_TRUE(want) << want.error().display();
  const std::vector<float> got = host(*out), expected = host(*want);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "element " << i;
}

TEST(RotKTq4VSdpa, RotatesQueriesAndAttendsTheDequantizedKeys) {
  const int32_t d = 64, t = 12;
  MixedKvState s(8, 0, 64, 0, true);
  auto keys = s.update_k_and_fetch(random_array({1, 1, t, d}, 1, Dtype::F32), Device::Cpu);
  ASSERT_TRUE(keys) << keys.error().display();
  const Array v = random_array({1, 1, t, d}, 2, Dtype::F32);
  const Array q = random_array({1, 2, 1, d}, 3, Dtype::F32);
  auto out = rot_k_tq4v_sdpa(q, *keys, v, nullptr, &*s.rotation, Device::Cpu, 0.2f);
  ASSERT_TRUE(out) << out.error().display();
  expect_close(host(*out),
               reference(host(*rotate_last_axis(q, *s.rotation, Device::Cpu)), dequantized(*keys, 64, 8), host(v), 2,
                         1, 1, t, d, 0.2f),
               1e-5f, "rot_k_tq4v");
}

// A decode row over the codes (the key tuple at its capacity, the turbo4 store's token-major
// rows) against the dense path over the same keys and the decoded values: the sums run in
// another order, so they meet within rounding (and not on NaN).
TEST(RotKTq4VSdpa, DecodeOverTheCodesMeetsTheDecodedValuesPath) {
  const int32_t d = 128, hkv = 2, hq = 4, held = 300, rows = 320;
  MixedKvState s(8, 0, 64, 0, true);
  ASSERT_TRUE(s.update_k_and_fetch(random_array({1, hkv, rows, d}, 1, Dtype::F32), Device::Cpu));
  std::vector<float> seq_major(size_t(rows) * hkv * d);
  std::mt19937 rng(2);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  for (float& x : seq_major) x = dist(rng);
  auto encoded = turbo_quantize_v4_gpu(from_floats(seq_major, {rows, 1, hkv, d}));
  ASSERT_TRUE(encoded) << encoded.error().display();
  auto decoded = turbo_dequantize_v4_gpu(encoded->first, encoded->second, {rows, 1, hkv, d}, Dtype::F32);
  ASSERT_TRUE(decoded) << decoded.error().display();
  const std::vector<float> flat_values = host(*decoded);
  std::vector<float> head_major(size_t(hkv) * held * d);
  for (int32_t h = 0; h < hkv; ++h)
    for (int32_t t = 0; t < held; ++t)
      for (int32_t e = 0; e < d; ++e)
        head_major[(size_t(h) * held + t) * d + e] = flat_values[(size_t(t) * hkv + h) * d + e];
  const auto book = turbo_codebook(4);
  const Array codebook = from_floats(std::vector<float>(book.begin(), book.end()), {16});
  const Array q = random_array({1, hq, 1, d}, 3, Dtype::F32);
  auto got = rot_k_tq4v_decode_sdpa(q, *s.keys, encoded->first, encoded->second, codebook, nullptr, &*s.rotation,
                                    Device::Gpu, 0.3f, held);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->shape(), (std::vector<int32_t>{1, hq, 1, d}));
  auto want = rot_k_tq4v_sdpa(q, *s.keys->slice_seq_to(held, Device::Cpu), from_floats(head_major, {1, hkv, held, d}),
                              nullptr, &*s.rotation, Device::Cpu, 0.3f);
  ASSERT_TRUE(want) << want.error().display();
  expect_close(host(*got), host(*want), 1e-4f, "codes vs decoded values");
}

}  // namespace

namespace {

// A state's tuples at their capacity, with only the held positions taking part, give what the
// tuples cut to those positions give, on both value paths.
TEST(MixedSdpa, HeldPositionsOfWholeTuplesEqualTheCutTuples) {
  const int32_t d = 64;
  for (int32_t held : {300, 8200}) {
    SCOPED_TRACE(held);
    MixedKvState s(8, 4, 64, 64, false);
    ASSERT_TRUE(s.append(random_array({1, 2, held, d}, 1), random_array({1, 2, held, d}, 2), Device::Cpu));
    ASSERT_GT(s.keys->capacity(), held);
    const Array q = random_array({1, 4, 1, d}, 3);
    auto whole = mixed_quantized_sdpa(q, *s.keys, *s.values, nullptr, 64, 8, 64, 0.125f, 4, nullptr, Device::Cpu,
                                      s.offset);
    ASSERT_TRUE(whole) << whole.error().display();
    auto cut_k = s.keys->slice_seq_to(held, Device::Cpu);
    auto cut_v = s.values->slice_seq_to(held, Device::Cpu);
    auto cut = mixed_quantized_sdpa(q, *cut_k, *cut_v, nullptr, 64, 8, 64, 0.125f, 4, nullptr, Device::Cpu);
    ASSERT_TRUE(cut);
    expect_close(host(*whole), host(*cut), 1e-6f, "whole vs cut");
  }
}

}  // namespace
