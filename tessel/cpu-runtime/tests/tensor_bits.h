#pragma once
// Test helpers shared by the runtime's bit-for-bit tests: random tensors of a float type, and
// a comparison of two tensors' bits that names the first entry that differs.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tcr-dtype.h"
#include "tcr-gemm-bf16.h"
#include "tcr-gemm-int8.h"
#include "tcr-kernels.h"
#include "tcr-tensor.h"

namespace tessel::tcr::detail::tensor_bits {

// Keeps prefill's products in f32 while it lives (the bf16 and integer kernel switches off), for
// the tests that hold them to the float product's bits.
class FloatProductsOnly {
 public:
  FloatProductsOnly() : bf16_(set_bf16_prefill_enabled(false)), int8_(set_int8_prefill_enabled(false)) {}
  ~FloatProductsOnly() {
    set_bf16_prefill_enabled(bf16_);
    set_int8_prefill_enabled(int8_);
  }
  FloatProductsOnly(const FloatProductsOnly&) = delete;
  FloatProductsOnly& operator=(const FloatProductsOnly&) = delete;

 private:
  bool bf16_, int8_;
};

// Values drawn uniformly from [lo, hi), rounded to t.
inline Tensor random_tensor(DT t, const Shape& shape, std::mt19937& rng, float lo, float hi) {
  std::uniform_real_distribution<float> unit(lo, hi);
  std::vector<float> values(size_t(shape_size(shape)));
  for (float& v : values) v = unit(rng);
  Tensor out = new_tensor(t, shape);
  convert(DT::F32, values.data(), 1, t, out.bytes(), out.size());
  return out;
}

// The bits of entry i of a contiguous f32 or 16-bit tensor, as a number.
inline std::string bits_text(const Tensor& t, int64_t i) {
  if (t.dtype == DT::F32) {
    uint32_t u;
    std::memcpy(&u, t.ptr<float>() + i, 4);
    return std::to_string(u);
  }
  return std::to_string(t.ptr<uint16_t>()[i]);
}

inline void expect_same_bits(const Tensor& got, const Tensor& want, const std::string& what) {
  ASSERT_EQ(got.dtype, want.dtype) << what;
  ASSERT_EQ(got.shape, want.shape) << what;
  const Tensor g = make_contiguous(got), w = make_contiguous(want);
  const size_t size = dt_size(w.dtype);
  for (int64_t i = 0; i < w.size(); ++i)
    if (std::memcmp(g.bytes() + i * int64_t(size), w.bytes() + i * int64_t(size), size) != 0) {
      ADD_FAILURE() << what << ": entry " << i << " has bits " << bits_text(g, i) << ", want " << bits_text(w, i);
      return;
    }
}

}  // namespace tessel::tcr::detail::tensor_bits
