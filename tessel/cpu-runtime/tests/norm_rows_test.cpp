// rms_norm and add_rms_norm against a plain scalar statement of their steps, bit for bit: the
// row widened to f32, each square rounded on its own, the squares summed in 16 partial sums
// (then added in order) and the rest in index order, then row * inv * weight rounded to the
// output type. Widths with and without a rest after the 16-entry blocks; many f32 rows, where a
// square fused into its sum would show.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tcr-dtype.h"
#include "tcr-kernels.h"
#include "tcr-tensor.h"
#include "tensor_bits.h"

namespace tessel::tcr::detail {
namespace {

using tensor_bits::random_tensor;

std::vector<float> widened(const Tensor& t) {
  std::vector<float> out(size_t(t.size()));
  convert(t.dtype, t.bytes(), 1, DT::F32, out.data(), t.size());
  return out;
}

// The norm of one f32 row as the steps above state it, into out (out_type) at index `at`.
void reference_norm(const float* row, const std::vector<float>* w, float eps, int64_t D, DT out_type, void* out,
                    int64_t at) {
  std::vector<float> sq(static_cast<size_t>(D)), res(static_cast<size_t>(D));
  for (int64_t i = 0; i < D; ++i) sq[i] = row[i] * row[i];
  float acc[16] = {};
  int64_t i = 0;
  for (; i + 16 <= D; i += 16)
    for (int j = 0; j < 16; ++j) acc[j] += sq[i + j];
  float total = 0.0f;
  for (float a : acc) total += a;
  for (; i < D; ++i) total += sq[i];
  const float inv = 1.0f / std::sqrt(total / float(D) + eps);
  for (int64_t k = 0; k < D; ++k) res[k] = w ? row[k] * inv * (*w)[k] : row[k] * inv;
  convert(DT::F32, res.data(), 1, out_type, static_cast<char*>(out) + at * int64_t(dt_size(out_type)), D);
}

struct Case {
  DT x;
  std::optional<DT> weight;
  int64_t rows, width;
};

const Case kCases[] = {
    {DT::BF16, DT::BF16, 1, 1024}, {DT::BF16, std::nullopt, 3, 1000}, {DT::F16, DT::F16, 2, 37},
    {DT::BF16, DT::F32, 2, 2051},  {DT::F32, DT::F32, 64, 1029},      {DT::F32, DT::BF16, 2, 7},
    {DT::F16, DT::BF16, 1, 1152},
};

std::string name_of(const Case& c) {
  return std::string(dt_name(c.x)) + " weight " + (c.weight ? dt_name(*c.weight) : "none") + " width " +
         std::to_string(c.width);
}

TEST(NormRows, RmsNormIsTheScalarSteps) {
  std::mt19937 rng(7);
  for (const Case& c : kCases) {
    const Tensor x = random_tensor(c.x, {c.rows, c.width}, rng, -20.0f, 20.0f);
    std::optional<Tensor> w;
    if (c.weight) w = random_tensor(*c.weight, {c.width}, rng, 0.5f, 1.5f);
    const Tensor got = rms_norm(x, w ? &*w : nullptr, 1e-6f);
    const DT out_type = w ? promote(c.x, w->dtype) : c.x;
    ASSERT_EQ(got.dtype, out_type) << name_of(c);
    const std::vector<float> xs = widened(x);
    std::optional<std::vector<float>> ws;
    if (w) ws = widened(*w);
    Tensor want = new_tensor(out_type, x.shape);
    for (int64_t r = 0; r < c.rows; ++r)
      reference_norm(xs.data() + r * c.width, ws ? &*ws : nullptr, 1e-6f, c.width, out_type, want.bytes(), r * c.width);
    EXPECT_EQ(std::memcmp(got.bytes(), want.bytes(), got.nbytes()), 0) << name_of(c);
  }
}

TEST(NormRows, AddRmsNormIsTheScalarSteps) {
  std::mt19937 rng(8);
  for (const Case& c : kCases) {
    const Tensor a = random_tensor(c.x, {c.rows, c.width}, rng, -20.0f, 20.0f);
    const Tensor b = random_tensor(DT::BF16, {c.rows, c.width}, rng, -5.0f, 5.0f);
    std::optional<Tensor> w;
    if (c.weight) w = random_tensor(*c.weight, {c.width}, rng, 0.5f, 1.5f);
    const auto [sum, normed] = add_rms_norm(a, b, w ? &*w : nullptr, 1e-6f);
    const DT sum_type = promote(c.x, DT::BF16), out_type = w ? promote(sum_type, w->dtype) : sum_type;
    // The sum rounded to its type, then normed as stored.
    const std::vector<float> as = widened(a), bs = widened(b);
    std::vector<float> added(as.size());
    for (size_t i = 0; i < as.size(); ++i) added[i] = as[i] + bs[i];
    Tensor want_sum = new_tensor(sum_type, a.shape);
    convert(DT::F32, added.data(), 1, sum_type, want_sum.bytes(), want_sum.size());
    const std::vector<float> stored = widened(want_sum);
    std::optional<std::vector<float>> ws;
    if (w) ws = widened(*w);
    Tensor want = new_tensor(out_type, a.shape);
    for (int64_t r = 0; r < c.rows; ++r)
      reference_norm(stored.data() + r * c.width, ws ? &*ws : nullptr, 1e-6f, c.width, out_type, want.bytes(),
                     r * c.width);
    ASSERT_EQ(sum.dtype, sum_type) << name_of(c);
    ASSERT_EQ(normed.dtype, out_type) << name_of(c);
    EXPECT_EQ(std::memcmp(sum.bytes(), want_sum.bytes(), sum.nbytes()), 0) << "sum " << name_of(c);
    EXPECT_EQ(std::memcmp(normed.bytes(), want.bytes(), normed.nbytes()), 0) << "norm " << name_of(c);
  }
}

}  // namespace
}  // namespace tessel::tcr::detail
