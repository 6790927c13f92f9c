/*
 * Checks that RmsNorm::from_shifted_weight adds one to a stored weight, keeps its shape and
 * element type, and passes eps through. Inputs are built from host floats by f32() and results
 * come back through read_f32(), which widens to F32 so that Bf16 and F32 weights can be compared
 * alike.
 */
#include "tessel/models/layers/rms_norm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace tessel::models::layers {
namespace {

using mlx::Array;
using mlx::Device;
using mlx::Dtype;

Array f32(const std::vector<float>& v, const std::vector<int32_t>& shape) {
  std::vector<uint8_t> bytes(v.size() * 4);
  std::memcpy(bytes.data(), v.data(), bytes.size());
  return std::move(Array::from_bytes(bytes, shape, Dtype::F32).value());
}

std::vector<float> read_f32(const Array& a) {
  auto bytes = std::move(a.astype(Dtype::F32, Device::Cpu).value().to_bytes().value());
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

TEST(ShiftedRmsNorm, AddsOneKeepingShapeAndType) {
  // These inputs and their sums 1, 0 and 1.5 are exact in Bf16, so the comparison needs no
  // tolerance.
  Array w = std::move(f32({0.0f, -1.0f, 0.5f}, {3}).astype(Dtype::Bf16, Device::Cpu).value());
  auto norm = RmsNorm::from_shifted_weight(w, 1e-6f);
  ASSERT_TRUE(norm.ok()) << norm.error().display();
  ASSERT_TRUE(norm->weight.has_value());
  EXPECT_EQ(norm->weight->dtype(), Dtype::Bf16);
  EXPECT_EQ(norm->weight->shape(), (std::vector<int32_t>{3}));
  EXPECT_EQ(read_f32(*norm->weight), (std::vector<float>{1.0f, 0.0f, 1.5f}));
  EXPECT_EQ(norm->eps, 1e-6f);

  std::vector<float> values(2048);
  // Values run from -1 to about 1.047, so the sums cover zero and both sides of one.
  for (size_t i = 0; i < values.size(); ++i) values[i] = 0.001f * float(i) - 1.0f;
  auto wide = RmsNorm::from_shifted_weight(f32(values, {2048}), 0.0f);
  ASSERT_TRUE(wide.ok());
  ASSERT_TRUE(wide->weight.has_value());
  EXPECT_EQ(wide->weight->dtype(), Dtype::F32);
  EXPECT_EQ(wide->eps, 0.0f);
  std::vector<float> got = read_f32(*wide->weight);
  ASSERT_EQ(got.size(), 2048u);
  // Exact equality holds only if the shift is computed in single precision; a detour through Bf16
  // would lose low bits.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], values[i] + 1.0f) << i;
}

TEST(ShiftedRmsNorm, ZeroDimensionalWeightIsOneElement) {
  // An empty shape means a scalar, which still holds one element: 2.5 becomes 3.5 and the shape
  // stays empty.
  auto norm = RmsNorm::from_shifted_weight(f32({2.5f}, {}), 1e-5f);
  ASSERT_TRUE(norm.ok()) << norm.error().display();
  ASSERT_TRUE(norm->weight.has_value());
  EXPECT_TRUE(norm->weight->shape().empty());
  EXPECT_EQ(read_f32(*norm->weight), (std::vector<float>{3.5f}));
}

TEST(ShiftedRmsNorm, EmptyHandleFailsWithTheRuntimesError) {
  // A default-constructed array must produce an error result of kind Mlx, not a norm without a
  // weight.
  auto norm = RmsNorm::from_shifted_weight(Array(), 1e-5f);
  ASSERT_FALSE(norm.ok());
  EXPECT_EQ(norm.error().kind(), Error::Kind::Mlx);
}

}  // namespace
}  // namespace tessel::models::layers
