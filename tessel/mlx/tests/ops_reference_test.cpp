// Operations against straightforward reference loops on random inputs, over tables of shapes
// and element types. References compute in double from the values as stored.

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <thread>

#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"
#include "test_util.h"

namespace tessel::mlx {
namespace {

using namespace testing;
using namespace ops;


TEST(ReferenceMatmul, ShapesTypesAndLayouts) {
  struct Case {
    std::vector<int32_t> a_shape;  // [..., M, K]
    std::vector<int32_t> b_shape;  // [..., K, N] (stored as [..., N, K] when transposed)
    bool b_transposed;
    Dtype dtype;
  };
  const Case cases[] = {
      {{1, 64}, {64, 48}, false, Dtype::F32},     {{1, 64}, {64, 48}, true, Dtype::Bf16},
      {{3, 70}, {70, 33}, true, Dtype::F16},      {{5, 33}, {33, 17}, false, Dtype::Bf16},
      {{40, 96}, {96, 24}, false, Dtype::F32},    {{40, 96}, {96, 24}, true, Dtype::Bf16},
      {{33, 600}, {600, 20}, true, Dtype::F16},   {{2, 3, 9, 16}, {16, 8}, false, Dtype::Bf16},
      {{2, 1, 12, 8}, {3, 8, 5}, false, Dtype::F32}, {{4, 12, 8}, {4, 8, 12}, true, Dtype::Bf16},
      {{20, 130}, {130, 70}, true, Dtype::Bf16},  {{12, 65}, {65, 300}, false, Dtype::F16},
      {{3, 40}, {40, 9}, true, Dtype::F32},
  };
  uint32_t seed = 1;
  for (const auto& c : cases) {
    int32_t M = c.a_shape[c.a_shape.size() - 2], K = c.a_shape.back(), N = c.b_shape.back();
    int64_t a_batch = std::accumulate(c.a_shape.begin(), c.a_shape.end() - 2, int64_t{1}, std::multiplies<>());
    int64_t b_batch = std::accumulate(c.b_shape.begin(), c.b_shape.end() - 2, int64_t{1}, std::multiplies<>());
    auto av = quantized_like(random_floats(a_batch * M * K, seed++), c.dtype);
    auto bv = quantized_like(random_floats(b_batch * K * N, seed++), c.dtype);
    Array a = floats(av, c.a_shape, c.dtype);
    Array b;
    std::vector<float> b_kn = bv;  // [batch, K, N]
    if (c.b_transposed) {
      // Store [batch, N, K] and pass its transposed view.
      std::vector<int32_t> stored = c.b_shape;
      std::swap(stored[stored.size() - 1], stored[stored.size() - 2]);
      Array s = floats(bv, stored, c.dtype);
      std::vector<int32_t> perm(stored.size());
      std::iota(perm.begin(), perm.end(), 0);
      std::swap(perm[perm.size() - 1], perm[perm.size() - 2]);
      b = std::move(s.transpose(perm, Device::Gpu).value());
      for (int64_t z = 0; z < b_batch; ++z)
        for (int32_t k = 0; k < K; ++k)
          for (int32_t n = 0; n < N; ++n) b_kn[(z * K + k) * N + n] = bv[(z * N + n) * K + k];
    } else {
      b = floats(bv, c.b_shape, c.dtype);
    }
    ASSERT_OK_AND_MOVE(out, matmul::matmul(a, b, Device::Gpu));
    EXPECT_EQ(out.dtype(), c.dtype);
    auto got = read_f32(out);
    // Reference with the batch broadcast of the two leading-shape lists.
    std::vector<int32_t> ab(c.a_shape.begin(), c.a_shape.end() - 2), bb(c.b_shape.begin(), c.b_shape.end() - 2);
    size_t nd = std::max(ab.size(), bb.size());
    ab.insert(ab.begin(), nd - ab.size(), 1);
    bb.insert(bb.begin(), nd - bb.size(), 1);
    std::vector<int32_t> ob(nd);
    for (size_t i = 0; i < nd; ++i) ob[i] = std::max(ab[i], bb[i]);
    int64_t out_batch = std::accumulate(ob.begin(), ob.end(), int64_t{1}, std::multiplies<>());
    std::vector<float> want(out_batch * M * N);
    for (int64_t z = 0; z < out_batch; ++z) {
      int64_t za = 0, zb = 0, rem = z, sa = 1, sb = 1;
      for (int d = int(nd) - 1; d >= 0; --d) {
        int64_t idx = rem % ob[d];
        rem /= ob[d];
        za += (ab[d] == 1 ? 0 : idx) * sa;
        zb += (bb[d] == 1 ? 0 : idx) * sb;
        sa *= ab[d];
        sb *= bb[d];
      }
      for (int32_t m = 0; m < M; ++m)
        for (int32_t n = 0; n < N; ++n) {
          double acc = 0;
          for (int32_t k = 0; k < K; ++k) acc += double(av[(za * M + m) * K + k]) * b_kn[(zb * K + k) * N + n];
          want[(z * M + m) * N + n] = float(acc);
        }
    }
    expect_close(got, want, tolerance(c.dtype) * 2, "matmul case " + std::to_string(seed));
  }
}

// Many 16-bit rows against a transposed 16-bit weight (a prompt) go through the packed product
// in their own type; that must give the bits of the f32 product of the same values, rounded to
// the result's type afterwards.
TEST(ReferenceMatmul, SixteenBitPromptRowsGiveTheRoundedF32Product) {
  struct Case {
    Dtype dtype;
    int32_t M, K, N;
  };
  const Case cases[] = {{Dtype::Bf16, 40, 96, 24}, {Dtype::F16, 100, 300, 70}, {Dtype::Bf16, 37, 64, 1030}};
  uint32_t seed = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(dtype_debug_name(c.dtype)) + " M " + std::to_string(c.M));
    Array a = floats(random_floats(size_t(c.M) * c.K, ++seed), {c.M, c.K}, c.dtype);
    Array stored = floats(random_floats(size_t(c.N) * c.K, ++seed), {c.N, c.K}, c.dtype);
    ASSERT_OK_AND_MOVE(b, stored.transpose({1, 0}, Device::Gpu));
    ASSERT_OK_AND_MOVE(a32, a.astype(Dtype::F32, Device::Gpu));
    ASSERT_OK_AND_MOVE(stored32, stored.astype(Dtype::F32, Device::Gpu));
    ASSERT_OK_AND_MOVE(b32, stored32.transpose({1, 0}, Device::Gpu));
    ASSERT_OK_AND_MOVE(out, matmul::matmul(a, b, Device::Gpu));
    ASSERT_OK_AND_MOVE(out32, matmul::matmul(a32, b32, Device::Gpu));
    ASSERT_EQ(out.dtype(), c.dtype);
    ASSERT_OK_AND_MOVE(rounded, out32.astype(c.dtype, Device::Gpu));
    EXPECT_EQ(read_f32(out), read_f32(rounded));
  }
}

