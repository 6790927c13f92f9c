// The integer prefill product against its definition, worked out here element by element from
// the packed codes: the same bits on shapes that are not multiples of its tiles, at every vector
// width and thread count; close to the float product; and taken by quantized_matmul for 16-bit
// rows only.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tcr-dtype.h"
#include "tcr-gemm-int8.h"
#include "tcr-quant.h"
#include "tcr-thread-pool.h"
#include "tensor_bits.h"
#include "testkit/all_close.h"

namespace tessel::tcr::detail {
namespace {

struct Affine4 {
  std::vector<uint8_t> codes;
  std::vector<uint16_t> scales, biases;  // bf16, as models store them
  QMatrix q;
};

Affine4 random_weight(int64_t N, int64_t K, int group, std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  Affine4 w;
  w.codes.resize(size_t(N * K / 2));
  for (auto& b : w.codes) b = uint8_t(rng());
  w.scales.resize(size_t(N * K / group));
  w.biases.resize(w.scales.size());
  for (size_t i = 0; i < w.scales.size(); ++i) {
    w.scales[i] = f32_to_bf16_bits(0.01f + 0.05f * std::fabs(unit(rng)));
    w.biases[i] = f32_to_bf16_bits(-0.4f * std::fabs(unit(rng)));
  }
  w.q.fmt = QFormat{QKind::Affine, 4, group};
  w.q.codes = w.codes.data();
  w.q.rows = N, w.q.cols = K, w.q.row_bytes = K / 2, w.q.groups = K / group;
  w.q.scales = reinterpret_cast<const char*>(w.scales.data());
  w.q.biases = reinterpret_cast<const char*>(w.biases.data());
  w.q.scale_type = DT::BF16;
  return w;
}

// A's rows as f32, with a few rows of the kinds that try the quantization: all zeros, one value
// far above the rest, and values that land halfway between two codes.
std::vector<float> rows_of_a(int64_t M, int64_t K, std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> a(size_t(M * K));
  for (auto& v : a) v = normal(rng);
  if (M > 3) {
    std::fill(a.begin(), a.begin() + K, 0.0f);
    a[size_t(K + 5)] = 300.0f;
    for (int64_t k = 0; k < K; ++k) a[size_t(2 * K + k)] = float(k % 64 - 32) * 0.5f;
  }
  return a;
}

// The product as gemm_int8 defines it, one element at a time in plain arithmetic.
std::vector<float> by_definition(const std::vector<float>& a, int64_t M, const Affine4& w) {
  const QMatrix& m = w.q;
  const int64_t K = m.cols, N = m.rows, group = m.fmt.group;
  std::vector<float> c(size_t(M * N));
  for (int64_t r = 0; r < M; ++r) {
    const float* x = a.data() + r * K;
    std::vector<int32_t> q(static_cast<size_t>(K));
    std::vector<float> d(static_cast<size_t>(K / kInt8Block));
    for (int64_t b = 0; b < K / kInt8Block; ++b) {
      float amax = 0.0f;
      for (int64_t i = 0; i < kInt8Block; ++i) amax = std::max(amax, std::fabs(x[b * kInt8Block + i]));
      d[size_t(b)] = amax / 127.0f;
      for (int64_t i = 0; i < kInt8Block; ++i)
        q[size_t(b * kInt8Block + i)] = amax > 0.0f ? int32_t(std::nearbyint(x[b * kInt8Block + i] * (127.0f / amax))) : 0;
    }
    for (int64_t n = 0; n < N; ++n) {
      float sum = 0.0f;
      for (int64_t g = 0; g < K / group; ++g) {
        float part = 0.0f;
        for (int64_t b = g * group / kInt8Block; b < (g + 1) * group / kInt8Block; ++b) {
          int32_t dot = 0;
          for (int64_t k = b * kInt8Block; k < (b + 1) * kInt8Block; ++k)
            dot += q[size_t(k)] * int32_t((m.row(n)[k / 2] >> (4 * (k % 2))) & 15);
          part = std::fma(float(dot), d[size_t(b)], part);
        }
        float asum = 0.0f;
        for (int64_t b = g * group / kInt8Block; b < (g + 1) * group / kInt8Block; ++b) {
          int32_t codes = 0;
          for (int64_t k = b * kInt8Block; k < (b + 1) * kInt8Block; ++k) codes += q[size_t(k)];
          asum = std::fma(float(codes), d[size_t(b)], asum);
        }
        sum = std::fma(m.scale(n, g), part, sum);
        sum = std::fma(m.bias(n, g), asum, sum);
      }
      c[size_t(r * N + n)] = sum;
    }
  }
  return c;
}

Tensor typed(const std::vector<float>& v, DT t, int64_t rows, int64_t cols) {
  Tensor out = new_tensor(t, {rows, cols});
  convert(DT::F32, v.data(), 1, t, out.bytes(), out.size());
  return out;
}

std::vector<float> as_f32(const Tensor& t) {
  std::vector<float> v(size_t(t.size()));
  convert(t.dtype, t.bytes(), 1, DT::F32, v.data(), t.size());
  return v;
}

TEST(GemmInt8, MatchesItsDefinitionBitForBit) {
  struct Case {
    int64_t M, N, K;
    int group;
    DT a, c;
    int threads;  // 0: the pool's
  };
  const Case cases[] = {
      {13, 16, 64, 64, DT::BF16, DT::F32, 0},    // one row block past whole ones
      {64, 40, 96, 32, DT::BF16, DT::BF16, 0},   // columns past whole micro-panels
      {130, 300, 256, 128, DT::F16, DT::F16, 0}, // several tasks, and row sub-blocks
      {70, 33, 3072, 64, DT::BF16, DT::BF16, 0}, // a deep product: panels narrowed to fit L2
      {130, 300, 256, 64, DT::F32, DT::F32, 1},  // one thread
      {130, 300, 256, 64, DT::F32, DT::F32, 3},
  };
  std::mt19937 rng(21);
  for (const Case& c : cases) {
    SCOPED_TRACE("M " + std::to_string(c.M) + " N " + std::to_string(c.N) + " K " + std::to_string(c.K) + " group " +
                 std::to_string(c.group) + " threads " + std::to_string(c.threads));
    ASSERT_TRUE(gemm_int8_reads(random_weight(16, c.K, c.group, rng).q));
    const Affine4 w = random_weight(c.N, c.K, c.group, rng);
    // A as stored in its type, and the values the product reads.
    const Tensor a = typed(rows_of_a(c.M, c.K, rng), c.a, c.M, c.K);
    const std::vector<float> want = by_definition(as_f32(a), c.M, w);
    Tensor got = new_tensor(c.c, {c.M, c.N});
    {
      ScopedThreadBudget budget(c.threads > 0 ? c.threads : pool_threads());
      gemm_int8(c.M, c.a, a.bytes(), c.K, w.q, c.c, got.bytes(), c.N);
    }
    tensor_bits::expect_same_bits(got, typed(want, c.c, c.M, c.N), "gemm_int8");
  }
}

TEST(GemmInt8, StaysCloseToTheFloatProduct) {
  std::mt19937 rng(22);
  const int64_t M = 48, N = 64, K = 1024;
  const Affine4 w = random_weight(N, K, 64, rng);
  std::vector<float> a(size_t(M * K));
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (auto& v : a) v = normal(rng);
  std::vector<float> values(size_t(N * K));
  dequant_block(w.q, 0, N, 0, K, values.data(), K);
  std::vector<float> got(size_t(M * N));
  gemm_int8(M, DT::F32, a.data(), K, w.q, DT::F32, got.data(), N);
  // Each product term is off by at most half a code step of its row's block: about 1/254 of the
  // block's largest |a|, which grows like sqrt(K) over the sum of random terms.
  std::vector<double> relative_errors;
  double typical = 0.0;
  for (int64_t r = 0; r < M; ++r)
    for (int64_t n = 0; n < N; ++n) {
      double want = 0.0, magnitude = 0.0;
      for (int64_t k = 0; k < K; ++k) {
        want += double(a[size_t(r * K + k)]) * values[size_t(n * K + k)];
        magnitude += std::fabs(double(a[size_t(r * K + k)]) * values[size_t(n * K + k)]);
      }
      relative_errors.push_back(std::fabs(got[size_t(r * N + n)] - want) / magnitude);
      typical += std::fabs(got[size_t(r * N + n)] - want) / magnitude / double(M * N);
    }
  EXPECT_TRUE(testkit::all_close(relative_errors, std::vector<double>(relative_errors.size(), 0.0), {.absolute = 5e-3}));
  EXPECT_LT(typical, 1e-3);
}

// Its only departure from the float product is A's rounding to 8 bits: it is the dequantized
// weight times A's codes times their scales, to f32 rounding. The biases must meet the rounded
// row as the scales do; with A's own sums there, a row whose rounding errors do not cancel (an
// outlier in each block, a mean far from zero) is off by the bias times their sum.
TEST(GemmInt8, IsTheWeightTimesTheRoundedRows) {
  std::mt19937 rng(24);
  const int64_t M = 16, N = 48, K = 512;
  const Affine4 w = random_weight(N, K, 64, rng);
  std::vector<float> values(size_t(N * K));
  dequant_block(w.q, 0, N, 0, K, values.data(), K);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> a(size_t(M * K));
  for (int64_t k = 0; k < M * K; ++k) a[size_t(k)] = 0.5f + normal(rng) + (k % 32 == 7 ? 40.0f : 0.0f);
  std::vector<float> got(size_t(M * N));
  gemm_int8(M, DT::F32, a.data(), K, w.q, DT::F32, got.data(), N);
  std::vector<double> relative_errors;
  for (int64_t r = 0; r < M; ++r) {
    std::vector<double> rounded(static_cast<size_t>(K));
    for (int64_t b = 0; b < K / kInt8Block; ++b) {
      float amax = 0.0f;
      for (int64_t i = 0; i < kInt8Block; ++i) amax = std::max(amax, std::fabs(a[size_t(r * K + b * kInt8Block + i)]));
      const float d = amax / 127.0f;
      for (int64_t i = 0; i < kInt8Block; ++i) {
        const int64_t k = b * kInt8Block + i;
        rounded[size_t(k)] = double(d) * std::nearbyint(a[size_t(r * K + k)] * (127.0f / amax));
      }
    }
    for (int64_t n = 0; n < N; ++n) {
      double want = 0.0, magnitude = 0.0;
      for (int64_t k = 0; k < K; ++k) {
        want += rounded[size_t(k)] * values[size_t(n * K + k)];
        magnitude += std::fabs(rounded[size_t(k)] * values[size_t(n * K + k)]);
      }
      relative_errors.push_back(std::fabs(got[size_t(r * N + n)] - want) / magnitude);
    }
  }
  EXPECT_TRUE(testkit::all_close(relative_errors, std::vector<double>(relative_errors.size(), 0.0), {.absolute = 2e-6}));
}

// A 4-bit weight as quantized_matmul takes it, and bf16 rows against it.
struct Product {
  Affine4 w;
  Tensor wt, scales, biases, x;
  QFormat fmt;

