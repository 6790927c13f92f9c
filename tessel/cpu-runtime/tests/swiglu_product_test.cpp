// A stacked gate/up product with its swiglu (or geglu) in one job must give the bits of the
// product followed by the activation of its halves: each sum rounded to the product's type, then
// the activation's roundings. The cases mix the one-job path (few rows) with the two-step
// fallback, gate row counts that end inside a piece of the split, and (at one thread) pieces
// longer than a block of the activation.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "tcr-dtype.h"
#include "tcr-kernels.h"
#include "tcr-quant.h"
#include "tcr-tensor.h"
#include "tcr-thread-pool.h"
#include "tensor_bits.h"

namespace tessel::tcr::detail {
namespace {

using tensor_bits::expect_same_bits;
using tensor_bits::random_tensor;

// The stacked product with each activation, and that activation of a product's two halves.
struct Activation {
  const char* name;
  Tensor (*stacked)(const Tensor&, const Tensor&, const Tensor&, const Tensor*, const QFormat&);
  Tensor (*of_halves)(const Tensor&);
};
const Activation kActivations[] = {
    {"swiglu", quantized_swiglu, swiglu_halves},
    {"geglu", quantized_geglu, geglu_halves},
};

TEST(StackedSwigluProduct, QuantizedGivesTheBitsOfTheProductThenSwiglu) {
  struct Case {
    int bits, group;
    int64_t K, H;
    Shape x_lead;  // x is [x_lead..., K]
    DT xtype, scale_type;
  };
  const Case cases[] = {
      {4, 64, 1024, 300, {1, 1}, DT::BF16, DT::BF16},   // a decode step's shape, H not a multiple of the grain
      {4, 128, 384, 101, {1}, DT::BF16, DT::F32},       // groups of two chunks
      {4, 64, 640, 77, {3}, DT::F16, DT::F16},          // several rows
      {4, 64, 256, 13, {12}, DT::BF16, DT::BF16},       // the most rows of the one-job path
      {4, 64, 256, 40, {13}, DT::BF16, DT::BF16},       // more rows: product then swiglu
      {4, 64, 320, 50, {1}, DT::F32, DT::F32},          // f32 x: product then swiglu
      {8, 64, 256, 45, {2}, DT::BF16, DT::BF16},        // 8-bit codes
      {4, 32, 256, 20, {1}, DT::BF16, DT::BF16},        // groups of 32, two to a chunk of x
      {4, 32, 2048, 300, {1}, DT::BF16, DT::BF16},      // SmolLM2-1.7B's width in groups of 32
      {8, 64, 2048, 300, {1, 1}, DT::F16, DT::F16},     // 8-bit codes, a decode step's shape
      {4, 64, 128, 3, {1}, DT::BF16, DT::BF16},         // fewer gate rows than one piece
      {4, 64, 256, 2100, {1}, DT::BF16, DT::BF16},      // more gate rows than a block of the activation
  };
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (const Case& c : cases) {
    const int64_t N = 2 * c.H, groups = c.K / c.group;
    Tensor w = new_tensor(DT::U32, {N, c.K * c.bits / 32});
    for (int64_t i = 0; i < w.size(); ++i) w.ptr<uint32_t>()[i] = uint32_t(rng());
    Tensor scales = new_tensor(c.scale_type, {N, groups}), biases = new_tensor(c.scale_type, {N, groups});
    for (int64_t i = 0; i < scales.size(); ++i) {
      // Scales that put the sums around the sigmoid's bend and well past it.
      const float s = (0.02f + 0.04f * std::fabs(unit(rng))) * (c.bits == 8 ? 1.0f / 16 : 1.0f);
      const float b = -0.3f * std::fabs(unit(rng)) * (c.bits == 8 ? 8.0f : 1.0f);
      if (c.scale_type == DT::F32) {
        scales.ptr<float>()[i] = s;
        biases.ptr<float>()[i] = b;
      } else {
        auto bits = [&](float v) { return c.scale_type == DT::BF16 ? f32_to_bf16_bits(v) : f32_to_f16_bits(v); };
        scales.ptr<uint16_t>()[i] = bits(s);
        biases.ptr<uint16_t>()[i] = bits(b);
      }
    }
    Shape xs = c.x_lead;
    xs.push_back(c.K);
    Tensor x = random_tensor(c.xtype, xs, rng, -1.0f, 1.0f);
    const QFormat fmt{QKind::Affine, c.bits, c.group};
    const Tensor product = quantized_matmul(x, w, scales, &biases, true, fmt);
    for (const Activation& a : kActivations) {
      const Tensor want = a.of_halves(product);
      const std::string label = std::string(a.name) + " " + std::to_string(c.bits) + "-bit group " +
                                std::to_string(c.group) + " K " + std::to_string(c.K) + " H " + std::to_string(c.H) +
                                " x " + shape_text(xs);
      // Several rounds: the pieces fall differently between the threads each time.
      for (int round = 0; round < 4; ++round)
        expect_same_bits(a.stacked(x, w, scales, &biases, fmt), want, label + " round " + std::to_string(round));
      // One thread takes the whole product as one piece.
      const ScopedThreadBudget one_thread(1);
      expect_same_bits(a.stacked(x, w, scales, &biases, fmt), want, label + " one thread");
    }
  }
}

TEST(StackedSwigluProduct, RefusesAWeightThatDoesNotSplitIntoGateAndUp) {
  std::mt19937 rng(41);
  Tensor x = random_tensor(DT::BF16, {1, 64}, rng, -1.0f, 1.0f);
  Tensor w = new_tensor(DT::U32, {7, 8});
  std::memset(w.bytes(), 0, size_t(w.size()) * 4);
  Tensor s = random_tensor(DT::BF16, {7, 1}, rng, -1.0f, 1.0f);
  for (const Activation& a : kActivations)
    EXPECT_THROW(a.stacked(x, w, s, &s, QFormat{QKind::Affine, 4, 64}), std::exception) << a.name;
}

}  // namespace
}  // namespace tessel::tcr::detail