// x times several weights side by side must give each block the bits of its own product:
// prompts the packed product takes as one job (ragged widths, rows past a multiple of its row
// tile, a batch axis, weights that are row views of one stacked matrix, an f32 weight under 16-bit
// rows), and inputs it does not take (few rows, a weight narrower than its tile, rows that are
// not contiguous).
TEST(ReferenceMatmul, StackedLinearGivesEachBlockTheBitsOfItsOwnProduct) {
  struct Case {
    std::vector<int32_t> x_shape;  // [..., K]
    Dtype x_dtype, w_dtype;
    std::vector<int32_t> widths;   // N of each weight
    bool views;                    // weights as row views of one stacked matrix
    bool x_transposed = false;     // x a transposed view of a stored [K, M]
  };
  const Case cases[] = {
      {{2, 37, 96}, Dtype::Bf16, Dtype::Bf16, {40, 17, 300}, true},
      {{100, 300}, Dtype::F16, Dtype::F16, {70, 24}, false},
      {{50, 64}, Dtype::F32, Dtype::F32, {33, 16, 1030}, true},
      {{45, 128}, Dtype::Bf16, Dtype::F32, {64, 20}, false},
      {{20, 64}, Dtype::Bf16, Dtype::Bf16, {24, 40, 40}, true},
      {{40, 64}, Dtype::Bf16, Dtype::Bf16, {48, 8}, true},
      {{40, 64}, Dtype::Bf16, Dtype::Bf16, {48, 24}, false, true},
  };
  uint32_t seed = 300;
  for (const Case& c : cases) {
    std::string trace = std::string(dtype_debug_name(c.x_dtype)) + " x " + std::string(dtype_debug_name(c.w_dtype)) + " widths";
    for (int32_t n : c.widths) trace += " " + std::to_string(n);
    SCOPED_TRACE(trace);
    const int32_t K = c.x_shape.back();
    int32_t rows = 1;
    for (size_t i = 0; i + 1 < c.x_shape.size(); ++i) rows *= c.x_shape[i];
    Array x = floats(random_floats(size_t(rows) * K, ++seed), c.x_transposed ? std::vector<int32_t>{K, rows} : c.x_shape,
                     c.x_dtype);
    if (c.x_transposed) {
      ASSERT_OK_AND_MOVE(view, x.transpose({1, 0}, Device::Gpu));
      x = std::move(view);
    }
    const int32_t total = std::accumulate(c.widths.begin(), c.widths.end(), 0);
    Array stacked = floats(random_floats(size_t(total) * K, ++seed), {total, K}, c.w_dtype);
    std::vector<Array> weights;
    for (int32_t row = 0; int32_t n : c.widths) {
      if (c.views) {
        ASSERT_OK_AND_MOVE(w, stacked.slice({row, 0}, {row + n, K}, {1, 1}, Device::Gpu));
        weights.push_back(std::move(w));
      } else {
        weights.push_back(floats(random_floats(size_t(n) * K, ++seed), {n, K}, c.w_dtype));
      }
      row += n;
    }
    std::vector<const Array*> parts;
    for (const Array& w : weights) parts.push_back(&w);
    ASSERT_OK_AND_MOVE(got, matmul::stacked_linear(x, parts, Device::Gpu));
    std::vector<int32_t> shape = c.x_shape;
    shape.back() = total;
    ASSERT_EQ(got.shape(), shape);
    const std::vector<float> all = read_f32(got);
    for (int32_t column = 0; const Array& w : weights) {
      ASSERT_OK_AND_MOVE(wt, w.transpose({1, 0}, Device::Gpu));
      ASSERT_OK_AND_MOVE(own, matmul::matmul(x, wt, Device::Gpu));
      ASSERT_EQ(got.dtype(), own.dtype());
      const std::vector<float> want = read_f32(own);
      const int32_t n = w.shape()[0];
      for (int32_t r = 0; r < rows; ++r)
        for (int32_t j = 0; j < n; ++j) {
          uint32_t a, b;
          std::memcpy(&a, &all[size_t(r) * total + column + j], 4);
          std::memcpy(&b, &want[size_t(r) * n + j], 4);
          ASSERT_EQ(a, b) << "row " << r << ", column " << column + j;
        }
      column += n;
    }
  }
}