  Product(int64_t M, int64_t N, int64_t K, int group, std::mt19937& rng)
      : w(random_weight(N, K, group, rng)),
        wt(new_tensor(DT::U32, {N, K / 8})),
        scales(new_tensor(DT::BF16, {N, K / group})),
        biases(new_tensor(DT::BF16, {N, K / group})),
        x(tensor_bits::random_tensor(DT::BF16, {M, K}, rng, -1.0f, 1.0f)),
        fmt{QKind::Affine, 4, group} {
    std::memcpy(wt.bytes(), w.codes.data(), w.codes.size());
    std::memcpy(scales.bytes(), w.scales.data(), w.scales.size() * 2);
    std::memcpy(biases.bytes(), w.biases.data(), w.biases.size() * 2);
  }
  Tensor taken(const Tensor& rows) const { return quantized_matmul(rows, wt, scales, &biases, true, fmt); }
  // The integer product of rows, in their type.
  Tensor integer(const Tensor& rows) const {
    const int64_t M = rows.shape[0], N = w.q.rows, K = w.q.cols;
    Tensor out = new_tensor(rows.dtype, {M, N});
    gemm_int8(M, rows.dtype, rows.bytes(), K, w.q, rows.dtype, out.bytes(), N);
    return out;
  }
};

// The switch as it was, put back when a test ends.
struct RestoreInt8 {
  bool on;
  ~RestoreInt8() { set_int8_prefill_enabled(on); }
};

// quantized_matmul takes it for 16-bit rows of prefill only; f32 rows keep the float product.
TEST(GemmInt8, QuantizedMatmulTakesItForSixteenBitRows) {
  const RestoreInt8 restore{set_int8_prefill_enabled(true)};
  std::mt19937 rng(23);
  const Product p(20, 48, 128, 64, rng);
  tensor_bits::expect_same_bits(p.taken(p.x), p.integer(p.x), "bf16 rows");
  const Tensor x32 = astype(p.x, DT::F32);
  EXPECT_NE(as_f32(p.taken(x32)), as_f32(p.integer(x32))) << "f32 rows took the integer product";
}

// Without a choice prefill takes it for every group size it reads; off gives back the float
// product, for every group size alike.
TEST(GemmInt8, ItsDefaultTakesEveryGroupSize) {
  struct Restore {
    std::optional<bool> choice = int8_prefill_choice();
    ~Restore() { set_int8_prefill_choice(choice); }
  } restore;
  struct Case {
    int group;
    std::optional<bool> choice;
    bool integer;
  };
  const Case cases[] = {{32, std::nullopt, true}, {64, std::nullopt, true}, {128, std::nullopt, true},
                        {32, false, false},        {64, false, false}};
  std::mt19937 rng(29);
  for (const Case& c : cases) {
    SCOPED_TRACE("group " + std::to_string(c.group) + (c.choice ? *c.choice ? ", on" : ", off" : ", default"));
    const Product p(20, 48, 256, c.group, rng);
    set_int8_prefill_choice(false);
    const std::vector<float> floats = as_f32(p.taken(p.x)), integer = as_f32(p.integer(p.x));
    ASSERT_NE(integer, floats) << "the two products agree here: the case shows nothing";
    set_int8_prefill_choice(c.choice);
    EXPECT_EQ(as_f32(p.taken(p.x)) == integer, c.integer);
  }
}

}  // namespace
}  // namespace tessel::tcr::detail
