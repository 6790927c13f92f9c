// Kernels over sizes that are not whole vectors, at the width this program was built for: the
// sizes are counted in lanes (half a vector, one less, one more, two and a bit), so a tail fault
// at 16 lanes has its twin at 8. Results are checked against plain double-precision references;
// writing past an array's end shows under the address sanitizer (the runtime poisons the
// rounding of its buffers there) and, for the raw kernels, in guard values after the output.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tcr-dtype.h"
#include "tcr-kernels.h"
#include "tcr-quant.h"
#include "tcr-simd.h"
#include "tcr-tensor.h"
#include "tcr-vec.h"
#include "testkit/all_close.h"

namespace tessel::tcr::detail {
namespace {

constexpr int64_t L = vec::kLanes;

// Lengths around the vector width, each at least 1.
std::vector<int64_t> tail_sizes() {
  std::set<int64_t> s;
  for (int64_t n : {int64_t(1), L / 2, L - 1, L, L + 1, 2 * L + 1, 3 * L - 1, int64_t(33)})
    if (n >= 1) s.insert(n);
  return {s.begin(), s.end()};
}

Tensor f32_tensor(const std::vector<float>& v, Shape shape) {
  Tensor t = new_tensor(DT::F32, std::move(shape));
  std::copy(v.begin(), v.end(), t.ptr<float>());
  return t;
}

std::vector<float> values_of(const Tensor& t) {
  const Tensor f = t.dtype == DT::F32 ? make_contiguous(t) : astype(t, DT::F32);
  return std::vector<float>(f.ptr<float>(), f.ptr<float>() + f.size());
}

std::vector<float> random_values(int64_t n, std::mt19937& rng, float lo = -2.0f, float hi = 2.0f) {
  std::uniform_real_distribution<float> unit(lo, hi);
  std::vector<float> v(static_cast<size_t>(n));
  for (float& x : v) x = unit(rng);
  return v;
}

void expect_close(const std::vector<float>& got, const std::vector<double>& want, double tol, const std::string& what) {
  ASSERT_TRUE(testkit::all_close(got, want, {.relative = tol, .floor = 1})) << what;
}

TEST(Tails, ConversionsBetweenFloatTypesMatchTheScalarRounding) {
  std::mt19937 rng(1);
  for (int64_t n : tail_sizes()) {
    const std::vector<float> src = random_values(n, rng, -300.0f, 300.0f);
    for (DT half : {DT::BF16, DT::F16}) {
      SCOPED_TRACE(std::string(dt_name(half)) + " n " + std::to_string(n));
      // One guard element past the end of each output.
      std::vector<uint16_t> narrow(size_t(n) + 1, 0xBEEF);
      convert(DT::F32, src.data(), 1, half, narrow.data(), n);
      std::vector<float> wide(size_t(n) + 1, -7.0f);
      convert(half, narrow.data(), 1, DT::F32, wide.data(), n);
      for (int64_t i = 0; i < n; ++i) {
        const uint16_t want = half == DT::BF16 ? f32_to_bf16_bits(src[i]) : f32_to_f16_bits(src[i]);
        ASSERT_EQ(narrow[i], want) << "entry " << i;
        ASSERT_EQ(wide[i], half == DT::BF16 ? bf16_bits_to_f32(want) : f16_bits_to_f32(want)) << "entry " << i;
      }
      EXPECT_EQ(narrow[n], 0xBEEF);
      EXPECT_EQ(wide[n], -7.0f);
    }
  }
}

TEST(Tails, ElementwiseSoftmaxAndNormsOverOddRows) {
  std::mt19937 rng(2);
  for (int64_t n : tail_sizes()) {
    SCOPED_TRACE("n " + std::to_string(n));
    const int64_t rows = 3;
    const std::vector<float> x = random_values(rows * n, rng), y = random_values(rows * n, rng);
    const std::vector<float> w = random_values(n, rng, 0.5f, 1.5f);
    const Tensor tx = f32_tensor(x, {rows, n}), ty = f32_tensor(y, {rows, n}), tw = f32_tensor(w, {n});

    std::vector<double> e(x.size()), sig(x.size()), th(x.size()), sw(x.size()), sm(x.size()), norm(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      e[i] = std::exp(double(x[i]));
      sig[i] = 1.0 / (1.0 + std::exp(-double(x[i])));
      th[i] = std::tanh(double(x[i]));
      sw[i] = double(x[i]) * sig[i] * double(y[i]);
    }
    for (int64_t r = 0; r < rows; ++r) {
      double mx = -INFINITY, total = 0.0, squares = 0.0;
      for (int64_t i = 0; i < n; ++i) mx = std::max(mx, double(x[r * n + i]));
      for (int64_t i = 0; i < n; ++i) total += std::exp(double(x[r * n + i]) - mx);
      for (int64_t i = 0; i < n; ++i) squares += double(x[r * n + i]) * double(x[r * n + i]);
      const double inv = 1.0 / std::sqrt(squares / double(n) + 1e-5);
      for (int64_t i = 0; i < n; ++i) {
        sm[r * n + i] = std::exp(double(x[r * n + i]) - mx) / total;
        norm[r * n + i] = double(x[r * n + i]) * inv * double(w[i]);
      }
    }
    expect_close(values_of(unary(UnaryOp::Exp, tx)), e, 1e-5, "exp");
    expect_close(values_of(unary(UnaryOp::Sigmoid, tx)), sig, 1e-5, "sigmoid");
    expect_close(values_of(unary(UnaryOp::Tanh, tx)), th, 1e-5, "tanh");
    expect_close(values_of(swiglu(tx, ty)), sw, 1e-5, "swiglu");
    expect_close(values_of(softmax_last(tx)), sm, 1e-5, "softmax");
    expect_close(values_of(rms_norm(tx, &tw, 1e-5f)), norm, 1e-5, "rms_norm");
    for (DT t : {DT::BF16, DT::F16}) {
      // 16-bit rows through the same norm: only the rounding of the input and output differs.
      const Tensor xh = astype(tx, t), wh = astype(tw, t);
      const std::vector<float> xr = values_of(xh), wr = values_of(wh);
      std::vector<double> want(x.size());
      for (int64_t r = 0; r < rows; ++r) {
        double squares = 0.0;
        for (int64_t i = 0; i < n; ++i) squares += double(xr[r * n + i]) * double(xr[r * n + i]);
        const double inv = 1.0 / std::sqrt(squares / double(n) + 1e-5);
        for (int64_t i = 0; i < n; ++i) want[r * n + i] = double(xr[r * n + i]) * inv * double(wr[i]);
      }
      expect_close(values_of(rms_norm(xh, &wh, 1e-5f)), want, 1e-2, std::string("rms_norm ") + dt_name(t));
    }
  }
}

TEST(Tails, FloatProductsOfOddShapes) {
  std::mt19937 rng(3);
  const std::vector<int64_t> sizes = tail_sizes();
  for (int64_t M : {int64_t(1), int64_t(3), L + 1, int64_t(40)})
    for (int64_t K : sizes)
      for (int64_t N : {int64_t(1), L - 1 > 0 ? L - 1 : 1, 2 * L + 1}) {
        SCOPED_TRACE("M " + std::to_string(M) + " K " + std::to_string(K) + " N " + std::to_string(N));
        const std::vector<float> a = random_values(M * K, rng), b = random_values(K * N, rng);
        std::vector<double> want(size_t(M * N), 0.0);
        for (int64_t i = 0; i < M; ++i)
          for (int64_t j = 0; j < N; ++j)
            for (int64_t k = 0; k < K; ++k) want[i * N + j] += double(a[i * K + k]) * double(b[k * N + j]);
        expect_close(values_of(matmul(f32_tensor(a, {M, K}), f32_tensor(b, {K, N}))), want, 1e-4, "matmul");
        // The same product against a transposed bf16 weight, as model layers store theirs.
        const Tensor wt = astype(transpose(f32_tensor(b, {K, N}), {1, 0}), DT::BF16);
        const std::vector<float> bw = values_of(transpose(wt, {1, 0}));
        std::vector<double> want16(size_t(M * N), 0.0);
        for (int64_t i = 0; i < M; ++i)
          for (int64_t j = 0; j < N; ++j)
            for (int64_t k = 0; k < K; ++k) want16[i * N + j] += double(a[i * K + k]) * double(bw[k * N + j]);
        expect_close(values_of(matmul(f32_tensor(a, {M, K}), transpose(wt, {1, 0}))), want16, 1e-4, "bf16 weight");
      }
}

// Random affine codes with their scales and biases, and the float matrix they stand for.
struct AffineWeight {
  Tensor w, scales, biases;
  std::vector<float> values;
};

AffineWeight random_affine(int64_t rows, int64_t cols, int bits, int group, std::mt19937& rng) {
  const Tensor dense = f32_tensor(random_values(rows * cols, rng), {rows, cols});
  QFormat fmt;
  fmt.bits = bits;
  fmt.group = group;
  std::vector<Tensor> q = quantize(astype(dense, DT::BF16), fmt);
  AffineWeight out{q[0], q[1], q[2], {}};
  out.values = values_of(dequantize(q[0], q[1], &q[2], fmt, DT::F32));
  return out;
}

TEST(Tails, QuantizedProductsForEveryWidthGroupAndRowCount) {
  std::mt19937 rng(4);
  for (int bits : {2, 3, 4, 5, 6, 8})
    for (int group : {32, 64, 128})
      for (int64_t N : {int64_t(1), L + 1, 2 * L + 3}) {
        const int64_t K = 2 * group;
        QFormat fmt;
        fmt.bits = bits;
        fmt.group = group;
        const AffineWeight w = random_affine(N, K, bits, group, rng);
        for (int64_t M : {int64_t(1), int64_t(3), int64_t(13)})
          for (bool transpose : {true, false}) {
            SCOPED_TRACE("bits " + std::to_string(bits) + " group " + std::to_string(group) + " N " +
                         std::to_string(N) + " M " + std::to_string(M) + (transpose ? " transposed" : " plain"));
            // Transposed: x [M, K] times w^T. Plain: w is [K', N'] = [N, K], so x is [M, N].
            const int64_t inner = transpose ? K : N, outer = transpose ? N : K;
            const std::vector<float> x = random_values(M * inner, rng);
            std::vector<double> want(size_t(M * outer), 0.0);
            for (int64_t i = 0; i < M; ++i)
              for (int64_t j = 0; j < outer; ++j)
                for (int64_t k = 0; k < inner; ++k) {
                  const float wv = transpose ? w.values[j * K + k] : w.values[k * K + j];
                  want[i * outer + j] += double(x[i * inner + k]) * double(wv);
                }
            const Tensor got = quantized_matmul(f32_tensor(x, {M, inner}), w.w, w.scales, &w.biases, transpose, fmt);
            expect_close(values_of(got), want, 1e-3, "quantized_matmul");
            // 16-bit rows take the decode kernels that read x with fewer bits.
            const Tensor xh = astype(f32_tensor(x, {M, inner}), DT::BF16);
            const std::vector<float> xr = values_of(xh);
            std::vector<double> want16(size_t(M * outer), 0.0);
            double scale = 0.0;
            for (int64_t i = 0; i < M; ++i)
              for (int64_t j = 0; j < outer; ++j)
                for (int64_t k = 0; k < inner; ++k) {
                  const float wv = transpose ? w.values[j * K + k] : w.values[k * K + j];
                  want16[i * outer + j] += double(xr[i * inner + k]) * double(wv);
                  scale += std::fabs(double(xr[i * inner + k]) * double(wv));
                }
            const std::vector<float> got16 = values_of(quantized_matmul(xh, w.w, w.scales, &w.biases, transpose, fmt));
            ASSERT_EQ(got16.size(), want16.size());
            // The output is bf16: a few units of its last place over the sum's magnitude.
            const double tol = 0.02 * scale / double(M * outer) + 0.02;
            for (size_t i = 0; i < want16.size(); ++i)
              ASSERT_NEAR(got16[i], want16[i], tol + 0.01 * std::fabs(want16[i])) << "bf16 rows, entry " << i;
          }
      }
}

// The raw decoder over groups narrower than a vector (half a vector of codes): each row's
// values land where they belong and nothing is written past the block.
TEST(Tails, DequantizingGroupsNarrowerThanAVector) {
  std::mt19937 rng(5);
  const int group = L >= 16 ? int(L / 2) : 8;
  for (int bits : {4, 8}) {
    const int64_t rows = 3, groups = 3, cols = groups * group;
    std::vector<uint8_t> codes(static_cast<size_t>(rows * cols * bits / 8));
    for (auto& c : codes) c = uint8_t(rng());
    std::vector<float> scales = random_values(rows * groups, rng, 0.5f, 1.5f),
                       biases = random_values(rows * groups, rng);
    QMatrix m;
    m.fmt.bits = bits;
    m.fmt.group = group;
    m.codes = codes.data();
    m.rows = rows;
    m.cols = cols;
    m.row_bytes = cols * bits / 8;
    m.groups = groups;
    m.scales = reinterpret_cast<const char*>(scales.data());
    m.biases = reinterpret_cast<const char*>(biases.data());
    m.scale_type = DT::F32;
    for (int64_t first_group : {int64_t(0), int64_t(1)}) {
      SCOPED_TRACE("bits " + std::to_string(bits) + " group " + std::to_string(group) + " from group " +
                   std::to_string(first_group));
      const int64_t c0 = first_group * group, nc = cols - c0;
      std::vector<float> out(size_t(rows * nc) + 1, -9.0f);
      dequant_block(m, 0, rows, c0, nc, out.data(), nc);
      for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = c0; c < cols; ++c) {
          const int64_t bit = (r * cols + c) * bits;
          const uint32_t code = (uint32_t(codes[bit / 8]) >> (bit % 8)) & ((1u << bits) - 1);
          const int64_t g = r * groups + c / group;
          ASSERT_FLOAT_EQ(out[r * nc + (c - c0)], float(code) * scales[g] + biases[g]) << "row " << r << " col " << c;
        }
      EXPECT_EQ(out.back(), -9.0f) << "written past the block";
    }
  }
}

TEST(Tails, AttentionOverOddHeadSizesAndKeyCounts) {
  std::mt19937 rng(6);
  for (int64_t D : {int64_t(1), L - 1 > 0 ? L - 1 : 2, L + 1, int64_t(64)})
    for (int64_t S : {int64_t(1), L + 3, int64_t(70)})
      for (int64_t Lq : {int64_t(1), int64_t(3), int64_t(20)}) {
        if (Lq > S) continue;
        for (bool causal : {false, true}) {
          SCOPED_TRACE("D " + std::to_string(D) + " S " + std::to_string(S) + " Lq " + std::to_string(Lq) +
                       (causal ? " causal" : ""));
          const int64_t H = 4, Hkv = 2;
          const std::vector<float> q = random_values(H * Lq * D, rng), k = random_values(Hkv * S * D, rng),
                                   v = random_values(Hkv * S * D, rng);
          const float scale = 1.0f / std::sqrt(float(D));
          std::vector<double> want(size_t(H * Lq * D), 0.0);
          for (int64_t h = 0; h < H; ++h)
            for (int64_t i = 0; i < Lq; ++i) {
              const int64_t kh = h / (H / Hkv), seen = causal ? S - Lq + i + 1 : S;
              std::vector<double> s(static_cast<size_t>(seen));
              double mx = -INFINITY, total = 0.0;
              for (int64_t j = 0; j < seen; ++j) {
                double dot = 0.0;
                for (int64_t d = 0; d < D; ++d) dot += double(q[(h * Lq + i) * D + d]) * double(k[(kh * S + j) * D + d]);
                s[j] = dot * scale;
                mx = std::max(mx, s[j]);
              }
              for (int64_t j = 0; j < seen; ++j) total += (s[j] = std::exp(s[j] - mx));
              for (int64_t j = 0; j < seen; ++j)
                for (int64_t d = 0; d < D; ++d) want[(h * Lq + i) * D + d] += s[j] / total * double(v[(kh * S + j) * D + d]);
            }
          const Tensor got = scaled_dot_product_attention(f32_tensor(q, {1, H, Lq, D}), f32_tensor(k, {1, Hkv, S, D}),
                                                          f32_tensor(v, {1, Hkv, S, D}), scale,
                                                          causal ? MaskMode::Causal : MaskMode::None, nullptr);
          expect_close(values_of(got), want, 1e-4, "attention");
        }
      }
}

// The weights of a row whose entries past `visible` are hidden (a causal row's tail): formed
// over the visible prefix alone, whatever the hidden entries hold, they must have the bits and
// the sum that the whole row gives with -inf in place of the hidden entries, and be 0 past it.
TEST(Tails, ExpOverAVisiblePrefixGivesTheMaskedRowsBits) {
  std::mt19937 rng(8);
  for (int64_t n : tail_sizes())
    for (int64_t visible = 0; visible <= n; ++visible) {
      SCOPED_TRACE("n " + std::to_string(n) + " visible " + std::to_string(visible));
      std::vector<float> prefix = random_values(n, rng, -6.0f, 6.0f), masked = prefix;
      for (int64_t i = visible; i < n; ++i) masked[size_t(i)] = -INFINITY;
      const float shift = 1.5f;
      const float want = vec::exp_shifted_sum(masked.data(), n, shift);
      const float got = vec::exp_shifted_sum(prefix.data(), n, shift, visible);
      ASSERT_FALSE(std::isnan(got));
      ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << got << " vs " << want;
      for (int64_t i = 0; i < n; ++i) {
        ASSERT_EQ(std::memcmp(&prefix[size_t(i)], &masked[size_t(i)], sizeof(float)), 0) << "entry " << i;
        if (i >= visible) ASSERT_EQ(prefix[size_t(i)], 0.0f) << "entry " << i;
      }
    }
}

TEST(Tails, ReductionsOverOddLengths) {
  std::mt19937 rng(7);
  for (int64_t n : tail_sizes()) {
    SCOPED_TRACE("n " + std::to_string(n));
    const std::vector<float> x = random_values(2 * n, rng);
    std::vector<double> sums(2), maxima(2, -INFINITY);
    for (int64_t r = 0; r < 2; ++r)
      for (int64_t i = 0; i < n; ++i) {
        sums[r] += x[r * n + i];
        maxima[r] = std::max(maxima[r], double(x[r * n + i]));
      }
    const Tensor t = f32_tensor(x, {2, n});
    expect_close(values_of(sum_axis(t, 1, false)), sums, 1e-5, "sum");
    expect_close(values_of(max_axis(t, 1, false)), maxima, 0.0, "max");
  }
}

// max_f32 keeps sixteen running maxima (lane j takes entries 16i + j) that a later entry replaces
// only when greater, so a NaN never wins and of equal values (0 and -0) the first stays; the
// lanes then meet in order. Any SIMD form must give those bits, tails included.
TEST(Tails, MaxKeepsTheLanesRuleForNaNsAndSignedZeros) {
  auto rule = [](const std::vector<float>& x) {
    float acc[16];
    std::fill(acc, acc + 16, -INFINITY);
    size_t i = 0;
    for (; i + 16 <= x.size(); i += 16)
      for (size_t j = 0; j < 16; ++j) acc[j] = x[i + j] > acc[j] ? x[i + j] : acc[j];
    float m = -INFINITY;
    for (float a : acc) m = a > m ? a : m;
    for (; i < x.size(); ++i) m = x[i] > m ? x[i] : m;
    return m;
  };
  std::mt19937 rng(7);
  const float specials[] = {NAN, 0.0f, -0.0f, -INFINITY, INFINITY};
  for (int64_t n = 1; n <= 50; ++n) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<float> x(static_cast<size_t>(n));
      for (float& v : x) {
        const unsigned pick = rng() % 8;
        v = pick < 5 && trial % 2 == 0 ? specials[pick] : float(int(rng() % 7) - 3);
      }
      const float got = max_f32(x.data(), n), want = rule(x);
      uint32_t gb, wb;
      std::memcpy(&gb, &got, 4);
      std::memcpy(&wb, &want, 4);
      EXPECT_EQ(gb, wb) << "n=" << n << " trial=" << trial;
    }
  }
}

}  // namespace
}  // namespace tessel::tcr::detail