TEST(ReferenceAttention, MasksHeadsAndLengths) {
  struct Case {
    int32_t B, Hq, Hkv, Lq, S, D;
    const char* mode;
    Dtype dtype;
    bool key_view;  // keys and values as a prefix slice of a longer buffer
  };
  const Case cases[] = {
      {1, 4, 1, 1, 37, 16, "", Dtype::F32, false},       {1, 8, 2, 1, 1500, 64, "", Dtype::Bf16, true},
      {2, 4, 4, 5, 5, 8, "causal", Dtype::F32, false},    {1, 6, 2, 7, 19, 32, "causal", Dtype::F16, true},
      {1, 2, 1, 3, 70, 16, "array", Dtype::Bf16, false},  {2, 4, 2, 40, 40, 16, "causal", Dtype::Bf16, false},
      {1, 4, 2, 1, 2000, 128, "array", Dtype::F32, true},
      // Decode rows of one, two and four query heads per KV head, half-precision caches.
      {1, 2, 2, 1, 300, 128, "", Dtype::F16, true},      {1, 4, 2, 1, 700, 256, "", Dtype::Bf16, true},
      {1, 8, 2, 1, 129, 128, "", Dtype::F16, false},     {1, 4, 2, 2, 90, 64, "causal", Dtype::Bf16, true},
      // A prompt chunk after cached keys: several query blocks and key blocks per KV head.
      {1, 4, 2, 100, 150, 32, "causal", Dtype::Bf16, true},
  };
  uint32_t seed = 100;
  for (const auto& c : cases) {
    int32_t G = c.Hq / c.Hkv, S_buf = c.key_view ? c.S + 13 : c.S;
    float scale = 1.0f / std::sqrt(float(c.D));
    auto qv = quantized_like(random_floats(size_t(c.B) * c.Hq * c.Lq * c.D, seed++, -2, 2), c.dtype);
    auto kv = quantized_like(random_floats(size_t(c.B) * c.Hkv * S_buf * c.D, seed++, -2, 2), c.dtype);
    auto vv = quantized_like(random_floats(size_t(c.B) * c.Hkv * S_buf * c.D, seed++), c.dtype);
    Array q = floats(qv, {c.B, c.Hq, c.Lq, c.D}, c.dtype);
    Array k = floats(kv, {c.B, c.Hkv, S_buf, c.D}, c.dtype);
    Array v = floats(vv, {c.B, c.Hkv, S_buf, c.D}, c.dtype);
    if (c.key_view) {
      k = std::move(k.slice({0, 0, 0, 0}, {c.B, c.Hkv, c.S, c.D}, {1, 1, 1, 1}, Device::Gpu).value());
      v = std::move(v.slice({0, 0, 0, 0}, {c.B, c.Hkv, c.S, c.D}, {1, 1, 1, 1}, Device::Gpu).value());
    }
    std::vector<float> maskv;
    Array mask;
    bool has_mask = std::string(c.mode) == "array";
    if (has_mask) {
      // One additive mask per query row, broadcast over batch and heads; some keys blocked.
      maskv = random_floats(size_t(c.Lq) * c.S, seed++, -3, 1);
      for (size_t i = 0; i < maskv.size(); i += 5) maskv[i] = -INFINITY;
      mask = f32(maskv, {1, 1, c.Lq, c.S});
    }
    ASSERT_OK_AND_MOVE(out, fast_ops::scaled_dot_product_attention(q, k, v, c.mode, has_mask ? &mask : nullptr, scale,
                                                                   Device::Gpu));
    ASSERT_EQ(out.shape(), (std::vector<int32_t>{c.B, c.Hq, c.Lq, c.D}));
    EXPECT_EQ(out.dtype(), c.dtype);
    auto got = read_f32(out);
    std::vector<float> want(got.size());
    for (int32_t b = 0; b < c.B; ++b)
      for (int32_t h = 0; h < c.Hq; ++h)
        for (int32_t i = 0; i < c.Lq; ++i) {
          int32_t hk = h / G;
          std::vector<double> w(c.S);
          double mx = -INFINITY;
          for (int32_t j = 0; j < c.S; ++j) {
            double s = 0;
            for (int32_t d = 0; d < c.D; ++d)
              s += double(qv[((size_t(b) * c.Hq + h) * c.Lq + i) * c.D + d]) * scale *
                   kv[((size_t(b) * c.Hkv + hk) * S_buf + j) * c.D + d];
            if (std::string(c.mode) == "causal" && j > i + c.S - c.Lq) s = -INFINITY;
            if (has_mask) s += maskv[size_t(i) * c.S + j];
            w[j] = s;
            mx = std::max(mx, s);
          }
          double sum = 0;
          for (auto& x : w) sum += (x = std::exp(x - mx));
          for (int32_t d = 0; d < c.D; ++d) {
            double acc = 0;
            for (int32_t j = 0; j < c.S; ++j) acc += w[j] / sum * vv[((size_t(b) * c.Hkv + hk) * S_buf + j) * c.D + d];
            want[((size_t(b) * c.Hq + h) * c.Lq + i) * c.D + d] = float(acc);
          }
        }
    expect_close(got, want, tolerance(c.dtype), std::string("attention ") + c.mode + " S=" + std::to_string(c.S));
  }
}

