/*
 * Checks the NaN count and largest magnitude on hand-built byte buffers for the three float types,
 * then on infinities, empty input and a non-float dtype.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "tessel/models/text_generation/logit_diagnostics.h"

using tessel::mlx::Dtype;
using namespace tessel::models;

namespace {

// Copies the elements' in-memory bytes, so the half-float cases can be written as raw 16-bit
// patterns.
template <class T>
std::vector<uint8_t> bytes_of(const std::vector<T>& v) {
  std::vector<uint8_t> out(v.size() * sizeof(T));
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

}  // namespace

TEST(LogitDiagnostics, CountsNanAndMaxAbsInEveryFloatType) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The largest magnitude belongs to a negative value that follows the NaN, so the test fails if
  // the sign is kept or the NaN sticks.
  const auto f32 = bytes_of(std::vector<float>{1.0f, nan, -7.5f, 2.0f});
  EXPECT_EQ(count_nan_in_bytes(f32, Dtype::F32), 1u);
  EXPECT_EQ(max_abs_from_bytes(f32, Dtype::F32), 7.5f);

  // bf16: 1.0 = 0x3F80, NaN = 0x7FC0, -7.5 = 0xC0F0
  std::vector<uint16_t> bf(1000, 0x3F80);
  bf[17] = 0x7FC0;
  bf[400] = 0xC0F0;
  auto bf_bytes = bytes_of(bf);
  // The buffer is now 2001 bytes: 1000 whole elements and one byte that must not be decoded.
  bf_bytes.push_back(0xFF);  // trailing partial element
  EXPECT_EQ(count_nan_in_bytes(bf_bytes, Dtype::Bf16), 1u);
  EXPECT_EQ(max_abs_from_bytes(bf_bytes, Dtype::Bf16), 7.5f);

  // f16: 1.0 = 0x3C00, NaN = 0x7E00, -7.5 = 0xC780, +inf = 0x7C00
  const auto f16 = bytes_of(std::vector<uint16_t>{0x3C00, 0x7E00, 0xC780});
  EXPECT_EQ(count_nan_in_bytes(f16, Dtype::F16), 1u);
  EXPECT_EQ(max_abs_from_bytes(f16, Dtype::F16), 7.5f);
  EXPECT_TRUE(std::isinf(max_abs_from_bytes(bytes_of(std::vector<uint16_t>{0x7C00}), Dtype::F16)));

  const float inf = std::numeric_limits<float>::infinity();
  // With NaN first, the running maximum goes from 0 to 0 and then to infinity.
  EXPECT_TRUE(std::isinf(max_abs_from_bytes(bytes_of(std::vector<float>{nan, inf}), Dtype::F32)));
  EXPECT_EQ(max_abs_from_bytes({}, Dtype::F32), 0.0f);
  // The same bytes hold a NaN when read as F32, but U32 is not decoded at all.
  EXPECT_EQ(count_nan_in_bytes(f32, Dtype::U32), 0u);
}
