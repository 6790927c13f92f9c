// swiglu of contiguous rows (the halves of a product's output, or gate and up tensors of their
// own) must give the bits of the separate operations: sigmoid(gate), gate times that, times up,
// each rounded to the type. The cases cover rows shorter than a vector step, row ends inside a
// step, rows longer than a block, enough rows to be shared out over threads, and gate values at
// the edges of the sigmoid (infinities, NaN, huge, tiny, zeros of both signs).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "tcr-dtype.h"
#include "tcr-kernels.h"
#include "tcr-tensor.h"
#include "tensor_bits.h"

namespace tessel::tcr::detail {
namespace {

using tensor_bits::expect_same_bits;

void set_value(Tensor& t, int64_t i, float v) {
  if (t.dtype == DT::F32) t.ptr<float>()[i] = v;
  else t.ptr<uint16_t>()[i] = t.dtype == DT::BF16 ? f32_to_bf16_bits(v) : f32_to_f16_bits(v);
}

// The separate operations, each rounding to the type.
Tensor swiglu_steps(const Tensor& gate, const Tensor& up) {
  return binary(BinaryOp::Multiply, binary(BinaryOp::Multiply, gate, unary(UnaryOp::Sigmoid, gate)), up);
}

TEST(SwigluRows, ContiguousRowsGiveTheBitsOfTheSeparateSteps) {
  struct Case {
    DT type;
    int64_t rows, half;
  };
  const Case cases[] = {
      {DT::BF16, 1, 5},      // shorter than one vector step
      {DT::BF16, 3, 13},     // rows end inside a step
      {DT::F16, 2, 8},       // exactly one step
      {DT::F32, 4, 21},
      {DT::BF16, 1, 3072},   // a decode step's row
      {DT::F16, 5, 1030},    // past one block, with a short tail block
      {DT::BF16, 37, 1100},  // shared out over the pool
      {DT::F32, 9, 2051},
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float edges[] = {inf, -inf, std::numeric_limits<float>::quiet_NaN(), -100.0f, 100.0f, 88.5f, -87.0f,
                         0.0f, -0.0f, 1e-30f, -3.0e-39f, 60000.0f, -65504.0f, 1.0f, -1.0f, 0.5f};
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(-12.0f, 12.0f);
  for (const Case& c : cases) {
    const std::string what = std::string(dt_name(c.type)) + " " + std::to_string(c.rows) + "x" + std::to_string(c.half);
    Tensor x = new_tensor(c.type, {c.rows, 2 * c.half});
    for (int64_t i = 0; i < x.size(); ++i) set_value(x, i, unit(rng));
    // Edge values in the gate of the last row (and, shifted, in its up half).
    for (int64_t k = 0; k < std::min<int64_t>(c.half, std::size(edges)); ++k) {
      set_value(x, (c.rows - 1) * 2 * c.half + k, edges[k]);
      set_value(x, (c.rows - 1) * 2 * c.half + c.half + (c.half - 1 - k), edges[k]);
    }
    Tensor gate = x, up = x;
    gate.shape.back() = up.shape.back() = c.half;
    up.offset += c.half;
    const Tensor want = swiglu_steps(gate, up);
    expect_same_bits(swiglu_halves(x), want, what + " halves");
    expect_same_bits(swiglu(contiguous_copy(gate), contiguous_copy(up)), want, what + " gate and up");
    expect_same_bits(swiglu(gate, up), want, what + " strided views");
  }
}

}  // namespace
}  // namespace tessel::tcr::detail