// Queries arrive as views (heads and positions swapped after the projection): the result must
// be the one of the same values laid out in order, to the bit.
TEST(ReferenceAttention, QueryViewsGiveTheSameBits) {
  struct Case {
    int32_t Hq, Hkv, Lq, S, D;
    const char* mode;
    Dtype dtype;
  };
  const Case cases[] = {
      {16, 8, 1, 600, 128, "", Dtype::Bf16},  // decode, keys split over threads
      {8, 2, 3, 40, 64, "causal", Dtype::F16},
      {8, 4, 70, 70, 128, "causal", Dtype::Bf16},
  };
  uint32_t seed = 300;
  for (const auto& c : cases) {
    // Queries stored [1, Lq, Hq, D]; the same values in [1, Hq, Lq, D] order.
    auto stored = quantized_like(random_floats(size_t(c.Hq) * c.Lq * c.D, seed++, -2, 2), c.dtype);
    std::vector<float> ordered(stored.size());
    for (int32_t i = 0; i < c.Lq; ++i)
      for (int32_t h = 0; h < c.Hq; ++h)
        for (int32_t d = 0; d < c.D; ++d)
          ordered[(size_t(h) * c.Lq + i) * c.D + d] = stored[(size_t(i) * c.Hq + h) * c.D + d];
    Array view = std::move(floats(stored, {1, c.Lq, c.Hq, c.D}, c.dtype).transpose({0, 2, 1, 3}, Device::Gpu).value());
    Array q = floats(ordered, {1, c.Hq, c.Lq, c.D}, c.dtype);
    Array k = floats(random_floats(size_t(c.Hkv) * c.S * c.D, seed++, -2, 2), {1, c.Hkv, c.S, c.D}, c.dtype);
    Array v = floats(random_floats(size_t(c.Hkv) * c.S * c.D, seed++), {1, c.Hkv, c.S, c.D}, c.dtype);
    ASSERT_OK_AND_MOVE(a, fast_ops::scaled_dot_product_attention(view, k, v, c.mode, nullptr, 0.125f, Device::Gpu));
    ASSERT_OK_AND_MOVE(b, fast_ops::scaled_dot_product_attention(q, k, v, c.mode, nullptr, 0.125f, Device::Gpu));
    EXPECT_EQ(read_f32(a), read_f32(b)) << "Lq=" << c.Lq << " S=" << c.S;
  }
}

