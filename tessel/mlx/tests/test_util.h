/*
 * Moves test data between host vectors and arrays by copying raw bytes. Other float types are
 * reached by building an F32 array and casting it on the CPU, and reading back casts to F32 first,
 * so chaining the two gives the input with the rounding of the target type already applied.
 */
#pragma once
// Helpers for the binding's tests: arrays from float lists in any float type, read-back as
// floats, seeded random data.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "tessel/mlx/array.h"
#include "tessel/mlx/ops.h"
#include "testkit/all_close.h"

namespace tessel::mlx::testing {

// T must have the element width of dtype, since only bytes are passed on: six floats for shape {2,
// 3} become 24 bytes.
template <class T>
Array make(const std::vector<T>& values, const std::vector<int32_t>& shape, Dtype dtype) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  auto a = Array::from_bytes(bytes, shape, dtype);
  EXPECT_TRUE(a.ok()) << a.error().display();
  return std::move(a).value();
}

inline Array f32(const std::vector<float>& v, const std::vector<int32_t>& shape) { return make(v, shape, Dtype::F32); }
inline Array i32(const std::vector<int32_t>& v, const std::vector<int32_t>& shape) { return make(v, shape, Dtype::I32); }
inline Array u32(const std::vector<uint32_t>& v, const std::vector<int32_t>& shape) { return make(v, shape, Dtype::U32); }

// Values stored in dtype (rounded through f32 -> dtype).
inline Array floats(const std::vector<float>& v, const std::vector<int32_t>& shape, Dtype dtype) {
  Array a = f32(v, shape);
  if (dtype == Dtype::F32) return a;
  auto c = a.astype(dtype, Device::Cpu);
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

inline std::vector<float> read_f32(const Array& a) {
  auto c = a.astype(Dtype::F32, Device::Cpu);
  EXPECT_TRUE(c.ok()) << c.error().display();
  auto bytes = c->to_bytes();
  EXPECT_TRUE(bytes.ok()) << bytes.error().display();
  std::vector<float> out(bytes->size() / 4);
  std::memcpy(out.data(), bytes->data(), bytes->size());
  return out;
}

// Unlike read_f32 this does not cast, so T has to match the stored element type.
template <class T>
std::vector<T> read_as(const Array& a) {
  auto bytes = a.to_bytes();
  EXPECT_TRUE(bytes.ok()) << bytes.error().display();
  std::vector<T> out(bytes->size() / sizeof(T));
  std::memcpy(out.data(), bytes->data(), bytes->size());
  return out;
}

// The same seed repeats the same values within one standard library, but the distribution's
// algorithm is left to the implementation, so avoid hard-coding results derived from them.
inline std::vector<float> random_floats(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

// The values as stored in dtype, back in f32 (what a kernel actually sees).
inline std::vector<float> quantized_like(const std::vector<float>& v, Dtype dtype) {
  if (dtype == Dtype::F32) return v;
  return read_f32(floats(v, {int32_t(v.size())}, dtype));
}

inline float tolerance(Dtype dtype) { return dtype == Dtype::F32 ? 1e-4f : dtype == Dtype::F16 ? 2e-3f : 1.6e-2f; }

// A failed ASSERT returns from this helper only; the calling test carries on.
inline void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tol,
                         const std::string& label = "") {
  ASSERT_TRUE(testkit::all_close(got, want, {.relative = tol, .floor = 1})) << label;
}

// Expands to several statements that declare both lhs and lhs_result in the caller's scope, so lhs
// must be a plain new identifier and the macro cannot be the body of an unbraced if.
#define ASSERT_OK_AND_MOVE(lhs, expr)                         \
  auto lhs##_result = (expr);                                 \
  ASSERT_TRUE(lhs##_result.ok()) << lhs##_result.error().display(); \
  auto lhs = std::move(lhs##_result).value()

}  // namespace tessel::mlx::testing