// Many query rows (prefill) are scored and weighted by other kernels than one row per head
// (decode), with the same sums in the same order: without a mask each query's output must be
// the one it gets alone, to the bit. f32 queries keep the output at full precision.
TEST(ReferenceAttention, ManyQueriesGiveTheBitsOfOneAtATime) {
  struct Case {
    int32_t Hq, Hkv, Lq, S, D;
    Dtype kv_dtype;
  };
  const Case cases[] = {
      {16, 8, 30, 200, 128, Dtype::Bf16},  // row and key counts off the kernels' multiples
      {8, 2, 9, 64, 256, Dtype::Bf16},     // four heads per KV head, one whole key block
      {4, 2, 7, 37, 64, Dtype::F16},       // fewer keys than a block
      {2, 1, 13, 131, 32, Dtype::F32},
      {8, 2, 5, 150, 256, Dtype::Bf16},    // a verify pass: a task per KV head and position
  };
  uint32_t seed = 400;
  for (const auto& c : cases) {
    auto qv = random_floats(size_t(c.Hq) * c.Lq * c.D, seed++, -2, 2);
    Array k = floats(random_floats(size_t(c.Hkv) * c.S * c.D, seed++, -2, 2), {1, c.Hkv, c.S, c.D}, c.kv_dtype);
    Array v = floats(random_floats(size_t(c.Hkv) * c.S * c.D, seed++), {1, c.Hkv, c.S, c.D}, c.kv_dtype);
    ASSERT_OK_AND_MOVE(all, fast_ops::scaled_dot_product_attention(f32(qv, {1, c.Hq, c.Lq, c.D}), k, v, "", nullptr,
                                                                   0.09f, Device::Gpu));
    auto got = read_f32(all);
    for (int32_t i = 0; i < c.Lq; ++i) {
      std::vector<float> one(size_t(c.Hq) * c.D);
      for (int32_t h = 0; h < c.Hq; ++h)
        std::copy_n(qv.begin() + (size_t(h) * c.Lq + i) * c.D, c.D, one.begin() + size_t(h) * c.D);
      ASSERT_OK_AND_MOVE(alone, fast_ops::scaled_dot_product_attention(f32(one, {1, c.Hq, 1, c.D}), k, v, "", nullptr,
                                                                       0.09f, Device::Gpu));
      auto want = read_f32(alone);
      for (int32_t h = 0; h < c.Hq; ++h)
        for (int32_t d = 0; d < c.D; ++d)
          ASSERT_EQ(got[(size_t(h) * c.Lq + i) * c.D + d], want[size_t(h) * c.D + d])
              << "Lq=" << c.Lq << " S=" << c.S << " D=" << c.D << " head " << h << " query " << i << " entry " << d;
    }
  }
}

TEST(ReferenceFast, RmsNormAndRope) {
  struct Case {
    std::vector<int32_t> shape;
    Dtype dtype;
    bool weighted;
  };
  const Case norms[] = {{{3, 64}, Dtype::F32, true}, {{2, 5, 100}, Dtype::Bf16, true}, {{7, 128}, Dtype::F16, false}};
  uint32_t seed = 300;
  for (const auto& c : norms) {
    int32_t D = c.shape.back();
    size_t n = std::accumulate(c.shape.begin(), c.shape.end(), size_t{1}, std::multiplies<>());
    auto xv = quantized_like(random_floats(n, seed++, -3, 3), c.dtype);
    auto wv = quantized_like(random_floats(D, seed++), c.dtype);
    Array x = floats(xv, c.shape, c.dtype), w = floats(wv, {D}, c.dtype);
    ASSERT_OK_AND_MOVE(out, fast_ops::rms_norm(x, c.weighted ? &w : nullptr, 1e-5f, Device::Gpu));
    std::vector<float> want(n);
    for (size_t r = 0; r < n / D; ++r) {
      double ss = 0;
      for (int32_t i = 0; i < D; ++i) ss += double(xv[r * D + i]) * xv[r * D + i];
      double inv = 1.0 / std::sqrt(ss / D + 1e-5);
      for (int32_t i = 0; i < D; ++i) want[r * D + i] = float(xv[r * D + i] * inv * (c.weighted ? wv[i] : 1.0f));
    }
    expect_close(read_f32(out), want, tolerance(c.dtype), "rms_norm");
  }
  struct RopeCase {
    int32_t heads, L, D, dims, offset;
    bool with_freqs;
    Dtype dtype;
  };
  const RopeCase ropes[] = {{2, 5, 64, 64, 0, false, Dtype::F32}, {3, 4, 128, 64, 17, false, Dtype::Bf16},
                            {1, 6, 32, 32, 1000, true, Dtype::F32}, {2, 1, 80, 40, 5, true, Dtype::F16}};
  for (const auto& c : ropes) {
    size_t n = size_t(c.heads) * c.L * c.D;
    auto xv = quantized_like(random_floats(n, seed++), c.dtype);
    Array x = floats(xv, {1, c.heads, c.L, c.D}, c.dtype);
    int32_t half = c.dims / 2;
    std::vector<double> inv(half);
    std::vector<float> freqs(half);
    for (int32_t i = 0; i < half; ++i) {
      freqs[i] = std::pow(500.0f, float(2 * i) / float(c.dims)) * 1.5f;
      inv[i] = c.with_freqs ? 1.0 / freqs[i] : std::pow(10000.0, -2.0 * i / c.dims);
    }
    Array fa = f32(freqs, {half});
    auto out = c.with_freqs ? fast_ops::rope_with_freqs(x, c.dims, c.offset, fa, Device::Gpu)
                            : fast_ops::rope(x, c.dims, c.offset, 10000.0f, Device::Gpu);
    ASSERT_TRUE(out.ok()) << out.error().display();
    std::vector<float> want = xv;
    for (int32_t h = 0; h < c.heads; ++h)
      for (int32_t l = 0; l < c.L; ++l) {
        size_t row = (size_t(h) * c.L + l) * c.D;
        for (int32_t i = 0; i < half; ++i) {
          double th = double(c.offset + l) * inv[i];
          double a = xv[row + i], b = xv[row + i + half];
          want[row + i] = float(a * std::cos(th) - b * std::sin(th));
          want[row + i + half] = float(a * std::sin(th) + b * std::cos(th));
        }
      }
    // Angles of large positions are computed in f32, as the runtime defines them.
    expect_close(read_f32(*out), want, std::max(tolerance(c.dtype), 2e-3f), "rope");
  }
}

TEST(ReferenceRows, ReductionsSoftmaxAndBroadcastOnViews) {
  uint32_t seed = 500;
  for (Dtype dtype : {Dtype::F32, Dtype::Bf16, Dtype::F16}) {
    // [4, 5, 6] stored, used through the transposed view [6, 4, 5].
    auto xv = quantized_like(random_floats(120, seed++, -4, 4), dtype);
    Array x = floats(xv, {4, 5, 6}, dtype);
    ASSERT_OK_AND_MOVE(t, x.transpose({2, 0, 1}, Device::Gpu));
    auto at = [&](int i, int j, int k) { return xv[(j * 5 + k) * 6 + i]; };  // t[i][j][k]
    for (int axis = 0; axis < 3; ++axis) {
      ASSERT_OK_AND_MOVE(s, arith::sum_axis(t, axis, Device::Cpu));
      std::vector<float> want;
      int dims[3] = {6, 4, 5};
      for (int a = 0; a < dims[axis == 0 ? 1 : 0]; ++a)
        for (int b = 0; b < dims[axis == 2 ? 1 : 2]; ++b) {
          double acc = 0;
          for (int r = 0; r < dims[axis]; ++r) {
            int idx[3];
            int o = 0;
            for (int d = 0; d < 3; ++d) idx[d] = d == axis ? r : (o++ == 0 ? a : b);
            acc += at(idx[0], idx[1], idx[2]);
          }
          want.push_back(float(acc));
        }
      expect_close(read_f32(s), want, tolerance(dtype) * 2, "sum axis " + std::to_string(axis));
    }
    ASSERT_OK_AND_MOVE(sm, activation::softmax(t, Device::Gpu));
    std::vector<float> want_sm(120);
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 4; ++j) {
        double mx = -INFINITY, sum = 0;
        for (int k = 0; k < 5; ++k) mx = std::max(mx, double(at(i, j, k)));
        for (int k = 0; k < 5; ++k) sum += std::exp(at(i, j, k) - mx);
        for (int k = 0; k < 5; ++k) want_sm[(i * 4 + j) * 5 + k] = float(std::exp(at(i, j, k) - mx) / sum);
      }
    expect_close(read_f32(sm), want_sm, tolerance(dtype), "softmax");
    // Binary op of the view with a broadcast column [6, 1, 1] in another type.
    auto cv = random_floats(6, seed++);
    ASSERT_OK_AND_MOVE(col, f32(cv, {6, 1, 1}).astype(Dtype::F32, Device::Cpu));
    ASSERT_OK_AND_MOVE(prod, arith::multiply(t, col, Device::Gpu));
    EXPECT_EQ(prod.dtype(), Dtype::F32);
    std::vector<float> want_p(120);
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 5; ++k) want_p[(i * 4 + j) * 5 + k] = at(i, j, k) * cv[i];
    expect_close(read_f32(prod), want_p, 1e-6f, "multiply");
  }
}

// Callers on several threads share the worker pool; each must get its own exact result.
TEST(ReferenceConcurrency, ParallelCallersGetTheSameResults) {
  Array x = floats(random_floats(24 * 256, 900), {24, 256}, Dtype::Bf16);
  Array w = floats(random_floats(512 * 256, 901), {512, 256}, Dtype::Bf16);
  ASSERT_OK_AND_MOVE(wt, w.transpose({1, 0}, Device::Gpu));
  Array q = floats(random_floats(8 * 128, 902), {1, 8, 1, 128}, Dtype::Bf16);
  Array kv = floats(random_floats(2 * 3000 * 128, 903), {1, 2, 3000, 128}, Dtype::Bf16);
  auto run = [&]() -> std::pair<std::vector<uint8_t>, std::vector<uint8_t>> {
    auto m = matmul::matmul(x, wt, Device::Gpu);
    auto a = fast_ops::scaled_dot_product_attention(q, kv, kv, "", nullptr, 0.1f, Device::Cpu);
    if (!m.ok() || !a.ok()) return {};
    return {*m->to_bytes(), *a->to_bytes()};
  };
  auto want = run();
  ASSERT_FALSE(want.first.empty());
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) got[t] = run();
    });
  for (auto& th : threads) th.join();
  for (const auto& g : got) {
    EXPECT_EQ(g.first, want.first);
    EXPECT_EQ(g.second, want.second);
  }
  ASSERT_TRUE(eval({&x, &w}).ok());
  ASSERT_TRUE(async_eval({&q}).ok());
}

}  // namespace
}  // namespace tessel::mlx
